/*
 * Builds the websocket connection URL, adding the API key, when there is one, as a percent-encoded
 * query parameter.
 */
#include "depthscope/clients/ws_url.hpp"

namespace orvane::depthscope {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed: a byte from 0x80 up would then shift to a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::string ws_connection_url(std::string_view server_url, const std::optional<std::string>& api_key) {
  std::string url(server_url);
  if (!api_key) return url;
  // A '?' means the query has already begun, so the key joins it with '&'.
  url += server_url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  url += percent_encoded(*api_key);
  return url;
}

}  // namespace orvane::depthscope
