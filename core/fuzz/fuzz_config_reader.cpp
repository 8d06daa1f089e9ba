// Feeds arbitrary bytes to both configuration readers. Whatever reads must write a text that reads back
// to the same record: a file the program saves has to load at the next start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/legacy_config.hpp"
#include "core/config/orvane2_config.hpp"

namespace {

// NaN never compares equal; a record holding one is checked by its written text instead.
template <class Record>
void check_round_trip(const Record& record) {
  auto written = record.to_toml();
  if (!written) std::abort();  // no reader produces a value without a TOML form
  auto again = Record::from_toml(*written);
  if (!again) std::abort();
  auto rewritten = again->to_toml();
  if (!rewritten || *rewritten != *written) std::abort();
}

void read_both(std::string_view text) {
  if (auto config = orvane::core::Orvane2Config::from_toml(text)) check_round_trip(*config);
  if (auto legacy = orvane::core::Config::from_toml(text)) check_round_trip(*legacy);
}

// Files nested tens of thousands of levels deep once took the reader down, and they are far longer than the
// inputs the fuzzer makes up. So an input "head\0unit\0" + n + "tail" is also read as head, unit repeated
// 2^(n % 19) times (at most 1 MiB in all) and tail: "\0a.\0\x12a = 1" is a dotted key 262,145 segments deep. No
// configuration holds a NUL.
std::optional<std::string> amplified(std::string_view text) {
  const auto first = text.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\0', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= text.size()) return std::nullopt;
  const std::string_view unit = text.substr(first + 1, second - first - 1);
  const auto power = static_cast<unsigned char>(text[second + 1]) % 19;
  std::size_t times = std::size_t{1} << power;
  if (times * unit.size() > (std::size_t{1} << 20)) times = (std::size_t{1} << 20) / unit.size();
  std::string out(text.substr(0, first));
  out.reserve(first + times * unit.size() + text.size());
  for (std::size_t n = 0; n < times; ++n) out += unit;
  out += text.substr(second + 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_both(text);
  if (auto deep = amplified(text)) read_both(*deep);
  return 0;
}
