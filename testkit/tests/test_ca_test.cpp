/*
 * Issues certificates from generated authorities and lets OpenSSL judge them in two ways: by
 * verifying a parsed certificate against an in-memory store, and by a full TLS handshake whose
 * trust comes from the environment. The first way uses the PEM text and the second the files on
 * disk, so both forms of the output are exercised. Accepted cases sit beside rejected ones that
 * change the name or the authority, so a verifier that accepted everything would fail.
 */
#include "testkit/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "testkit/scoped_env.hpp"

namespace orvane::testkit {
namespace {

// Overload resolution picks the matching OpenSSL free function, so one deleter serves every
// Owned<T> used here.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};
template <class T>
using Owned = std::unique_ptr<T, StoreFree>;

Owned<X509> parse(const std::string& pem) {
  // The memory BIO reads the string's bytes in place without copying them, so `pem` must outlive
  // it. Text that does not parse yields an empty pointer.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` for `name` (a host name or an IP address) against `store`.
bool verifies(X509_STORE* store, X509* leaf, const std::string& name) {
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  ERR_clear_error();
  return X509_verify_cert(ctx.get()) == 1;
}

Owned<X509_STORE> trusting(const TestCa& ca) {
  Owned<X509_STORE> store(X509_STORE_new());
  // The store takes its own reference, so the temporary certificate can be freed at the end of
  // this statement.
  X509_STORE_add_cert(store.get(), parse(ca.ca_cert_pem()).get());
  return store;
}

TEST(TestCa, TheServerCertificateVerifiesForBothLoopbackNamesOnly) {
  auto ca = TestCa::generate();
  ASSERT_TRUE(ca) << ca.error();
  auto store = trusting(*ca);
  auto leaf = parse(ca->server().cert_pem);
  ASSERT_TRUE(leaf);
  for (const auto& [name, ok] : {std::pair{"localhost", true}, std::pair{"127.0.0.1", true},
                                 std::pair{"example.com", false}, std::pair{"127.0.0.2", false}}) {
    EXPECT_EQ(verifies(store.get(), leaf.get(), name), ok) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(ca->server().key_path));
  EXPECT_NE(ca->server().key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(TestCa, AnotherAuthorityIsNotTrusted) {
  auto ca = TestCa::generate();
  auto other = TestCa::generate("someone else");
  ASSERT_TRUE(ca && other);
  auto store = trusting(*other);
  EXPECT_FALSE(verifies(store.get(), parse(ca->server().cert_pem).get(), "localhost"));

  auto wrong_name = ca->issue({"wrong.example"}, {}, "wrong");
  ASSERT_TRUE(wrong_name) << wrong_name.error();
  auto own = trusting(*ca);
  // This success shows that the chain is trusted, so the failure for "localhost" below comes from
  // the name alone.
  EXPECT_TRUE(verifies(own.get(), parse(wrong_name->cert_pem).get(), "wrong.example"));
  EXPECT_FALSE(verifies(own.get(), parse(wrong_name->cert_pem).get(), "localhost"));
}

// A full TLS handshake over memory BIOs: the server serves the files the CA wrote, and the client
// trusts nothing but what SSL_CERT_FILE names, through OpenSSL's default verify paths.
bool handshake(const IssuedCert& server_cert, const std::string& host) {
  Owned<SSL_CTX> server_ctx(SSL_CTX_new(TLS_server_method()));
  Owned<SSL_CTX> client_ctx(SSL_CTX_new(TLS_client_method()));
  if (SSL_CTX_use_certificate_file(server_ctx.get(), server_cert.cert_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(server_ctx.get(), server_cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the server cannot load its certificate";
    return false;
  }
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  // SSL_CERT_FILE is read during this call, so the caller must set it before the handshake. A new
  // client context on each call picks up a changed value.
  SSL_CTX_set_default_verify_paths(client_ctx.get());
  Owned<SSL> server(SSL_new(server_ctx.get()));
  Owned<SSL> client(SSL_new(client_ctx.get()));
  SSL_set1_host(client.get(), host.c_str());
  SSL_set_tlsext_host_name(client.get(), host.c_str());
  BIO *client_io = nullptr, *server_io = nullptr;
  // Whatever one half writes, the other half reads, so no socket is needed. A size of 0 selects
  // the default buffer size.
  BIO_new_bio_pair(&client_io, 0, &server_io, 0);
  // Each SSL object takes ownership of its half, used for both reading and writing, so the BIOs
  // are not freed separately.
  SSL_set_bio(client.get(), client_io, client_io);
  SSL_set_bio(server.get(), server_io, server_io);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  // Neither side blocks: each call goes as far as the buffered data allows, then the peer gets its
  // turn. The limit ends an exchange that never completes.
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) return SSL_get_verify_result(client.get()) == X509_V_OK;
    const int ce = SSL_get_error(client.get(), c);
    // Wanting to read or write only means waiting for the peer. Another client error, such as a
    // rejected certificate, is final.
    if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) return false;
  }
  return false;
}

TEST(TestCa, ATlsClientTrustsItThroughSslCertFile) {
  auto ca = TestCa::generate();
  auto other = TestCa::generate("someone else");
  ASSERT_TRUE(ca && other);
  ScopedEnv env;
  env.set("SSL_CERT_FILE", ca->ca_cert_path().string());
  // Keeps a certificate folder named in the inherited environment from adding trusted authorities.
  env.unset("SSL_CERT_DIR");
  EXPECT_TRUE(handshake(ca->server(), "localhost"));
  EXPECT_FALSE(handshake(ca->server(), "example.com"));
  env.set("SSL_CERT_FILE", other->ca_cert_path().string());
  EXPECT_FALSE(handshake(ca->server(), "localhost"));
  ERR_clear_error();
}

}  // namespace
}  // namespace orvane::testkit
