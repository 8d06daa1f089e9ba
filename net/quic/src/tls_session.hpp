#pragma once
// GnuTLS for QUIC: TLS 1.3 only, one ALPN list, the peer verified. Thin owners of the C handles.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/quic/connection.hpp"

namespace orvane::net::quic::detail {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const { gnutls_certificate_free_credentials(c); }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

class TlsSession {
 public:
  TlsSession() = default;
  explicit TlsSession(gnutls_session_t s) : s_(s) {}
  TlsSession(TlsSession&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), creds_(std::move(o.creds_)), name_(std::move(o.name_)) {}
  TlsSession& operator=(TlsSession&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
      creds_ = std::move(o.creds_);
      name_ = std::move(o.name_);
    }
    return *this;
  }
  ~TlsSession() { reset(); }
  gnutls_session_t get() const { return s_; }
  // The session refers to its credentials; keep them as long as it lives.
  void keep(std::shared_ptr<gnutls_certificate_credentials_st> c) { creds_ = std::move(c); }
  // GnuTLS keeps the pointer of the name to verify, not a copy.
  void verify_name(std::string name) {
    name_ = std::make_unique<std::string>(std::move(name));
    gnutls_session_set_verify_cert(s_, name_->c_str(), 0);
  }

 private:
  void reset() {
    if (s_) gnutls_deinit(s_);
    s_ = nullptr;
  }
  gnutls_session_t s_ = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> creds_;
  std::unique_ptr<std::string> name_;
};

struct ServerTls {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  std::vector<std::string> alpn;
};

// The trust anchors for verifying servers: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
Result<void> load_trust_anchors(gnutls_certificate_credentials_t credentials);

Result<TlsSession> make_client_session(const ClientOptions& options, ngtcp2_crypto_conn_ref* ref);
Result<ServerTls> load_server_tls(const ServerOptions& options);
Result<TlsSession> make_server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref);

}  // namespace orvane::net::quic::detail
