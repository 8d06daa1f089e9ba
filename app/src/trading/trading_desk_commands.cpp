#include "app/trading/trading_desk_commands.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/trading/hotkey_commands.hpp"
#include "app/trading/order_entry.hpp"
#include "app/trading/position_close.hpp"
#include "app/trading/short_locate_commands.hpp"
#include "app/trading/symbol_search.hpp"

namespace orvane::app {

runtime::Result<void, std::string> register_trading_desk_commands(Dispatcher& dispatcher) {
  for (auto registration : {register_order_entry_commands, register_position_close_commands,
                            register_symbol_search_commands, register_hotkey_commands,
                            register_short_locate_commands}) {
    if (auto registered = registration(dispatcher); !registered) return registered;
  }
  return {};
}

}  // namespace orvane::app
