#pragma once
// URLs of a server on 127.0.0.1 with a control character in the host, the path or the query, for the tests of
// every client that puts a URL on the wire: a line break there would start a request line or header of its own,
// a NUL would cut the URL short. None of them may reach the server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testkit::kit {

struct ControlCharacterUrl {
  std::string name;
  std::string url;
  std::string told;  // the character as an error names it, and where it stands, e.g. "a line feed (0x0A) at position 31"
};

// `scheme` is "http", "https", "ws" or "wss"; every URL carries the query parameter api_key=k, the way a
// market-data URL carries its key.
inline std::vector<ControlCharacterUrl> control_character_urls(std::string_view scheme, std::uint16_t port) {
  enum class Part { host, path, query };
  struct Case {
    const char* name;
    Part part;
    std::string inserted;  // starts with the character told
    const char* told;
  };
  const Case cases[] = {
      {"CR LF in the path", Part::path, "\r\nX-Injected: path", "a carriage return (0x0D)"},
      {"LF in the query", Part::query, "\nX-Injected: query", "a line feed (0x0A)"},
      {"bare CR in the query", Part::query, "\rX-Injected: query", "a carriage return (0x0D)"},
      {"NUL in the path", Part::path, std::string("\0X", 2), "a NUL (0x00)"},
      {"LF in the host", Part::host, "\nX-Injected: host", "a line feed (0x0A)"},
      {"tab in the path", Part::path, "\tx", "a tab (0x09)"},
      {"escape in the query", Part::query, "\x1b[31m", "a control character (0x1B)"},
      {"unit separator in the host", Part::host, "\x1f", "a control character (0x1F)"},
      {"DEL in the path", Part::path, "\x7f", "a DEL (0x7F)"},
  };
  std::vector<ControlCharacterUrl> urls;
  for (const auto& c : cases) {
    const auto in = [&](Part part) { return c.part == part ? c.inserted : std::string(); };
    std::string url = std::string(scheme) + "://127.0.0.1" + in(Part::host) + ":" + std::to_string(port) +
                      "/api/ws/l2" + in(Part::path) + "?api_key=k" + in(Part::query);
    const std::size_t position = url.find(c.inserted) + 1;
    urls.push_back({c.name, std::move(url), std::string(c.told) + " at position " + std::to_string(position)});
  }
  return urls;
}

}  // namespace orvane::testkit::kit
