/*
 * Compresses a response body in the chosen HTTP content coding and gives the token that names it.
 * Gzip and deflate share one zlib routine and differ only in the window bits, while Brotli has its
 * own. Each compresses the whole body in one call into a buffer sized for the worst case, then
 * trims it.
 */
#include "testkit/kit/content_encoding.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace orvane::testkit::kit {

namespace {

// windowBits 31 writes a gzip wrapper, 15 the zlib wrapper that HTTP calls "deflate".
std::string zlib_compress(std::string_view body, int window_bits) {
  // Zeroed fields make zlib use its default allocator.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound depends on the stream's settings, so it's asked after the init. It leaves room for a
  // single Z_FINISH call to complete.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before the result is checked, so the throw below leaks nothing.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string brotli_compress(std::string_view body) {
  std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
  std::string out(size == 0 ? 64 : size, '\0');
  // size goes in as the buffer's capacity and comes back as the compressed length.
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const uint8_t*>(body.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string_view content_encoding_token(ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::Identity: return "";
    case ContentEncoding::Gzip: return "gzip";
    case ContentEncoding::Deflate: return "deflate";
    case ContentEncoding::Brotli: return "br";
  }
  return "";
}

std::string encode_body(ContentEncoding encoding, std::string_view body) {
  switch (encoding) {
    case ContentEncoding::Identity: return std::string(body);
    case ContentEncoding::Gzip: return zlib_compress(body, 31);
    case ContentEncoding::Deflate: return zlib_compress(body, 15);
    case ContentEncoding::Brotli: return brotli_compress(body);
  }
  return std::string(body);
}

}  // namespace orvane::testkit::kit
