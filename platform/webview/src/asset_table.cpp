/*
 * Finds embedded files by request path, unpacks them from Brotli and adds a content security
 * policy to the HTML ones. Serving resolves the path loosely, with the index page as fallback,
 * whereas a direct get needs the exact key. Both unpack through the same function, which holds the
 * result to the recorded size.
 */
#include "webview/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace orvane::platform::webview {

AssetTable::AssetTable(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_hashes)
    : files_(files), script_hashes_(script_hashes) {}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
  // Three files: a scan is the constant-time lookup here.
  auto it = std::find_if(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == files_.end() ? nullptr : &*it;
}

// Maps a request to a file. "/locator/?view=1" loses its query and then its trailing slash, and
// "/locator", "/locator.html" and "/locator/index.html" are tried in that order. An empty path,
// "/" or an unknown name gives "/index.html", so null comes back only when that file is absent.
const EmbeddedFile* AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  if (!path.empty()) {
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
      if (const EmbeddedFile* file = find(candidate)) return file;
    }
  }
  return find("/index.html");
}

// A missing file and a damaged one both give nullopt; serve_asset() keeps the two apart by its
// error text.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  auto bytes = decompress_brotli(file->brotli, file->size);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// The page's key is ignored: every page gets the same full list.
std::vector<std::string_view> AssetTable::script_hashes(std::string_view) const {
  return {script_hashes_.begin(), script_hashes_.end()};
}

runtime::Result<std::string, std::string> decompress_brotli(std::span<const unsigned char> stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // A stream longer than recorded fails here too: the buffer has no room for the rest.
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return runtime::unexpected(std::string("damaged Brotli stream"));
  }
  // Catches a stream that ends early: 90 bytes where 100 were recorded would otherwise leave ten
  // zero bytes at the end.
  if (decoded != size) {
    return runtime::unexpected("Brotli stream gave " + std::to_string(decoded) + " bytes, expected " +
                               std::to_string(size));
  }
  return out;
}

runtime::Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view base_policy) {
  const EmbeddedFile* file = table.resolve(request_path);
  if (file == nullptr) return runtime::unexpected("not found: " + std::string(request_path));
  auto body = decompress_brotli(file->brotli, file->size);
  if (!body) return runtime::unexpected(std::string(file->key) + ": " + body.error());
  ServedAsset served{std::move(body).value(), file->content_type, {}};
  if (file->content_type == "text/html") {
    served.content_security_policy = std::string(base_policy);
    // Only a space is added, so a non-empty base policy must end its last directive with ';'
    // itself. It should hold no script-src either: of a repeated directive, browsers use the
    // first.
    if (!served.content_security_policy.empty() && served.content_security_policy.back() != ' ') {
      served.content_security_policy += ' ';
    }
    served.content_security_policy += "script-src 'self'";
    for (std::string_view hash : table.script_hashes(file->key)) {
      // Hashes are added as they are, so each must already carry the single quotes the policy
      // syntax wants.
      served.content_security_policy += ' ';
      served.content_security_policy += hash;
    }
    // The page needs none of these, and each is a way for content inside it to reach further: a frame of the same
    // origin shares the page's globals, and base and form targets send its requests elsewhere.
    served.content_security_policy += "; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none';";
  }
  return served;
}

}  // namespace orvane::platform::webview
