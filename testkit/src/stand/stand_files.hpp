#pragma once
// What the stand writes into its folder for the app and the tests: the test CA, an XDG home with the app's
// config.toml for the chosen broker and market-data source, and last stand.json, which says where
// everything is (written to a temporary name and renamed, so that whoever waits for it reads it whole).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::testkit::stand {

struct StandOptions {
  std::filesystem::path dir;
  std::string broker = "ibkr";  // "dxtrade" or "ibkr"
  std::string source = "quic";  // "quic", "websocket", "quic-tunnel" or "broker"
  std::size_t open_orders = 0;
};

// From the command line; the error is a usage text.
runtime::Result<StandOptions, std::string> parse_options(int argc, char** argv);

struct StandEndpoints {
  std::string dxtrade_base_url;
  std::string dxtrade_username;
  std::string dxtrade_account;
  std::string tws_address;
  std::string quic_url;
  std::string websocket_url;
  std::string tunnel_url;
  std::string control_url;
  std::vector<std::string> symbols;
};

// The folders of the app's XDG home below `dir`, by environment variable, and SSL_CERT_FILE.
std::map<std::string, std::string> app_environment(const std::filesystem::path& dir);

// Makes the home's folders and writes ca.pem and config.toml.
runtime::Result<void, std::string> write_app_files(const StandOptions& options, const StandEndpoints& endpoints,
                                                   const std::string& ca_pem);

// The app's configuration for the stand (also for the tests of what the stand writes).
runtime::Result<std::string, std::string> app_config_toml(const StandOptions& options, const StandEndpoints& endpoints);

// stand.json, last; answers its path.
runtime::Result<std::filesystem::path, std::string> write_stand_json(const StandOptions& options,
                                                                     const StandEndpoints& endpoints);

}  // namespace orvane::testkit::stand
