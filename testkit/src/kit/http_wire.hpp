#pragma once
// HTTP/1.1 as a fake server reads and writes it, straight from and to the bytes.
#include <optional>
#include <string>

#include "peer_stream.hpp"
#include "testkit/kit/http_message.hpp"

namespace orvane::testkit::kit {

// The next request of the connection; nullopt when it ends or sends something that is not HTTP.
std::optional<RecordedRequest> read_request(PeerStream& stream);
// Status line, the reply's headers in order, Content-Encoding and Content-Length unless listed, body.
std::string build_reply(const Reply& reply);
bool ieq(std::string_view a, std::string_view b);

}  // namespace orvane::testkit::kit
