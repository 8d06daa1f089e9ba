#include "app/shell/page_events.hpp"

namespace orvane::app {

std::vector<std::string> replacing_page_events() {
  // Each of these carries a whole state that the page takes as it is (a snapshot, a status, the latest book),
  // so a page that is slow to load needs only the newest. Trades, short-locate updates, the panel and depth
  // toggles and "hotkeys-updated" each mean something on their own and are all kept.
  return {"state-update",         "depth-update",           "connection-status",
          "l2-connection-status", "luld-connection-status", "luld-update",
          "company-info",         "depth-status",           "short-locate-destinations"};
}

}  // namespace orvane::app
