/*
 * Turns the command line into options and writes the folder that the app and the tests start from.
 * The options and the endpoints of the fakes flow into the app's home with ca.pem and config.toml,
 * and into stand.json, which repeats the same places for the tests. Both take their paths from
 * app_environment(), so they agree on where the home lies. write_app_files() has to run before
 * write_stand_json(), because it makes the folder that the second one writes into. A failed write
 * comes back as text in the result.
 */
#include "stand/stand_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "core/config/config_dir.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::testkit::stand {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: orvane-stand --dir DIR [--broker dxtrade|ibkr] [--source quic|websocket|quic-tunnel|broker] "
    "[--open-orders N]";

runtime::Result<void, std::string> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk shows up in the check below. A failed open or write
  // leaves the stream in error too, which lets one check cover all three.
  out.close();
  if (!out) return runtime::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace

// Reads strict pairs of a name and a value. The value is looked for before the name is known, so
// even an unknown option at the end of the line is told to need a value. An option given twice
// keeps its last value, and --dir is the only one without a default.
runtime::Result<StandOptions, std::string> parse_options(int argc, char** argv) {
  StandOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (!has_value) return runtime::unexpected(fmt::format("{} needs a value\n{}", arg, kUsage));
    const std::string value = argv[++i];
    if (arg == "--dir") {
      // Made absolute because the path ends up in environment variables and in stand.json, whose
      // readers may run from another working directory.
      o.dir = fs::absolute(value);
    } else if (arg == "--broker") {
      if (value != "dxtrade" && value != "ibkr")
        return runtime::unexpected(fmt::format("unknown broker {}\n{}", value, kUsage));
      o.broker = value;
    } else if (arg == "--source") {
      if (value != "quic" && value != "websocket" && value != "quic-tunnel" && value != "broker") {
        return runtime::unexpected(fmt::format("unknown source {}\n{}", value, kUsage));
      }
      o.source = value;
    } else if (arg == "--open-orders") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // The empty text needs its own test, as there strtoull stops at once on the closing zero and
      // looks successful. "12x" stops at the x and is refused; "-1" wraps round to the largest
      // value and fails the upper bound.
      if (value.empty() || *end != '\0' || n > 100000) {
        return runtime::unexpected(fmt::format("--open-orders takes a count up to 100000\n{}", kUsage));
      }
      o.open_orders = static_cast<std::size_t>(n);
    } else {
      return runtime::unexpected(fmt::format("unknown option {}\n{}", arg, kUsage));
    }
  }
  if (o.dir.empty()) return runtime::unexpected(std::string(kUsage));
  return o;
}

// Only computes paths and touches no disk. For /tmp/s the configuration home is /tmp/s/home/config
// and the certificate file /tmp/s/ca.pem, which is where write_app_files() puts the CA.
std::map<std::string, std::string> app_environment(const fs::path& dir) {
  const fs::path home = dir / "home";
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_RUNTIME_DIR", (home / "runtime").string()},
          {"SSL_CERT_FILE", (dir / "ca.pem").string()}};
}

// Every endpoint is written whichever source is chosen; protocol and market_data_source alone
// select among them. Any broker other than "ibkr" is taken as DXtrade, as parse_options() lets
// only the two names through.
runtime::Result<std::string, std::string> app_config_toml(const StandOptions& options,
                                                          const StandEndpoints& endpoints) {
  core::Orvane2Config c;
  if (options.broker == "ibkr") {
    c.broker.broker_type = core::BrokerType::Ibkr;
    c.broker.gateway_address = endpoints.tws_address;
  } else {
    c.broker.broker_type = core::BrokerType::DxTrade;
    c.account.id = endpoints.dxtrade_account;
  }
  c.broker.base_url = endpoints.dxtrade_base_url;
  // The app's own name for the websocket source is "ws" (the settings dialog offers only that).
  c.l2.protocol = options.source == "broker" ? "quic" : options.source == "websocket" ? "ws" : options.source;
  // With this source the protocol above still gets a valid name, "quic", since "broker" is no
  // protocol.
  if (options.source == "broker") c.l2.market_data_source = "broker";
  c.l2.quic_url = endpoints.quic_url;
  c.l2.remote = endpoints.websocket_url;
  c.l2.tunnel_quic_url = endpoints.tunnel_url;
  // The tunnel's far end: the gateway, as the fake tunnel relays every "ibkr" stream to it.
  c.l2.tunnel_ibkr_host = endpoints.tws_address;
  c.l2.luld_enabled = true;
  c.ui.auto_connect_broker = true;
  c.ui.splash_timeout_secs = 5;
  const auto env = app_environment(options.dir);
  // write_stand_json() builds the same path for "app_log", so a change of the file name has to be
  // made in both.
  c.debug.log_file = (fs::path(env.at("XDG_STATE_HOME")) / "orvane2-debug.log").string();
  return c.to_toml();
}

