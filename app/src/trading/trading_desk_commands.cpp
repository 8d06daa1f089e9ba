/*
 * Registers the trading command groups one after another on a single registrar. That registrar
 * keeps its first error, so a failure in one group also stops the later groups.
 */
#include "app/trading/trading_desk_commands.hpp"

#include "app/commands/command_registrar.hpp"
#include "app/trading/hotkey_commands.hpp"
#include "app/trading/order_entry.hpp"
#include "app/trading/position_close.hpp"
#include "app/trading/short_locate_commands.hpp"
#include "app/trading/symbol_search.hpp"

namespace orvane::app {

void register_trading_desk_commands(CommandRegistrar& r) {
  register_order_entry_commands(r);
  register_position_close_commands(r);
  register_symbol_search_commands(r);
  register_hotkey_commands(r);
  register_short_locate_commands(r);
}

}  // namespace orvane::app
