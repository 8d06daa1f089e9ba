// Where the web views paint: the user's own setting stands; software GL, named by the environment or by the
// display's driver, or no GL at all paint on the CPU; a hardware or unnamed driver keeps the GPU.
#include "webview/painting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::platform::webview {
namespace {

using Kind = PaintingChoice::Kind;
using Display = GlFacts::Display;

// Checks each row twice: for the kind of painting chosen, and for whether the facts settle it
// before a display is asked.
TEST(Painting, TheRuleOverEnvironmentAndDisplay) {
  struct Case {
    const char* what;
    GlFacts facts;
    Kind kind;
    // The inverse of what settled_without_display must return.
    bool needs_display;
  };
  // Kind::user covers both settings, so "0" over swrast is still the user's choice. A variable
  // settles the matter only when it asks for software: LIBGL_ALWAYS_SOFTWARE=0 or
  // GALLIUM_DRIVER=zink leaves it to the display's driver. The two rows without a driver name
  // differ in their first value: false means no GL and gives the CPU, true means GL from an
  // unnamed driver and gives the GPU.
  const std::vector<Case> cases{
      {"the user's CPU setting", {.user_choice = "1", .display = Display{true, "iris"}}, Kind::user, false},
      {"the user's GPU setting over a software GL", {.user_choice = "0", .display = Display{true, "swrast"}},
       Kind::user, false},
      {"LIBGL_ALWAYS_SOFTWARE=1", {.always_software = "1"}, Kind::cpu, false},
      {"LIBGL_ALWAYS_SOFTWARE=true", {.always_software = "true"}, Kind::cpu, false},
      {"LIBGL_ALWAYS_SOFTWARE=0 over a hardware GL", {.always_software = "0", .display = Display{true, "iris"}},
       Kind::gpu, true},
      {"GALLIUM_DRIVER=llvmpipe", {.gallium_driver = "llvmpipe"}, Kind::cpu, false},
      {"GALLIUM_DRIVER=zink over a hardware GL", {.gallium_driver = "zink", .display = Display{true, "radeonsi"}},
       Kind::gpu, true},
      {"Xvfb's software rasteriser", {.display = Display{true, "swrast"}}, Kind::cpu, true},
      {"software on a display device without 3D", {.display = Display{true, "kms_swrast"}}, Kind::cpu, true},
      {"no GL display at all", {.display = Display{false, std::nullopt}}, Kind::cpu, true},
      {"a hardware driver", {.display = Display{true, "iris"}}, Kind::gpu, true},
      {"a driver EGL does not name (not Mesa's)", {.display = Display{true, std::nullopt}}, Kind::gpu, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_painting(c.facts).kind, c.kind);
    // Rows that need a display have one filled in and must still count as unsettled, so the answer
    // may not depend on that field being present.
    EXPECT_EQ(settled_without_display(c.facts), !c.needs_display);
  }
}

TEST(Painting, TheReasonNamesWhatDecided) {
  // Reasons are compared as whole texts, so a change of wording must be made here too.
  EXPECT_EQ(choose_painting({.display = Display{true, "swrast"}}).reason,
            "the only GL is Mesa's software rasteriser (swrast)");
  EXPECT_EQ(choose_painting({.user_choice = "0"}).reason, "WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 as set");
  EXPECT_EQ(choose_painting({.display = Display{true, "iris"}}).reason, "GL driver iris");
}

}  // namespace
}  // namespace orvane::platform::webview