// Steps depend on each other: the folder before ca.pem, the home's folders before the environment
// points at them, and the environment before the app's path rule is asked. The first failure ends
// it and leaves what was written so far. The environment change holds for the whole process and
// stays after the return.
runtime::Result<void, std::string> write_app_files(const StandOptions& options, const StandEndpoints& endpoints,
                                                   const std::string& ca_pem) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) return runtime::unexpected(fmt::format("cannot make {}: {}", options.dir.string(), ec.message()));
  if (auto w = write_text(options.dir / "ca.pem", ca_pem); !w) return w;
  const auto env = app_environment(options.dir);
  for (const char* folder :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    fs::create_directories(env.at(folder), ec);
    if (ec) return runtime::unexpected(fmt::format("cannot make {}: {}", env.at(folder), ec.message()));
  }
  ::chmod(env.at("XDG_RUNTIME_DIR").c_str(), 0700);
  // The stand lives in the app's home too, so the app's own rule says where its configuration goes.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Has to follow the setenv loop, or the answer would be the configuration of the user who runs
  // the stand.
  const auto path = core::config_file_path();
  if (!path) return runtime::unexpected(std::string("no configuration folder for the app's home"));
  fs::create_directories(path->parent_path(), ec);
  if (ec) return runtime::unexpected(fmt::format("cannot make {}: {}", path->parent_path().string(), ec.message()));
  auto toml = app_config_toml(options, endpoints);
  if (!toml) return runtime::unexpected(toml.error());
  return write_text(*path, *toml);
}

runtime::Result<fs::path, std::string> write_stand_json(const StandOptions& options, const StandEndpoints& e) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [name, value] : app_environment(options.dir)) env[name] = value;
  // The home is replaced but the session bus is not, so the address is handed on from the stand's
  // own environment, and left out when that has none.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  nlohmann::ordered_json j{
      {"env", env},
      {"control", e.control_url},
      {"broker", options.broker},
      {"source", options.source},
      {"dxtrade", {{"base_url", e.dxtrade_base_url}, {"username", e.dxtrade_username}, {"account", e.dxtrade_account}}},
      {"tws", {{"address", e.tws_address}, {"account", "DU123456"}}},
      {"quic", {{"address", e.quic_url}}},
      {"websocket", {{"url", e.websocket_url}}},
      {"tunnel", {{"address", e.tunnel_url}}},
      {"symbols", e.symbols},
      {"app_log", (fs::path(app_environment(options.dir).at("XDG_STATE_HOME")) / "orvane2-debug.log").string()},
  };
  const fs::path final_path = options.dir / "stand.json";
  // Kept in the same folder as the final name, because a rename is one step only within a file
  // system.
  const fs::path temp = options.dir / "stand.json.tmp";
  if (auto w = write_text(temp, j.dump(2) + "\n"); !w) return runtime::unexpected(w.error());
  std::error_code ec;
  fs::rename(temp, final_path, ec);
  if (ec) return runtime::unexpected(fmt::format("cannot write {}: {}", final_path.string(), ec.message()));
  return final_path;
}

}  // namespace orvane::testkit::stand
