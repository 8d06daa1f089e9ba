/*
 * Looks up an answer's headers by name, ignoring letter case, for the first match or for every
 * match in stored order. The views point into the answer's headers and last only while those do.
 */
#include "net/http/message.hpp"

#include <algorithm>
#include <cctype>

namespace orvane::net::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower needs an unsigned char value; a negative char is undefined behaviour.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string_view> Answer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Answer::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (same_name(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

}  // namespace orvane::net::http
