// The display's GL as the engine's web processes will find it, and the choice put into their environment.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "webview/painting.hpp"

namespace orvane::platform::webview {
namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  for (std::string_view rest(list); !rest.empty();) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The web processes render without a window, on the display EGL makes of the GPU's render node, or of the
// software rasteriser when there is none: the surfaceless display is the one that tells the two apart, whatever
// the windowing system. Asked and let go at once.
GlFacts::Display ask_display() {
  GlFacts::Display found;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display = EGL_NO_DISPLAY;
  if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
    auto get_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display != nullptr) display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) return found;
  found.found = true;
  if (has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_MESA_query_driver")) {
    auto driver_name =
        reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
    if (driver_name != nullptr) {
      if (const char* name = driver_name(display); name != nullptr) found.driver = name;
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return found;
}

}  // namespace

PaintingChoice apply_painting_choice() {
  GlFacts facts;
  facts.user_choice = variable(kCpuRendering);
  facts.always_software = variable("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = variable("GALLIUM_DRIVER");
  if (!settled_without_display(facts)) facts.display = ask_display();
  PaintingChoice choice = choose_painting(facts);
  switch (choice.kind) {
    case PaintingChoice::Kind::user:
      spdlog::info("painting as the environment says: {}", choice.reason);
      break;
    case PaintingChoice::Kind::cpu:
      if (::setenv(kCpuRendering, "1", 0) != 0) {
        spdlog::warn("painting on the GPU, though {}: cannot set {}", choice.reason, kCpuRendering);
        choice.kind = PaintingChoice::Kind::gpu;
        break;
      }
      spdlog::info("painting on the CPU: {}", choice.reason);
      break;
    case PaintingChoice::Kind::gpu:
      spdlog::info("painting on the GPU: {}", choice.reason);
      break;
  }
  return choice;
}

}  // namespace orvane::platform::webview
