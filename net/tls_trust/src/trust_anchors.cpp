/*
 * Builds the choice of trust anchors from two environment variables.
 */
#include "net/tls_trust/trust_anchors.hpp"

#include <cstdlib>

namespace orvane::net {

namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  // getenv answers null for an unset name, and a std::string must not be built from null.
  return value ? std::string(value) : std::string();
}

}  // namespace

TrustAnchors trust_anchors() { return TrustAnchors{env_value("SSL_CERT_FILE"), env_value("SSL_CERT_DIR")}; }

}  // namespace orvane::net
