/*
 * Makes a throwaway certificate authority and server certificates signed by it, using OpenSSL and
 * P-256 keys. Generating the authority builds a self-signed certificate, keeps its key in the
 * object, and then issues a first server certificate for localhost through the same path that
 * later calls use. The PEM files go into a temporary folder owned by the object, so their paths
 * are good just as long as it lives. OpenSSL and file-writing failures come back as error text in
 * a Result.
 */
#include "testkit/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <utility>

namespace orvane::testkit {

using runtime::Result;
using runtime::unexpected;

namespace {

// Takes the OpenSSL free function as a template argument, so each pointer alias below is tied to
// its own release call and every early return frees what was built so far.
template <auto Free>
struct Deleter {
  template <class P>
  void operator()(P* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure on this
// thread does not pick up a stale one.
std::string openssl_error(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Result<KeyPtr, std::string> make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unexpected(openssl_error("EC key generation failed"));
  return key;
}

// The context lets OpenSSL compute values such as "hash" from the certificates themselves, so the
// public key must be set on `cert` before this is called. The extension is copied into the
// certificate and appended at the end, which is why `ext` still frees its own.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct CertSpec {
  std::string common_name;
  bool is_ca = false;
  std::string subject_alt_names;  // "DNS:localhost,IP:127.0.0.1"
};

// Signs with `issuer_key`; a CA signs itself when `issuer` is null.
Result<CertPtr, std::string> make_cert(const CertSpec& cert_spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) return unexpected(openssl_error("X509_new failed"));
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BigNumPtr serial(BN_new());
  // A random serial keeps certificates from the same issuer apart; 63 bits keep it positive within
  // eight bytes.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return unexpected(openssl_error("serial number"));
  }
  // Validity begins an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cert_spec.common_name.c_str()),
                             -1, -1, 0);
  // When self-signing, the signer is the certificate being built, so its subject name must be
  // complete before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // The subject key identifier goes first: a self-signed certificate's authority identifier is
  // read from it, and "always" makes a missing one an error.
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (cert_spec.is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!cert_spec.subject_alt_names.empty()) {
      ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, cert_spec.subject_alt_names);
    }
  }
  if (!ok) return unexpected(openssl_error("certificate extensions"));
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, so zero is the failure value.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return unexpected(openssl_error("signing"));
  return cert;
}

// `write` must return 1 on success, as the PEM_write_bio functions do. The data pointer refers to
// memory inside the BIO, so the text is copied out before the BIO is freed.
template <class Write>
Result<std::string, std::string> to_pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return unexpected(openssl_error("PEM encoding"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Turns the exceptions of TempDir::write into an error value, so callers handle files and OpenSSL
// in one way.
Result<std::filesystem::path, std::string> write_file(const TempDir& dir, const std::string& name,
                                                      const std::string& content) {
  try {
    return dir.write(name, content);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace

// Defined here to keep OpenSSL types in this source; the move operations and destructor are
// defaulted below it because unique_ptr needs the complete type to delete it.
struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa() : dir_("orvane-test-ca"), keys_(std::make_unique<Keys>()) {}
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

Result<TestCa, std::string> TestCa::generate(const std::string& common_name) {
  TestCa ca;
  auto key = make_key();
  if (!key) return unexpected(key.error());
  // A null issuer together with the certificate's own key makes it self-signed.
  auto cert = make_cert(CertSpec{common_name, true, ""}, key->get(), nullptr, key->get());
  if (!cert) return unexpected(cert.error());
  auto pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  if (!pem) return unexpected(pem.error());
  auto path = write_file(ca.dir_, "ca.pem", *pem);
  if (!path) return unexpected(path.error());
  // The key and certificate must be in place before the call to issue below, which signs with
  // them.
  ca.keys_->key = std::move(*key);
  ca.keys_->cert = std::move(*cert);
  ca.ca_cert_pem_ = std::move(*pem);
  ca.ca_cert_path_ = std::move(*path);

  auto server = ca.issue({"localhost"}, {"127.0.0.1"}, "server");
  if (!server) return unexpected(server.error());
  ca.server_ = std::move(*server);
  return ca;
}

// Needs the authority's key and certificate from generate. Files are named after `stem`, so
// issuing again with the same stem overwrites the earlier pair.
Result<IssuedCert, std::string> TestCa::issue(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses, const std::string& stem) {
  // Names {"a", "b"} with no IP addresses become "DNS:a,DNS:b"; the comma is added once the list
  // is no longer empty. With both lists empty, the extension is left out.
  std::string sans;
  for (const auto& d : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  // The common name is the first DNS name, else the first IP address, else the stem.
  const std::string cn = !dns_names.empty() ? dns_names.front() : !ip_addresses.empty() ? ip_addresses.front() : stem;

  auto key = make_key();
  if (!key) return unexpected(key.error());
  auto cert = make_cert(CertSpec{cn, false, sans}, key->get(), keys_->cert.get(), keys_->key.get());
  if (!cert) return unexpected(cert.error());
  auto cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  if (!cert_pem) return unexpected(cert_pem.error());
  auto key_pem =
      to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_pem) return unexpected(key_pem.error());
  auto cert_path = write_file(dir_, stem + ".pem", *cert_pem);
  if (!cert_path) return unexpected(cert_path.error());
  auto key_path = write_file(dir_, stem + ".key", *key_pem);
  if (!key_path) return unexpected(key_path.error());
  std::error_code ec;  // a key file others can read does not spoil a test
  std::filesystem::permissions(*key_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return IssuedCert{std::move(*cert_pem), std::move(*key_pem), std::move(*cert_path), std::move(*key_path)};
}

}  // namespace orvane::testkit
