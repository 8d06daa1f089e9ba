#pragma once
// The text of one event as its page receives it, {"event":…,"target":…,"payload":…}. The delivery script puts
// it into an array literal as it stands, so it must be one JSON value that is also a JavaScript expression.
#include <string>
#include <string_view>

namespace orvane::platform::webview {

// `payload_json` must be one JSON text from the program's own writers: they escape quotes, backslashes and
// control characters in every text and repair invalid UTF-8, so no outside text can close the literal it is
// in. Parsing it again would cost more than writing it did, so only a debug build checks it (an assert), and
// only up to a size.
// U+2028 and U+2029, which JSON allows raw inside strings but older JavaScript ends a line at, go in as
// escapes.
std::string event_detail(std::string_view event, std::string_view target, std::string payload_json);

}  // namespace orvane::platform::webview
