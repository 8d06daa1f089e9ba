#pragma once
// Compresses a body the way a server sends it under Content-Encoding.
#include <string>
#include <string_view>

namespace orvane::testkit::kit {

enum class ContentEncoding { Identity, Gzip, Deflate, Brotli };

// The Content-Encoding token ("gzip", "deflate", "br"); empty for Identity.
std::string_view content_encoding_token(ContentEncoding encoding);
std::string encode_body(ContentEncoding encoding, std::string_view body);

}  // namespace orvane::testkit::kit
