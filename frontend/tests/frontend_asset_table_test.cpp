// The embedded front end as the program links it: the page and its files come from one build, and the script's
// CSP hash is that of the bytes served.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "frontend/frontend_asset_table.hpp"

namespace orvane::app {
namespace {

// Builds the CSP source expression for the text, single quotes included, independently of the hash
// the table reports.
std::string sha256_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each 3 bytes, or part of 3, into 4 characters: 32 digest bytes give 4 * 11 = 44,
  // plus one for the NUL that EVP_EncodeBlock writes. It returns 44, so the resize cuts the NUL
  // off.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

TEST(FrontendAssetTable, ThePageNamesTheEmbeddedScriptAndStyleSheet) {
  const auto& table = frontend_asset_table();
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  for (const char* key : {"/app.js", "/app.css"}) {
    ASSERT_NE(table.find(key), nullptr) << key;
    // The page has to name its files relative to itself, as "./app.js" and "./app.css".
    EXPECT_NE(page->find(std::string(".") + key), std::string::npos) << "index.html does not load " << key;
  }
  EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(page->find("<title>orvane2</title>"), std::string::npos);
}

TEST(FrontendAssetTable, TheScriptHashIsThatOfTheServedScript) {
  const auto& table = frontend_asset_table();
  const auto script = table.get("/app.js");
  ASSERT_TRUE(script.has_value());
  const auto hashes = table.script_hashes("/index.html");
  // Stops the test here when the count is wrong, since hashes[0] is read below.
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], sha256_source(*script));
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hashes[0].size(), 53u);

  // The path has no leading slash and carries a query, yet must still lead to the page. The policy
  // passed in holds no hash, so one found in the result was added by serve_asset.
  auto served = platform::webview::serve_asset(table, "index.html?view=locator", "default-src 'self';");
  ASSERT_TRUE(served);
  EXPECT_NE(served->content_security_policy.find(std::string(hashes[0])), std::string::npos);
}

}  // namespace
}  // namespace orvane::app
