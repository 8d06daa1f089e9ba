#pragma once
// Epoch milliseconds as the UTC text the records hold as times.
#include <cstdint>
#include <string>

namespace orvane::core {

// "%Y-%m-%dT%H:%M:%SZ" of the whole seconds (milliseconds dropped, never rounded), 20 characters; days are
// counted with floor division, so -1000 is 1969-12-31T23:59:59Z. Years 0 to 9999 are written; outside them,
// and for a negative value that is not a whole number of seconds, the answer is the empty text.
std::string format_epoch_ms_utc(std::int64_t epoch_ms);

}  // namespace orvane::core
