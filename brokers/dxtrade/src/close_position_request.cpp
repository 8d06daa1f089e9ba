/*
 * Writes the close-position request as JSON text, using one object writer for the request and
 * another for the key nested in it.
 */
#include "core/json/text_writer.hpp"
#include "dxtrade/wire_records.hpp"

namespace orvane::dxtrade {

std::string to_json_text(const ClosePositionRequest& request) {
  namespace json = core::json;
  std::string out;
  json::ObjectWriter top(out);
  json::ObjectWriter key(top.key("positionKey"));
  const auto field = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) json::append_string(key.key(name), *value);
  };
  field("accountId", request.positionKey.accountId);
  field("positionCode", request.positionKey.positionCode);
  field("symbol", request.positionKey.symbol);
  // The nested object has to be ended before the outer one gets its next key.
  key.close();
  json::append_string(top.key("requestId"), request.requestId);
  top.close();
  return out;
}

}  // namespace orvane::dxtrade
