#pragma once
// A certificate authority made at test time, with a server certificate for 127.0.0.1 and localhost
// signed by it, written as PEM files into a temporary folder. No key is ever committed. Point a
// client at it with SSL_CERT_FILE=ca_cert_path() (see ScopedEnv); verification stays on.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::testkit {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
};

class TestCa {
 public:
  // EC P-256 keys, SHA-256 signatures; valid from an hour ago for a week.
  static runtime::Result<TestCa, std::string> generate(const std::string& common_name = "orvane test CA");

  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  // Another server certificate from this CA, e.g. one for a wrong name. `stem` names its files.
  runtime::Result<IssuedCert, std::string> issue(const std::vector<std::string>& dns_names,
                                                 const std::vector<std::string>& ip_addresses,
                                                 const std::string& stem);

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& ca_cert_pem() const { return ca_cert_pem_; }
  const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
  // For 127.0.0.1 and localhost.
  const IssuedCert& server() const { return server_; }

 private:
  struct Keys;
  TestCa();
  TempDir dir_;
  std::unique_ptr<Keys> keys_;  // the CA's key and certificate, to sign further certificates
  std::string ca_cert_pem_;
  std::filesystem::path ca_cert_path_;
  IssuedCert server_;
};

}  // namespace orvane::testkit
