#pragma once
#include <string_view>

namespace depthscope::detail {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace depthscope::detail
