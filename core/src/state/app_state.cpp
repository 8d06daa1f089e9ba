#include "core/state/app_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record_fields.hpp"
#include "text_form.hpp"
#include "value_form.hpp"

namespace orvane::core {
namespace detail {

// Only the ten members the front end sees; the bookkeeping never leaves the backend.
template <class V>
void visit_fields(const AppState& s, V& v) {
  v("current_account", s.current_account);
  v("accounts", s.accounts);
  v("metrics", s.metrics);
  v("positions", s.positions);
  v("orders", s.orders);
  v("instruments", s.instruments);
  v("prices", s.prices);
  v("connected", s.connected);
  v("status", s.status);
  v("short_locate_requests", s.short_locate_requests);
}

}  // namespace detail

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

bool AppState::has_default_order_route() const {
  if (!current_account) return false;
  return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

bool AppState::matches_current_account(std::string_view account_id) const {
  if (!current_account) return true;
  if (account_id.empty()) return false;
  return account_id == current_account->id;
}

std::string AppState::serialize() const {
  std::string out;
  serialize_to(out);
  return out;
}

void AppState::serialize_to(std::string& out) const {
  // A rough size up front saves the string's repeated regrowth (and copying) on a megabyte snapshot.
  out.reserve(out.size() + 512 + accounts.size() * 160 + positions.size() * 420 + orders.size() * 760 +
              instruments.size() * 440 + prices.size() * 110 + short_locate_requests.size() * 260);
  detail::write_text(out, *this);
}

nlohmann::json AppState::to_value() const { return detail::to_value(*this); }

}  // namespace orvane::core
