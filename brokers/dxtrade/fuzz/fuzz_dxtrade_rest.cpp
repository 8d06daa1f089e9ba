// Feeds arbitrary bytes to the readers of what the server answers besides the push channel, and to the record
// readers the orders, positions and locate requests go through. The first byte picks the reader, the rest is
// the body it reads:
//   0 the login page's CSRF token          1 the failed-call reader of a success answer
//   2 the instrument information answer    3 an order list (with the completion of missing fields)
//   4 a position list                      5 a locate order list
//   6 a locate update, its type picked by the second byte
//   7 the login answer, whose refusal quotes only its beginning
// Whatever is read is written the way the front end receives it. Nothing may throw, crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/record_json.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/short_locate_decoding.hpp"
#include "dxtrade/trading_records.hpp"
#include "rest_call.hpp"

namespace {

namespace core = orvane::core;
namespace dxtrade = orvane::dxtrade;

constexpr std::string_view kUpdateTypes[] = {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                                             "SHORT_LOCATE_REQUEST"};

// A body as the envelope's reader hands it on: parsed whole, a repeated key keeping its last value.
std::optional<nlohmann::json> body_of(std::string_view text) {
  auto parsed = core::json::parse_strict(text, {.reject_duplicate_keys = false});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

template <class Record>
void write_all(const std::vector<Record>& records) {
  std::string out;
  for (const Record& record : records) core::append_json(out, record);
}

void check_csrf(std::string_view page) {
  const std::string token = dxtrade::scrape_csrf_token(page);
  // The token is cut from the page up to a quote: it is always a quote-free part of it.
  if (!token.empty() && (token.find('"') != std::string::npos || page.find(token) == std::string_view::npos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check_csrf(text); break;
    case 1: (void)dxtrade::failed_call_reason(text); break;
    case 2: {
      if (auto instrument = core::read_instrument_text(text)) {
        std::string out;
        core::append_json(out, *instrument);
        (void)core::to_json_value(*instrument).dump();
      }
      break;
    }
    case 3: {
      const auto body = body_of(text);
      if (!body) break;
      if (auto orders = dxtrade::read_order_list(*body)) {
        dxtrade::fill_missing_order_fields(*orders, "D1");
        write_all(*orders);
      }
      break;
    }
    case 4: {
      const auto body = body_of(text);
      if (!body) break;
      if (auto positions = dxtrade::read_position_list(*body)) write_all(*positions);
      break;
    }
    case 5: {
      const auto body = body_of(text);
      if (!body) break;
      if (auto requests = dxtrade::decode_short_locate_orders(*body)) write_all(*requests);
      break;
    }
    case 6: {
      if (text.empty()) break;
      const auto body = body_of(text.substr(1));
      if (!body) break;
      const auto type = kUpdateTypes[static_cast<unsigned char>(text[0]) % std::size(kUpdateTypes)];
      if (auto request = dxtrade::decode_short_locate_update(type, *body)) {
        std::string out;
        core::append_json(out, *request);
      }
      break;
    }
    case 7: {
      auto refused = dxtrade::read_login_answer(text);
      if (!refused && refused.error().to_string().size() > 1500) std::abort();
      break;
    }
    default: break;
  }
  return 0;
}
