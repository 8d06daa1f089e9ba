// The envelope is the one record of every pushed message that is read straight from text. It is read by hand
// so that its body (a whole LADDER book, say) is moved out of the parsed document instead of copied.
#include <fmt/format.h>

#include "dxtrade/wire_records.hpp"

namespace orvane::dxtrade {
namespace {

namespace json = core::json;
using JsonValue = nlohmann::json;

ReadResult<WsEnvelope> read_envelope_value(JsonValue& value) {
  WsEnvelope envelope;
  if (value.is_object()) {
    if (auto key = json::repeated_key(value)) {
      return runtime::unexpected(json::ReadError{fmt::format("duplicate field `{}`", *key)});
    }
    auto& object = value.get_ref<JsonValue::object_t&>();
    auto type = object.find("type");
    if (type == object.end()) return runtime::unexpected(json::ReadError{"missing field `type`"});
    auto text = json::read_string(type->second);
    if (!text) return runtime::unexpected(std::move(text).error());
    envelope.type = std::move(*text);
    if (auto account = object.find("accountId"); account != object.end()) {
      envelope.accountId = std::move(account->second);
    }
    if (auto body = object.find("body"); body != object.end()) envelope.body = std::move(body->second);
    return envelope;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<JsonValue::array_t&>();
    if (elements.empty()) {
      return runtime::unexpected(json::ReadError{"invalid length 0, expected struct WsEnvelope with 3 elements"});
    }
    auto text = json::read_string(elements[0]);
    if (!text) return runtime::unexpected(std::move(text).error());
    if (elements.size() > 3) {
      return runtime::unexpected(
          json::ReadError{fmt::format("invalid length {}, expected fewer elements in array", elements.size())});
    }
    envelope.type = std::move(*text);
    if (elements.size() > 1) envelope.accountId = std::move(elements[1]);
    if (elements.size() > 2) envelope.body = std::move(elements[2]);
    return envelope;
  }
  return runtime::unexpected(json::invalid_type(value, "struct WsEnvelope"));
}

}  // namespace

ReadResult<WsEnvelope> read_ws_envelope(std::string_view text) { return json::read_text(text, read_envelope_value); }

}  // namespace orvane::dxtrade
