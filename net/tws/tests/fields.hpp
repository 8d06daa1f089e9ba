#pragma once
// Fixtures written as field lists: a payload is the fields, each followed by a NUL.
#include <string>
#include <vector>

namespace orvane::net::tws::test {

inline std::string payload(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

inline std::vector<std::string> fields_of(const std::string& payload) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string::npos) {
      out.push_back(payload.substr(start) + "<unterminated>");
      break;
    }
    out.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace orvane::net::tws::test
