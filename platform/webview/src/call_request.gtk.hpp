#pragma once
// A page call as a request of the shell's scheme: its body in, its answer out as the response.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace orvane::platform::webview {

// The request's body as text; an error text when there is none or it is larger than any call.
runtime::Result<std::string, std::string> read_call_body(WebKitURISchemeRequest* request);

// Finishes the request with `envelope` (JSON text) as its response.
void answer_call(WebKitURISchemeRequest* request, std::string_view envelope);

}  // namespace orvane::platform::webview
