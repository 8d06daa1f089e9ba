#pragma once
// The embedded files a web view is served from: each stored as one Brotli stream, decompressed when served.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::platform::webview {

struct EmbeddedFile {
  std::string_view key;           // "/index.html": a leading slash, forward slashes
  std::string_view content_type;  // "text/html"
  std::span<const unsigned char> brotli;
  std::size_t size;  // decompressed
};

class AssetTable {
 public:
  // `script_hashes` are CSP sources ("'sha256-…'") of the scripts that every page may run.
  AssetTable(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_hashes);

  const EmbeddedFile* find(std::string_view key) const;
  // The file a request path names: the path without its query, then with ".html", then with "/index.html",
  // and finally the index page, so an address that names no file gets the index page.
  const EmbeddedFile* resolve(std::string_view request_path) const;
  // The decompressed bytes, or nothing when the key is absent or its stream is damaged.
  std::optional<std::string> get(std::string_view key) const;
  // The every-page list; no page of ours has an inline script of its own.
  std::vector<std::string_view> script_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const std::string_view> script_hashes_;
};

runtime::Result<std::string, std::string> decompress_brotli(std::span<const unsigned char> stream, std::size_t size);

// One answer of the asset protocol.
struct ServedAsset {
  std::string body;
  std::string_view content_type;
  std::string content_security_policy;  // empty for files other than HTML
};

// `base_policy` is extended by a script-src of the page's hashes: the page runs only scripts of its own origin or
// with a listed hash. It never loads frames or objects, and takes no base or form target.
runtime::Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view base_policy);

}  // namespace orvane::platform::webview
