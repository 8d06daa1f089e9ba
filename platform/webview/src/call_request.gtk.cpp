/*
 * Reads a page's call from a scheme request and sends its JSON answer back as the response.
 * Reading accepts only a POST with a body of limited size and leaves the request unfinished on
 * failure, so the caller must still answer it.
 */
#include "call_request.gtk.hpp"

#include "gobject_ptr.gtk.hpp"

namespace orvane::platform::webview {
namespace {
// Far above any call the front end makes (a whole configuration is a few kilobytes).
constexpr gsize kMaxCallBody = 8 * 1024 * 1024;
}  // namespace

runtime::Result<std::string, std::string> read_call_body(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    return runtime::unexpected(std::string("refused: a call is posted"));
  }
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return runtime::unexpected(std::string("refused: a call without a body"));
  // The engine hands the body over whole, from memory: reading it here does not wait on anything.
  std::string body;
  char chunk[16 * 1024];
  for (;;) {
    GError* raw = nullptr;
    const gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw);
    // Takes over the GError at once, so it is freed on the early returns too.
    GErrorPtr error(raw);
    if (n < 0) return runtime::unexpected("refused: the call's body could not be read: " + std::string(error->message));
    if (n == 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text never grows more than 16 KiB past the limit; a body of
    // exactly 8 MiB still passes.
    if (body.size() > kMaxCallBody) return runtime::unexpected(std::string("refused: the call is too large"));
  }
  return body;
}

// The status is 200 for error envelopes too, so the page has to tell failure from the JSON. The
// envelope is copied, and the caller's text need not outlive the call.
void answer_call(WebKitURISchemeRequest* request, std::string_view envelope) {
  GBytesPtr bytes(g_bytes_new(envelope.data(), envelope.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(envelope.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", "application/json");
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace orvane::platform::webview
