/*
 * Chooses CPU or GPU painting from facts gathered beforehand. The first rule that applies wins:
 * the user's setting, the two software GL variables, then the display's report.
 * settled_without_display tells the caller whether that report is needed at all.
 */
#include "webview/painting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace orvane::platform::webview {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Mesa's own reading of a boolean variable; anything else is its default, false.
bool mesa_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = lower(*value);
  return v == "1" || v == "true" || v == "y" || v == "yes";
}

// Mesa's software rasterisers, by the names its loader and EGL give them.
bool software_driver(const std::string& name) {
  constexpr std::array<std::string_view, 5> kSoftware{"swrast", "kms_swrast", "llvmpipe", "softpipe", "swr"};
  const std::string n = lower(name);
  return std::find(kSoftware.begin(), kSoftware.end(), n) != kSoftware.end();
}

PaintingChoice cpu(std::string reason) { return {PaintingChoice::Kind::cpu, std::move(reason)}; }

}  // namespace

// These tests must match the first three in choose_painting: if this said true for facts they do
// not settle, the display would go unasked and the GPU be chosen.
bool settled_without_display(const GlFacts& facts) {
  return facts.user_choice || mesa_true(facts.always_software) ||
         (facts.gallium_driver && software_driver(*facts.gallium_driver));
}

PaintingChoice choose_painting(const GlFacts& facts) {
  if (facts.user_choice) {
    // Being set is enough: even "0" counts as the user's choice and is reported, not interpreted.
    return {PaintingChoice::Kind::user, fmt::format("WEBKIT_SKIA_ENABLE_CPU_RENDERING={} as set", *facts.user_choice)};
  }
  if (mesa_true(facts.always_software)) return cpu("LIBGL_ALWAYS_SOFTWARE asks for software GL");
  if (facts.gallium_driver && software_driver(*facts.gallium_driver)) {
    return cpu(fmt::format("GALLIUM_DRIVER={} is a software rasteriser", *facts.gallium_driver));
  }
  if (!facts.display) return {PaintingChoice::Kind::gpu, "the display's GL was not asked"};
  if (!facts.display->found) return cpu("no GL display");
  // Only a driver known to be software rules the GPU out, so an unnamed one keeps it.
  if (!facts.display->driver) return {PaintingChoice::Kind::gpu, "GL driver unnamed"};
  if (software_driver(*facts.display->driver)) {
    return cpu(fmt::format("the only GL is Mesa's software rasteriser ({})", *facts.display->driver));
  }
  return {PaintingChoice::Kind::gpu, fmt::format("GL driver {}", *facts.display->driver)};
}

}  // namespace orvane::platform::webview
