#pragma once
// The payloads of the market-depth session's own events, written as compact JSON with keys in field order.
#include <optional>
#include <string>

namespace orvane::app {

// "company-info".
struct CompanyInfoData {
  std::string long_name;
  std::string industry;
  std::string category;
};

// "luld-update". The bands that reach the application carry no indicator: it is always written as null.
struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

void append_json(std::string& out, const CompanyInfoData& payload);
void append_json(std::string& out, const LuldUpdatePayload& payload);

}  // namespace orvane::app
