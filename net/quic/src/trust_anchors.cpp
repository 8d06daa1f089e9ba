#include <sys/stat.h>

#include <string>

#include "net/tls_trust/trust_anchors.hpp"
#include "tls_session.hpp"

namespace orvane::net::quic::detail {
namespace {

bool is_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// GnuTLS reads a fixed system bundle and no variable; the program's one rule (net/tls_trust) says which
// anchors SSL_CERT_FILE and SSL_CERT_DIR choose, so QUIC trusts what HTTPS and WSS trust. A variable that
// names something unreadable is an error rather than a quiet fall-back to other anchors.
Result<void> load_trust_anchors(gnutls_certificate_credentials_t credentials) {
  const auto trust = net::trust_anchors();
  if (trust.system_store()) {
    const int n = gnutls_certificate_set_x509_system_trust(credentials);
    if (n < 0) return runtime::unexpected(std::string("cannot load the system trust anchors: ") + gnutls_strerror(n));
    return {};
  }
  if (!trust.ca_file.empty()) {
    if (!is_file(trust.ca_file.c_str())) return runtime::unexpected("SSL_CERT_FILE names no file: " + trust.ca_file);
    const int n = gnutls_certificate_set_x509_trust_file(credentials, trust.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (n < 0) return runtime::unexpected("cannot load " + trust.ca_file + ": " + gnutls_strerror(n));
  }
  if (!trust.ca_dir.empty()) {
    if (!is_dir(trust.ca_dir.c_str())) return runtime::unexpected("SSL_CERT_DIR names no folder: " + trust.ca_dir);
    const int n = gnutls_certificate_set_x509_trust_dir(credentials, trust.ca_dir.c_str(), GNUTLS_X509_FMT_PEM);
    if (n < 0) return runtime::unexpected("cannot load " + trust.ca_dir + ": " + gnutls_strerror(n));
  }
  return {};
}

}  // namespace orvane::net::quic::detail
