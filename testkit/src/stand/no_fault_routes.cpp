// A build without the fault drills' routes: the control port has the stand's own alone.
#include "stand/stand_fakes.hpp"

namespace orvane::testkit::stand {

void register_fault_routes(ControlServer&, StandFakes&) {}

}  // namespace orvane::testkit::stand
