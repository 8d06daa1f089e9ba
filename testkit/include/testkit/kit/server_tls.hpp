#pragma once
// The certificate and key a fake server presents; absent means plain TCP.
#include <filesystem>

#include "testkit/test_ca.hpp"

namespace orvane::testkit::kit {

struct ServerTls {
  std::filesystem::path cert_file;  // PEM
  std::filesystem::path key_file;   // PEM
  bool resume_sessions = true;      // false: every handshake is a full one (no session cache, no tickets)

  static ServerTls from(const IssuedCert& cert) { return {cert.cert_path, cert.key_path}; }
};

}  // namespace orvane::testkit::kit
