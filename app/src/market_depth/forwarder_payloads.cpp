/*
 * Writes two event payloads as JSON objects into a string the caller owns, with the keys in a
 * fixed order.
 */
#include "app/market_depth/forwarder_payloads.hpp"

#include "core/json/text_writer.hpp"

namespace orvane::app {

void append_json(std::string& out, const CompanyInfoData& payload) {
  core::json::ObjectWriter o(out);
  // The value goes to whatever key() returns, so each key must be followed by its value before the
  // next key is asked for.
  core::json::append_string(o.key("long_name"), payload.long_name);
  core::json::append_string(o.key("industry"), payload.industry);
  core::json::append_string(o.key("category"), payload.category);
  o.close();
}

void append_json(std::string& out, const LuldUpdatePayload& payload) {
  core::json::ObjectWriter o(out);
  core::json::append_string(o.key("symbol"), payload.symbol);
  core::json::append_double(o.key("limit_up"), payload.limit_up);
  core::json::append_double(o.key("limit_down"), payload.limit_down);
  // A missing indicator is written as null rather than left out, so the object has the same four
  // keys either way.
  if (payload.indicator) {
    core::json::append_string(o.key("indicator"), *payload.indicator);
  } else {
    core::json::append_null(o.key("indicator"));
  }
  o.close();
}

}  // namespace orvane::app
