#pragma once
// How the web views paint: on the GPU through GL, or on the CPU (still composited). Where the only GL is Mesa's
// software rasteriser (Xvfb, many virtual machines and remote desktops), the engine's GPU painting threads crash
// in it now and then and take the web process with them; there the CPU paints, and no slower. Decided once at
// start-up, before any web view or other thread exists: the engine's web processes inherit the choice through
// WEBKIT_SKIA_ENABLE_CPU_RENDERING, which a user who set it keeps.
#include <optional>
#include <string>

namespace orvane::platform::webview {

// What the choice rests on, as found at start-up.
struct GlFacts {
  std::optional<std::string> user_choice;      // WEBKIT_SKIA_ENABLE_CPU_RENDERING, when set
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> gallium_driver;   // GALLIUM_DRIVER
  // The display's GL as EGL gives it; asked only when the variables above leave the choice open.
  struct Display {
    bool found = false;                // an EGL display could be initialised
    std::optional<std::string> driver;  // its driver's name, where EGL names it (Mesa does)
  };
  std::optional<Display> display;
};

struct PaintingChoice {
  enum class Kind { user, cpu, gpu };
  Kind kind = Kind::gpu;
  std::string reason;  // for the log
};

// The rule alone; `facts.display` absent means the display was not asked (yet).
PaintingChoice choose_painting(const GlFacts& facts);

// Whether the variables alone settle the choice, so the display need not be asked.
bool settled_without_display(const GlFacts& facts);

// Reads the environment, asks the display's GL when it must, sets WEBKIT_SKIA_ENABLE_CPU_RENDERING for a CPU
// choice and logs the choice ("painting on the CPU: ..."). Call before any thread starts: it changes the
// environment.
PaintingChoice apply_painting_choice();

}  // namespace orvane::platform::webview
