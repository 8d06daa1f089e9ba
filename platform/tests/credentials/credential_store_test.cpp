/*
 * Pins down the exact wording and kind of credential errors, then checks that the store refuses
 * bad arguments with those same errors. The first part is a table that builds each error through
 * its factory function; the second calls a store's read, write and remove directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/credentials/credential_store.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace orvane::platform {
namespace {

struct KindCase {
  CredentialError error;
  CredentialErrorKind kind;
  const char* text;
};

class CredentialErrorTexts : public ::testing::TestWithParam<KindCase> {};

TEST_P(CredentialErrorTexts, Case) {
  // Kind and text are checked separately, so a failure shows whether the classification or the
  // wording changed.
  EXPECT_EQ(GetParam().error.kind(), GetParam().kind);
  EXPECT_EQ(GetParam().error.text(), GetParam().text);
}

// Each row pairs a factory call with its full message, so the numbers and names passed in must
// turn up in the text: 1280 as the limit, 2 as the count of matches.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CredentialErrorTexts,
    ::testing::Values(
        KindCase{CredentialError::platform_failure("boom"), CredentialErrorKind::PlatformFailure,
                 "Platform secure storage failure: boom"},
        KindCase{CredentialError::store_inaccessible("no bus"), CredentialErrorKind::StoreInaccessible,
                 "Couldn't access platform secure storage: no bus"},
        KindCase{CredentialError::missing_entry(), CredentialErrorKind::MissingEntry,
                 "No matching entry found in secure storage"},
        KindCase{CredentialError::bad_text(), CredentialErrorKind::BadText, "Data is not UTF-8 encoded"},
        KindCase{CredentialError::too_long("password", 1280), CredentialErrorKind::TooLong,
                 "Attribute 'password' is longer than platform limit of 1280 chars"},
        KindCase{CredentialError::invalid("user", "it is empty"), CredentialErrorKind::Invalid,
                 "Attribute user is invalid: it is empty"},
        KindCase{CredentialError::ambiguous(2, "two items"), CredentialErrorKind::Ambiguous,
                 "Entry is matched by 2 credentials: two items"}));

// Refused before the store is asked, so no Secret Service is needed.
TEST(SecretServiceStoreArguments, BadNamesAndSecretsAreRefusedUpFront) {
  SecretServiceStore store(std::chrono::seconds(5));
  // Only one argument is wrong in each call, so the message must name that one.
  EXPECT_EQ(store.read("", "user").error().text(), "Attribute service is invalid: it is empty");
  EXPECT_EQ(store.write("orvane", "", "x").error().text(), "Attribute user is invalid: it is empty");
  // The explicit length 7 keeps the null byte and what follows; built from the literal alone, the
  // view would end at "orv" and be a valid name.
  EXPECT_EQ(store.remove(std::string_view("orv\0ane", 7), "user").error().kind(), CredentialErrorKind::Invalid);
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, so this secret cannot be read as text.
  EXPECT_EQ(store.write("orvane", "user", "\xff\xfe").error().kind(), CredentialErrorKind::BadText);
}

}  // namespace
}  // namespace orvane::platform
