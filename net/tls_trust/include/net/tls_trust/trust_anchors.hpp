#pragma once
// The one rule for the certificates a TLS client trusts: the system store, unless SSL_CERT_FILE or
// SSL_CERT_DIR names others. Only OpenSSL's default paths read those variables by themselves; libcurl
// and GnuTLS do not, so every client asks here and hands the answer to its own TLS library. Peer and
// host-name verification stay on either way: the variables choose the anchors, never whether to check.
//
//   const auto trust = net::trust_anchors();
//   if (trust.system_store()) { /* the library's system roots */ }
//   else { /* load trust.ca_file and/or trust.ca_dir, and nothing else */ }
#include <string>

namespace orvane::net {

struct TrustAnchors {
  std::string ca_file;  // a PEM bundle; empty when SSL_CERT_FILE is unset or empty
  std::string ca_dir;   // a hashed certificate folder; empty when SSL_CERT_DIR is unset or empty

  bool system_store() const { return ca_file.empty() && ca_dir.empty(); }
  bool operator==(const TrustAnchors&) const = default;
};

// Reads the environment now. Clients call it when they are built, so a test sets the variables first.
TrustAnchors trust_anchors();

}  // namespace orvane::net
