#include <sys/stat.h>

#include <cstdlib>
#include <string>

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

// GnuTLS reads a fixed system bundle and no variable; OpenSSL, which the rest of the program uses,
// honours SSL_CERT_FILE and SSL_CERT_DIR. Reading them here keeps one meaning of "trusted" across the
// program (and lets tests trust their own CA) while production stays on the system roots. A variable
// that names something unreadable is an error rather than a quiet fall-back to other anchors.
Result<void> load_trust_anchors(gnutls_certificate_credentials_t credentials) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  bool loaded = false;
  if (file && *file) {
    if (!is_file(file)) return runtime::unexpected(std::string("SSL_CERT_FILE names no file: ") + file);
    const int n = gnutls_certificate_set_x509_trust_file(credentials, file, GNUTLS_X509_FMT_PEM);
    if (n < 0) return runtime::unexpected(std::string("cannot load ") + file + ": " + gnutls_strerror(n));
    loaded = true;
  }
  if (dir && *dir && is_dir(dir)) {
    const int n = gnutls_certificate_set_x509_trust_dir(credentials, dir, GNUTLS_X509_FMT_PEM);
    if (n < 0) return runtime::unexpected(std::string("cannot load ") + dir + ": " + gnutls_strerror(n));
    loaded = true;
  }
  if (loaded) return {};
  const int n = gnutls_certificate_set_x509_system_trust(credentials);
  if (n < 0) return runtime::unexpected(std::string("cannot load the system trust anchors: ") + gnutls_strerror(n));
  return {};
}

}  // namespace orvane::net::quic::detail
