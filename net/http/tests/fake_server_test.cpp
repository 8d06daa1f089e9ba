// The kit's HTTP server is what every header-order test relies on, so it is checked here against raw
// bytes written by hand, with no HTTP client in between.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testkit/kit/http_server.hpp"

namespace orvane::testkit::kit {
namespace {

// Sends all the bytes in one go, half-closes the socket and collects whatever comes back. The
// receive loop ends only when the server closes its side or recv fails, so the half-close matters:
// it tells the server that no further request will follow on this connection.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(FakeHttpServer, RecordsRequestsAsTheyCameOverTheWire) {
  HttpServer server([](const RecordedRequest& req) {
    return Reply::text(201, "got " + req.body).set_cookie("A=1; Path=/").set_cookie("B=2");
  });
  const std::string first =
      "POST /api/x?q=%20 HTTP/1.1\r\nHost: h\r\nx-lower:  spaced value \r\nEmpty:\r\nCookie: SID=abc; CSRF=; flag\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // Sent directly behind the first request, so the chunked body has to end exactly at its zero
  // chunk or this request line would be misread.
  const std::string second = "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi";
  const std::string answer = exchange(server.port(), first + second);

  // Fatal on failure, since reqs[0] and reqs[1] are indexed below.
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/x?q=%20");
  EXPECT_EQ(reqs[0].head, first.substr(0, first.find("\r\n\r\n") + 4));
  // Order and letter case stay as sent; only the blanks around a value are trimmed.
  const std::vector<Header> headers = {{"Host", "h"},
                                       {"x-lower", "spaced value"},
                                       {"Empty", ""},
                                       {"Cookie", "SID=abc; CSRF=; flag"},
                                       {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(reqs[0].headers, headers);
  EXPECT_EQ(reqs[0].header("X-LOWER"), "spaced value");
  EXPECT_EQ(reqs[0].body, "abcde");
  // "CSRF=" and the bare "flag" both come out with an empty value.
  const std::vector<std::pair<std::string, std::string>> cookies = {{"SID", "abc"}, {"CSRF", ""}, {"flag", ""}};
  EXPECT_EQ(reqs[0].cookies, cookies);
  EXPECT_EQ(reqs[1].body, "hi");  // the same connection, kept alive

  // Only the first reply's head is compared. Content-Length is 9: "got " is 4 bytes and the
  // decoded body "abcde" 5.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
            "HTTP/1.1 201 Created\r\nSet-Cookie: A=1; Path=/\r\nSet-Cookie: B=2\r\nContent-Length: 9\r\n\r\n");
}

}  // namespace
}  // namespace orvane::testkit::kit
