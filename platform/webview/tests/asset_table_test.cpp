/*
 * Checks how embedded, Brotli-compressed files are found by request path, unpacked and served. A
 * fixture compresses four small files and builds a table over them; the tests then go from a path
 * to its entry, from the entry to its body and content policy, and last through streams that do
 * not match their recorded size.
 */
#include "webview/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::platform::webview {
namespace {

std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the buffer is then cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Members are initialised in the order they are declared, and each step uses the one before:
// texts, compressed streams, file entries, table. Moving the table or the entries up would build
// them from members that do not exist yet.
struct Fixture {
  std::string index = "<!doctype html><title>orvane2</title>";
  std::string script = std::string(5000, 'x') + "console.log('app')";
  std::string about = "<p>about</p>";
  std::string docs = "<p>docs</p>";
  std::vector<unsigned char> index_z = brotli(index), script_z = brotli(script), about_z = brotli(about),
                             docs_z = brotli(docs);
  std::vector<EmbeddedFile> files{
      {"/index.html", "text/html", index_z, index.size()},
      {"/assets/app.js", "text/javascript", script_z, script.size()},
      {"/about.html", "text/html", about_z, about.size()},
      {"/docs/index.html", "text/html", docs_z, docs.size()},
  };
  std::vector<std::string_view> hashes{"'sha256-abc='"};
  AssetTable table{files, hashes};
};

TEST(AssetTable, RequestPathsResolveWithFallbacks) {
  Fixture f;
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"index.html?view=detached", "/index.html"},
      {"/index.html?view=locator#top", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/nonexistent", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js?v=1", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* file = f.table.resolve(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->key, c.key) << c.path;
  }
}

TEST(AssetTable, ServesDecompressedBytesAndPolicyOnlyOnHtml) {
  Fixture f;
  const std::string base = "default-src 'self'; style-src 'self' 'unsafe-inline';";
  auto page = serve_asset(f.table, "index.html?view=locator", base);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, f.index);
  EXPECT_EQ(page->content_type, "text/html");
  // The served policy is the base text followed by the script hashes given to the table and a
  // fixed set of refusals.
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-abc='; frame-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none';");

  auto script = serve_asset(f.table, "/assets/app.js", base);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->body, f.script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->content_security_policy.empty());

  // get takes exact keys: the path that resolve sends to /index.html finds nothing here.
  EXPECT_EQ(f.table.get("/assets/app.js"), f.script);
  EXPECT_EQ(f.table.get("/nonexistent"), std::nullopt);
}

// The script is 5018 bytes long, so the last two cases record 5017 and 5019 for an intact stream.
TEST(AssetTable, DamagedOrMisrecordedStreamsAreErrorsNotShortFiles) {
  Fixture f;
  std::vector<unsigned char> cut(f.script_z.begin(), f.script_z.begin() + f.script_z.size() / 2);
  std::vector<unsigned char> garbage(64, 0xff);
  const struct {
    std::span<const unsigned char> stream;
    std::size_t size;
  } cases[] = {
      {cut, f.script.size()},
      {garbage, f.script.size()},
      {f.script_z, f.script.size() - 1},  // longer than recorded
      {f.script_z, f.script.size() + 1},  // shorter than recorded
  };
  for (const auto& c : cases) {
    // The bad stream is stored as /index.html, the entry "/" resolves to, so serve_asset finds the
    // file and fails on its contents.
    EmbeddedFile file{"/index.html", "text/html", c.stream, c.size};
    AssetTable table{std::span(&file, 1), {}};
    EXPECT_EQ(table.get("/index.html"), std::nullopt) << c.size;
    EXPECT_FALSE(serve_asset(table, "/", "default-src 'self';"));
  }
}

}  // namespace
}  // namespace orvane::platform::webview
