/*
 * Turns HTTP requests into calls of registered routes, and their answers into JSON replies. A
 * request is parsed, matched by method and path, answered by its route and serialized; a
 * std::exception from a route becomes a 500.
 */
#include "stand/control_server.hpp"

#include <exception>

#include "testkit/kit/query.hpp"

namespace orvane::testkit::stand {

std::optional<std::string> ControlRequest::param(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

ControlRequest ControlServer::parse(const std::string& method, const std::string& target, std::string body) {
  ControlRequest r;
  r.method = method;
  r.body = std::move(body);
  const auto q = target.find('?');
  r.path = kit::percent_decoded(std::string_view(target).substr(0, q));
  // Without a "?" q is npos, and the substr above has taken the whole target as the path.
  if (q == std::string::npos) return r;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      // A repeated name keeps its last value and a name without "=" gets an empty one: "a=1&b&a=2"
      // gives a=2 and an empty b.
      r.query[kit::percent_decoded(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : kit::percent_decoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return r;
}

ControlServer::ControlServer() : server_([this](const kit::RecordedRequest& req) { return handle(req); }) {}

std::string ControlServer::url() const {
  std::string u = server_.url("");
  return u;
}

void ControlServer::on(std::string method, std::string path, Route route) {
  std::lock_guard lk(m_);
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

kit::Reply ControlServer::handle(const kit::RecordedRequest& req) {
  const ControlRequest r = parse(req.method, req.target, req.body);
  Route route;
  {
    std::lock_guard lk(m_);
    const auto it = routes_.find({r.method, r.path});
    // Copied so that it runs without the lock: a route may then call on, even to replace itself.
    if (it != routes_.end()) route = it->second;
  }
  ControlAnswer answer = ControlAnswer::error(404, "no route " + r.method + " " + r.path);
  if (route) {
    try {
      answer = route(r);
    } catch (const std::exception& e) {
      answer = ControlAnswer::error(500, e.what());
    }
  }
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default would throw here, outside the
  // try.
  kit::Reply reply =
      kit::Reply::text(answer.status, answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  reply.header("Content-Type", "application/json");
  return reply;
}

}  // namespace orvane::testkit::stand
