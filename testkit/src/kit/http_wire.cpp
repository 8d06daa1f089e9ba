/*
 * Turns the bytes of a PeerStream into a RecordedRequest, and a Reply into bytes. read_request
 * takes the head up to the blank line, splits it into request line and headers, derives the
 * cookies, then reads the body as chunks or by Content-Length. It consumes only what belongs to
 * that request, so the next one can be read from the same stream. build_reply adds the encoding
 * and length headers that the reply does not list itself.
 */
#include "http_wire.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane::testkit::kit {

namespace {

// Limits a request head and a single trailer line, not a body. read_until tests it only when the
// delimiter has not been found, so a slightly longer head can still pass if its end came with the
// last read.
constexpr std::size_t kMaxHead = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Keeps the order and any duplicates. Only the first equals sign divides a piece: "a=b=c; d" gives
// a with "b=c", then d with an empty value.
void parse_cookies(RecordedRequest& req) {
  for (const auto& h : req.headers) {
    if (!ieq(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (piece.empty()) continue;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        req.cookies.emplace_back(std::string(piece), "");
      } else {
        req.cookies.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      }
    }
  }
}

bool read_chunked(PeerStream& stream, std::string& body) {
  for (;;) {
    auto line = stream.read_until("\r\n", 1024);
    if (!line) return false;
    std::size_t size = 0;
    const auto* begin = line->data();
    // Parsing stops at the first character that is not a hex digit, so "1a;x=1" gives 26 and the
    // chunk extension is ignored. A line without a leading digit is refused.
    const auto [ptr, ec] = std::from_chars(begin, begin + line->size(), size, 16);
    if (ec != std::errc() || ptr == begin) return false;
    if (size == 0) {
      // Trailers until the blank line.
      for (;;) {
        auto trailer = stream.read_until("\r\n", kMaxHead);
        if (!trailer) return false;
        if (*trailer == "\r\n") return true;
      }
    }
    // The two extra bytes are the line end behind the chunk's data. They are consumed but not
    // appended, so that the next read starts at a size line.
    auto chunk = stream.read_exact(size + 2);
    if (!chunk) return false;
    body.append(*chunk, 0, size);
  }
}

}  // namespace

bool ieq(std::string_view a, std::string_view b) {
  // Sizes are compared first, which keeps std::equal inside b. The casts are needed because
  // std::tolower is undefined for negative values, and bytes above 0x7f are negative where char is
  // signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ieq(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return ieq(h.name, name); }));
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.name);
  return names;
}

std::optional<RecordedRequest> read_request(PeerStream& stream) {
  auto head = stream.read_until("\r\n\r\n", kMaxHead);
  if (!head) return std::nullopt;
  RecordedRequest req;
  req.head = *head;
  std::string_view rest = req.head;
  // The head ends with a blank line, so this search and the one for each header line always find
  // an end, and the "+ 2" stays in range.
  const auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // Cut at the first and the last space, so "GET /a b HTTP/1.1" keeps "/a b" as its target. With
  // one space both positions are the same and the request is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  parse_cookies(req);

  // Chunked coding wins when Content-Length is sent as well. With neither header the body stays
  // empty and nothing more is read.
  if (auto te = req.header("Transfer-Encoding"); te && ieq(*te, "chunked")) {
    if (!read_chunked(stream, req.body)) return std::nullopt;
  } else if (auto cl = req.header("Content-Length")) {
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), size);
    // The number must fill the whole value: "12x" parses as 12 but stops early, and is refused.
    if (ec != std::errc() || ptr != cl->data() + cl->size()) return std::nullopt;
    auto body = stream.read_exact(size);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

std::string build_reply(const Reply& reply) {
  if (reply.raw) return *reply.raw;
  const std::string body = encode_body(reply.encoding, reply.body);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
  bool has_length = false;
  bool has_encoding = false;
  // Listed headers go out as they are, so a Content-Length given here is sent even if it differs
  // from the body's size.
  for (const auto& h : reply.headers) {
    has_length = has_length || ieq(h.name, "Content-Length");
    has_encoding = has_encoding || ieq(h.name, "Content-Encoding");
    out += h.name + ": " + h.value + "\r\n";
  }
  if (!has_encoding && reply.encoding != ContentEncoding::Identity) {
    out += "Content-Encoding: " + std::string(content_encoding_token(reply.encoding)) + "\r\n";
  }
  // Counts the body after encoding, which is what travels. A 101 has no body: what follows its
  // blank line already belongs to the new protocol.
  if (!has_length && reply.status != 101) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace orvane::testkit::kit
