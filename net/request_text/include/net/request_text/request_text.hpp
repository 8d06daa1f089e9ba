#pragma once
// Text that goes out in a request line or a header line, the websocket's opening handshake included. Neither
// libcurl nor Beast checks it: a line break ends the line there and starts one of the sender's choosing, and a
// NUL cuts it short (libcurl takes a URL as a C string). The URL often comes from a setting and a header
// value from a server (a cookie, a scraped token), so neither is trusted to be one line.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::net {

// False for text holding CR, LF or NUL. Tabs and blanks are ordinary header text.
bool fits_one_header_line(std::string_view text);

// The first control character of a URL (C0, NUL to US, or DEL), told for an error text, e.g. "a line feed
// (0x0A) at position 27" (counted in bytes from 1); nullopt when there is none. A URL has no business
// holding any of them: a character that means something there is percent-encoded. The URL itself is never
// repeated, since it may carry a key.
std::optional<std::string> url_control_character(std::string_view url);

// The same check for an address kept in a setting, told as the refusal of the connect that would use it:
// "{setting} holds {character}; nothing was sent", where `setting` names it as the trader knows it, e.g.
// "The market-data QUIC URL (l2.quic_url)"; nullopt when it holds none. Such an address goes into log lines as
// well as onto the wire, and a line break there would write lines of its own into the log.
std::optional<std::string> setting_control_character(std::string_view setting, std::string_view value);

}  // namespace orvane::net
