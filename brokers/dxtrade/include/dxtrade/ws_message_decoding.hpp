#pragma once
// One envelope of the push channel into one DxMessage. The type is matched byte for byte; the body is read
// into the records of that type; whatever cannot be used becomes DxMessage::Ignored with the envelope's type
// and body as received. Never fails and never throws: an unreadable body costs its message and a debug line.
#include "dxtrade/dx_message.hpp"
#include "dxtrade/wire_records.hpp"

namespace orvane::dxtrade {

DxMessage decode_ws_message(WsEnvelope envelope);

// The envelope's accountId as text: a string as it is, a number as the JSON writer prints it, null (also a
// missing accountId) as the empty text, anything else as its compact JSON.
std::string account_text(const nlohmann::json& account_id);

}  // namespace orvane::dxtrade
