/*
 * Finds a parameter in the query of a request target and undoes percent-encoding. query_value
 * walks the parameters in order and decodes each name before comparing it, so an escaped name
 * still matches, and the first match wins.
 */
#include "testkit/kit/query.hpp"

namespace orvane::testkit::kit {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits behind it is copied unchanged: "%41" gives "A", while
    // "%4" and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(query + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const auto eq = param.find('=');
    if (percent_decoded(param.substr(0, eq)) == name) {
      // A name without "=" gives an empty string, which a caller can tell from the nullopt of an
      // absent name.
      return eq == std::string_view::npos ? std::string() : percent_decoded(param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace orvane::testkit::kit
