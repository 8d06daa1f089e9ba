/*
 * Turns contract details read from a channel into company-info events for all windows, one per
 * record, until the stop, the channel's end or an empty record finishes the task.
 */
#include <string>

#include "app/market_depth/forwarder_payloads.hpp"
#include "app/market_depth/forwarders.hpp"
#include "market_depth/forwarder_wait.hpp"

namespace orvane::app {

runtime::Task<void> forward_company_info(std::shared_ptr<core::EventSink> sink,
                                         runtime::Receiver<std::optional<depthscope::ContractInfo>> contract_info_rx,
                                         StopReceiver stop) {
  using Kind = market_depth::Pass<std::optional<depthscope::ContractInfo>>::Kind;
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, contract_info_rx);
    if (pass.kind != Kind::record) co_return;
    // The gateway found no details: nothing more will come for this symbol.
    if (!*pass.record) co_return;
    // The first dereference opens the pass's record, the second the details inside it; both were
    // checked above. The record is used once, so its strings can be moved out.
    depthscope::ContractInfo& info = **pass.record;
    CompanyInfoData payload{std::move(info.long_name), std::move(info.industry), std::move(info.category)};
    std::string text;
    append_json(text, payload);
    (void)sink->emit("company-info", std::move(text), core::EventTarget::all_windows());
  }
}

}  // namespace orvane::app
