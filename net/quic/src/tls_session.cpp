/*
 * Builds the GnuTLS sessions that QUIC handshakes run on. Both roles go through new_session, which
 * fixes the TLS version and ties the session to its connection, and then add credentials and ALPN;
 * the client also loads trust anchors and sets the name to verify. A server loads its certificate
 * once into a ServerTls, and the sessions made from it share those credentials. Failures come back
 * as error texts.
 */
#include "tls_session.hpp"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>

namespace orvane::net::quic::detail {
namespace {

// QUIC carries TLS 1.3 only; the middlebox-compatibility mode has no place in it.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string tls_error(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

bool is_ip_literal(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

Result<void> set_alpn(gnutls_session_t s, const std::vector<std::string>& protocols) {
  std::vector<gnutls_datum_t> list;
  for (const auto& p : protocols) {
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // The mandatory flag makes the handshake fail when the two sides share no protocol, instead of
  // going on without one.
  const int rv = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()), GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return runtime::unexpected(tls_error("ALPN", rv));
  return {};
}

Result<TlsSession> new_session(unsigned flags, ngtcp2_crypto_conn_ref* ref, bool server) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, flags);
  if (rv != 0) return runtime::unexpected(tls_error("TLS session", rv));
  // The session has an owner from here on, so the error returns below free it.
  TlsSession session(raw);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw) : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (rv != 0) return runtime::unexpected(std::string("cannot set up TLS for QUIC"));
  // ngtcp2's crypto callbacks find the connection through this pointer, so ref must outlive the
  // session.
  gnutls_session_set_ptr(raw, ref);
  rv = gnutls_priority_set_direct(raw, kPriority, nullptr);
  if (rv != 0) return runtime::unexpected(tls_error("TLS priority", rv));
  return session;
}

}  // namespace

Result<TlsSession> make_client_session(const ClientOptions& options, ngtcp2_crypto_conn_ref* ref) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return runtime::unexpected(tls_error("TLS credentials", rv));
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, CredentialsDeleter{});
  if (auto trust = load_trust_anchors(raw); !trust) return runtime::unexpected(trust.error());

  // QUIC does not use TLS's EndOfEarlyData message, hence the last flag.
  auto session = new_session(GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA, ref, false);
  if (!session) return session;
  gnutls_session_t s = session->get();
  // Until keep runs, the local creds is the owner. It is declared before session, so an error
  // return here destroys the session first and the credentials it refers to afterwards.
  rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, raw);
  if (rv != 0) return runtime::unexpected(tls_error("TLS credentials", rv));
  session->keep(std::move(creds));
  if (auto alpn = set_alpn(s, {options.alpn}); !alpn) return runtime::unexpected(alpn.error());
  // SNI carries DNS names only; an IP address is still verified, against the certificate's IP entries.
  if (!is_ip_literal(options.server_name)) {
    rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, options.server_name.data(), options.server_name.size());
    if (rv != 0) return runtime::unexpected(tls_error("TLS server name", rv));
  }
  session->verify_name(options.server_name);
  return session;
}

Result<ServerTls> load_server_tls(const ServerOptions& options) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return runtime::unexpected(tls_error("TLS credentials", rv));
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, CredentialsDeleter{});
  rv = gnutls_certificate_set_x509_key_file(raw, options.cert_file.c_str(), options.key_file.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  // Only a negative result is a failure; success need not be exactly zero.
  if (rv < 0) return runtime::unexpected(tls_error("server certificate", rv));
  return ServerTls{std::move(creds), options.alpn};
}

Result<TlsSession> make_server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref) {
  auto session = new_session(GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA, ref, true);
  if (!session) return session;
  gnutls_session_t s = session->get();
  int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls.credentials.get());
  if (rv != 0) return runtime::unexpected(tls_error("TLS credentials", rv));
  // Ownership is shared, so a live session keeps the credentials even after the ServerTls is gone.
  session->keep(tls.credentials);
  if (auto alpn = set_alpn(s, tls.alpn); !alpn) return runtime::unexpected(alpn.error());
  return session;
}

}  // namespace orvane::net::quic::detail
