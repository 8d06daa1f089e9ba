// Feeds arbitrary bytes to both configuration readers. Whatever reads must write a text that reads back
// to the same record: a file the program saves has to load at the next start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = orvane::core::Orvane2Config::from_toml(text)) check_round_trip(*config);
  if (auto legacy = orvane::core::Config::from_toml(text)) check_round_trip(*legacy);
  return 0;
}
