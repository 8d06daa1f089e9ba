/*
 * Renders a decoded message as a string, so that a table can hold its expected result as plain
 * text. message_text visits the variant with MessageText, whose overloads lean on small helpers
 * for optional values and for quote lists. Some kinds show their fields and others just a count,
 * so equal text does not prove that two messages are equal.
 */
#pragma once
// A DxMessage as one line of text for table-driven checks: its kind and the content that tells kinds apart.
#include <string>

#include <fmt/format.h>

#include "dxtrade/dx_message.hpp"

namespace orvane::dxtrade::testing {

// A missing value prints as "-", which keeps it apart from an empty string but not from a value
// that is itself "-".
inline std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "-"; }
inline std::string opt_number(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }
inline std::string opt_number(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

inline std::string quotes_text(const char* kind, const std::vector<core::PriceQuote>& quotes) {
  std::string out = kind;
  for (const auto& q : quotes) {
    out += fmt::format(" [{} bid={} ask={} last={} ts={} vol={}]", q.symbol, opt_number(q.bid), opt_number(q.ask),
                       opt_number(q.last), opt_number(q.timestamp), opt_number(q.volume));
  }
  return out;
}

// There is no catch-all overload, so std::visit does not compile for a kind that none of these
// accepts. A new kind in DxMessage therefore needs its own line here.
struct MessageText {
  // The current id is printed as JSON, so a string id appears with its quotation marks and a
  // numeric one without. That also keeps a string id of "-" apart from a missing current account.
  std::string operator()(const DxMessage::Accounts& m) const {
    return fmt::format("Accounts current={} available={}", m.body.currentAccount ? m.body.currentAccount->id.dump() : "-",
                       m.body.availableAccounts.size());
  }
  std::string operator()(const DxMessage::AccountSwitched& m) const { return "AccountSwitched '" + m.account_id + "'"; }
  std::string operator()(const DxMessage::AccountMetrics& m) const {
    return fmt::format("AccountMetrics '{}' equity={}", m.account_id, opt_number(m.metrics.equity));
  }
  // The account of the message and that of each order are both shown, so a check can see when an
  // order carries a different account or none.
  std::string operator()(const DxMessage::Orders& m) const {
    std::string out = fmt::format("Orders '{}'", m.account_id);
    for (const auto& o : m.orders) out += fmt::format(" [{} account={}]", opt_text(o.orderId), opt_text(o.account));
    return out;
  }
  std::string operator()(const DxMessage::Positions& m) const {
    std::string out = fmt::format("Positions '{}'", m.account_id);
    for (const auto& p : m.positions) out += fmt::format(" [{} account={}]", opt_text(p.symbol), opt_text(p.accountId));
    return out;
  }
  std::string operator()(const DxMessage::Instruments& m) const {
    std::string out = "Instruments";
    for (const auto& i : m.instruments) out += fmt::format(" [{} {}]", opt_text(i.id), opt_text(i.symbol));
    return out;
  }
  std::string operator()(const DxMessage::Quote& m) const { return quotes_text("Quote", m.quotes); }
  std::string operator()(const DxMessage::Trade& m) const { return quotes_text("Trade", m.quotes); }
  std::string operator()(const DxMessage::Summary& m) const { return quotes_text("Summary", m.quotes); }
  std::string operator()(const DxMessage::ShortLocateDestinations& m) const {
    return fmt::format("Destinations {}", fmt::join(m.destinations, ","));
  }
  std::string operator()(const DxMessage::ShortLocateUpdate& m) const { return "LocateUpdate " + m.request.id; }
  std::string operator()(const DxMessage::ShortLocateOrders& m) const {
    return fmt::format("LocateOrders {}", m.requests.size());
  }
  std::string operator()(const DxMessage::DefaultRoutes& m) const { return fmt::format("DefaultRoutes {}", m.routes.size()); }
  std::string operator()(const DxMessage::UserSettings& m) const {
    return fmt::format("UserSettings {}", m.settings.size());
  }
  std::string operator()(const DxMessage::Ladder& m) const { return fmt::format("Ladder {}", m.books.size()); }
  std::string operator()(const DxMessage::TimeAndSale& m) const { return fmt::format("TimeAndSale {}", m.prints.size()); }
  std::string operator()(const DxMessage::OrderRejected& m) const {
    std::string out = "OrderRejected";
    for (const auto& r : m.rejections) out += fmt::format(" [{}/{}/{}]", r.code, r.symbol, r.reason);
    return out;
  }
  // The whole body is printed, uncut, so a check can compare everything that was kept of an
  // ignored message.
  std::string operator()(const DxMessage::Ignored& m) const { return "Ignored " + m.type + " " + m.body.dump(); }
};

inline std::string message_text(const DxMessage& m) { return std::visit(MessageText{}, m.kind); }

}  // namespace orvane::dxtrade::testing
