#pragma once
// The error of every broker operation and of the trading core's configuration and credential-store
// operations. Its text (to_string) is what the user finally reads.
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/json/strict_reader.hpp"

namespace orvane::core {

struct CoreError {
  struct Config {
    std::string message;
    bool operator==(const Config&) const = default;
  };
  struct Login {
    std::string message;
    bool operator==(const Login&) const = default;
  };
  struct Http {
    std::string message;
    // The request went out and no answer came back (a time-out, or the connection lost after sending): the
    // server may still carry it out, so the caller must not treat it as undone.
    bool unanswered = false;
    bool operator==(const Http&) const = default;
  };
  struct WebSocket {
    std::string message;
    bool operator==(const WebSocket&) const = default;
  };
  // A JSON reading or writing failure, with that error's own message.
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  // An operating-system I/O failure, with its own message.
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  // A request the broker client will not send, told as the trader reads it: whole, without an error class.
  struct Refused {
    std::string message;
    bool operator==(const Refused&) const = default;
  };
  // Raised by the connects when the account is not a paper account and allow_live is off.
  struct LiveAccountGuard {
    std::string account;
    std::optional<bool> paper_money;  // as the broker reported it, if at all
    bool operator==(const LiveAccountGuard&) const = default;
  };

  using Variant = std::variant<Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, Refused>;

  // Only so that a CoreError can sit in a Result<void, CoreError>; nothing raises an empty Config error.
  CoreError() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, CoreError>)
  CoreError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit, like the variant

  static CoreError config(std::string message) { return Config{std::move(message)}; }
  static CoreError login(std::string message) { return Login{std::move(message)}; }
  static CoreError http(std::string message) { return Http{std::move(message)}; }
  static CoreError unanswered_http(std::string message) { return Http{std::move(message), true}; }
  static CoreError websocket(std::string message) { return WebSocket{std::move(message)}; }
  static CoreError json_error(std::string message) { return Json{std::move(message)}; }
  static CoreError json_error(const json::ReadError& error) { return Json{error.message}; }
  static CoreError io_error(const std::error_code& code) { return Io{code.message()}; }
  static CoreError refused(std::string message) { return Refused{std::move(message)}; }

  // "config error: {}", "login failed: {}", "HTTP error: {}", "WebSocket error: {}", "JSON error: {}",
  // "IO error: {}", a refusal's text as it stands, or the live-account guard's sentence.
  std::string to_string() const;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // A request that may have been carried out although it failed (see Http::unanswered).
  bool unanswered() const {
    const auto* http = std::get_if<Http>(&value);
    return http != nullptr && http->unanswered;
  }

  bool operator==(const CoreError&) const = default;

  Variant value;
};

}  // namespace orvane::core
