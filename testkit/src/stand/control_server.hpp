#pragma once
// The stand's control port: plain HTTP on 127.0.0.1 with JSON answers, for the tests that drive the stand.
// Routes are looked up by method and path (without the query); anything else answers 404.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/kit/http_server.hpp"

namespace orvane::testkit::stand {

struct ControlRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // percent-decoded (a "+" stays a "+")
  std::string body;

  std::optional<std::string> param(const std::string& name) const;
};

struct ControlAnswer {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();

  static ControlAnswer error(int status, std::string message) {
    return {status, nlohmann::json{{"error", std::move(message)}}};
  }
};

class ControlServer {
 public:
  using Route = std::function<ControlAnswer(const ControlRequest&)>;

  ControlServer();
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Replaces an earlier route of that method and path.
  void on(std::string method, std::string path, Route route);

  // Splits a request target into its path and its decoded query parameters.
  static ControlRequest parse(const std::string& method, const std::string& target, std::string body);

 private:
  kit::Reply handle(const kit::RecordedRequest& req);

  std::mutex m_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  kit::HttpServer server_;  // last: it calls handle
};

}  // namespace orvane::testkit::stand
