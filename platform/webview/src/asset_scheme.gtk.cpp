/*
 * Turns one request of the scheme into a WebKit response: the origin is checked first, then the
 * file is looked up and unpacked, then its bytes, type and policy are wrapped up and handed over.
 * Each path finishes the request exactly once, either with an error or with a response.
 */
#include "asset_scheme.gtk.hpp"

#include <string>

#include "gobject_ptr.gtk.hpp"
#include "origin.hpp"

namespace orvane::platform::webview {
namespace {

// The text goes in as an argument to "%s" because it can hold a request's URI, whose escapes such
// as "%20" would otherwise be read as format directives.
void fail_not_found(WebKitURISchemeRequest* request, const std::string& text) {
  GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, const AssetTable& assets, std::string_view policy) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_uri(uri)) {
    fail_not_found(request, std::string("no such origin: ") + (uri != nullptr ? uri : "(null)"));
    return;
  }
  auto served = serve_asset(assets, webkit_uri_scheme_request_get_path(request), policy);
  if (!served) {
    fail_not_found(request, served.error());
    return;
  }
  const auto length = static_cast<gint64>(served->body.size());
  // g_bytes_new copies the body, so the stream can still be read after `served` is gone.
  GBytesPtr bytes(g_bytes_new(served->body.data(), served->body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // The page's fetch sees a Content-Type only when it is in the headers too.
  soup_message_headers_append(headers.get(), "Content-Type", content_type.c_str());
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers.get(), "Content-Security-Policy", served->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace orvane::platform::webview
