// Who may do what, case by case: the Host check, the origin rule of the narration stream and
// the write rule. http_test shows the server applying them to every kind of request.
#include "quillfen/web/access.hpp"

#include <gtest/gtest.h>

namespace quillfen::http {
namespace {

using namespace std::string_literals;

Address at(std::string_view host, std::uint16_t port = 9000) { return *parse_address(host, port); }

// A request with these headers that reached `local`.
Request with_headers(std::vector<Field> headers, Address local = at("127.0.0.1")) {
  Request r;
  r.headers = std::move(headers);
  r.local = local;
  return r;
}

TEST(HostRule, LoopbackNamesWithAnyPortAndTheServingAddressWithItsOwn) {
  struct Case {
    std::string served;  // the address the client reached, at port 9000
    std::optional<std::string> host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9000", true},
      {"127.0.0.1", "localhost:9000", true},
      {"127.0.0.1", "LocalHost:9000", true},
      {"127.0.0.1", "[::1]:9000", true},
      {"127.0.0.1", "[0:0:0:0:0:0:0:1]:9000", true},
      // A loopback name or address with another port or none: through a tunnel.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "localhost:1", true},
      {"127.0.0.1", "localhost:9001", true},
      {"127.0.0.1", "127.0.0.1:9001", true},
      {"127.0.0.1", "[::1]:9001", true},
      {"127.0.0.1", "[::1]", true},
      {"127.0.0.1", "localhost:65536", false},
      {"127.0.0.1", "localhost:-1", false},
      {"127.0.0.1", "localhost:+9000", false},
      {"127.0.0.1", "evil.example:9000", false},
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "localhost.evil.example:9000", false},
      {"127.0.0.1", "127.0.0.2:9000", false},
      {"127.0.0.1", "[::2]:9000", false},
      {"127.0.0.1", "[::1:9000", false},
      {"127.0.0.1", "[::1]9000", false},
      {"127.0.0.1", "localhost:", false},
      {"127.0.0.1", "localhost:9000:1", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", std::nullopt, false},
      // The address reached counts by its port: the one --host names, or on a wildcard listener
      // the interface the client came in on (127.0.0.2 stands in for a network address).
      {"127.0.0.2", "127.0.0.2:9000", true},
      {"127.0.0.2", "127.0.0.2:9001", false},
      {"127.0.0.2", "localhost:9001", true},
      {"127.0.0.2", "127.0.0.3:9000", false},
      {"[::1]", "[::1]:9000", true},
      {"[::1]", "127.0.0.1:1234", true},
      {"[fd00::7]", "[fd00::7]:9000", true},
      {"[fd00::7]", "[fd00::7]:80", false},
      {"192.0.2.1", "192.0.2.1:9000", true},
      {"192.0.2.1", "192.0.2.1", false},
      {"0.0.0.0", "localhost", true},
      {"0.0.0.0", "192.0.2.1:9000", false},
      // Only what the whole text says counts: nothing after a NUL or another byte that is no
      // visible ASCII is overlooked.
      {"127.0.0.1", "127.0.0.1\0.evil.example"s, false},
      {"127.0.0.1", "[::1\0.evil]:9000"s, false},
      {"127.0.0.1", "localhost\0"s, false},
      {"127.0.0.1", "127.0.0.1 :9000", false},
      {"127.0.0.1", "127.0.0.1\t", false},
      {"127.0.0.1", "localhost\xc3\xa9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_allowed(c.host, at(c.served)), c.allowed)
        << c.served << " " << c.host.value_or("(none)");
}

// Host and Origin read a host alike: what one refuses as no host, the other refuses too.
TEST(HostRule, HostAndOriginReadAHostAlike) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1:8787", true},
      {"[::1]:3000", true},
      {"127.0.0.1:09000", true},
      {"127.0.0.1:junk", false},
      {"127.0.0.1:80junk", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:-1", false},
      {"[::1]:", false},
      {"127.0.0.1:80@evil.example", false},
      {"localhost@evil.example", false},
      {"user@localhost", false},
      {"[::1].evil.example", false},
      {"[::1]evil.example:80", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[::1", false},
      {"local host", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.host, at("127.0.0.1")), c.allowed) << "Host: " << c.host;
    EXPECT_EQ(origin_allowed("http://" + c.host, at("127.0.0.1")), c.allowed) << "Origin: http://" << c.host;
  }
}

TEST(HostRule, OneHostAndOneOriginHeaderOnly) {
  struct Case {
    std::vector<Field> headers;
    unsigned status;   // 0: passes
    std::string says;  // the refusal's error
  };
  const std::string two_hosts = "A request names its host once.", two_origins = "A request names its origin once.",
                    foreign = "This engine does not answer to that address.";
  const Case cases[] = {
      {{{"Host", "127.0.0.1:9000"}}, 0, ""},
      {{{"host", "localhost"}, {"Accept", "*/*"}}, 0, ""},
      {{{"Host", "localhost"}, {"Origin", "http://evil.example"}}, 0, ""},  // the write rule judges it
      {{{"Host", "evil.example"}}, 403, foreign},
      {{}, 403, foreign},
      // Judged by the first, a second Host or Origin could carry a request past the rules; the
      // request is refused whatever the two say.
      {{{"Host", "127.0.0.1:9000"}, {"Host", "evil.example"}}, 400, two_hosts},
      {{{"Host", "127.0.0.1:9000"}, {"HOST", "127.0.0.1:9000"}}, 400, two_hosts},
      {{{"Host", "evil.example"}, {"Host", "127.0.0.1:9000"}}, 400, two_hosts},
      {{{"Host", "localhost"}, {"Origin", "http://localhost"}, {"Origin", "http://evil.example"}}, 400, two_origins},
      {{{"Host", "localhost"}, {"origin", "http://localhost"}, {"ORIGIN", "http://localhost"}}, 400, two_origins},
      {{{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"Origin", "http://localhost"}}, 400,
       two_origins},
  };
  for (const auto& c : cases) {
    auto refusal = host_refusal(with_headers(c.headers));
    std::string what;
    for (const auto& f : c.headers) what += f.name + ": " + f.value + "; ";
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << what;
      continue;
    }
    ASSERT_TRUE(refusal) << what;
    EXPECT_EQ(refusal->status, c.status) << what;
    EXPECT_EQ(refusal->body, R"({"error":")" + c.says + R"("})") << what;
  }
}

TEST(OriginRule, LocalOriginsTheAppTheAddressReachedAndNoOrigin) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
    Address own = at("127.0.0.1");  // the address the request reached
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1:8787", true},
      {"http://[::1]", true},
      {"http://[::1]:3000", true},
      {"app://quillfen", true},
      {"http://localhost.evil.example", false},
      {"http://LOCALHOST", false},
      {"HTTP://localhost", false},
      {"ws://localhost", false},
      {"file://localhost", false},
      {"null", false},
      {"http://localhost/", false},
      {"http://127.0.0.2", false},
      {"http://evil.example:8787", false},
      {"app://quillfen/", false},
      {"app://quillfenx", false},
      {"http://[::1", false},
      {"", false},
      {"http://localhost\xc3\xa9", false},  // not visible ASCII: refused, not taken as absent
      {"http://local host", false},
      // The engine's own page where it listens beyond loopback: the address reached, by its port.
      {"http://127.0.0.2:9000", true, at("127.0.0.2")},
      {"https://127.0.0.2:9000", true, at("127.0.0.2")},
      {"http://127.0.0.2:9001", false, at("127.0.0.2")},
      {"http://127.0.0.2", false, at("127.0.0.2")},
      {"http://127.0.0.3:9000", false, at("127.0.0.2")},
      {"http://127.0.0.2:9000/", false, at("127.0.0.2")},
      {"http://127.0.0.2:9000:1", false, at("127.0.0.2")},
      {"http://127.0.0.2:09000", true, at("127.0.0.2")},
      {"http://localhost:5173", true, at("127.0.0.2")},  // loopback names stay this machine
      {"http://192.0.2.2:8787", true, at("192.0.2.2", 8787)},
      {"http://192.0.2.2", true, at("192.0.2.2", 80)},
      {"https://192.0.2.2", true, at("192.0.2.2", 443)},
      {"http://192.0.2.2", false, at("192.0.2.2", 443)},
      {"http://[fd00::7]:9000", true, at("[fd00::7]")},
      {"http://[fd00:0::7]:9000", true, at("[fd00::7]")},
      {"http://[fd00::8]:9000", false, at("[fd00::7]")},
      {"http://evil.example:9000", false, at("192.0.2.2")},
      {"http://192.0.2.2.evil.example:9000", false, at("192.0.2.2")},
  };
  for (const auto& c : cases) {
    std::vector<Field> headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    EXPECT_EQ(request_origin_allowed(with_headers(headers, c.own)), c.allowed)
        << c.origin.value_or("(no origin)") << " reaching " << c.own.text();
  }
  // Two Origin headers are refused, whichever comes first.
  EXPECT_FALSE(request_origin_allowed(with_headers({{"origin", "http://evil.example"}, {"Origin", "http://localhost"}})));
  EXPECT_FALSE(request_origin_allowed(with_headers({{"origin", "http://localhost"}, {"Origin", "http://evil.example"}})));
}

TEST(WriteRule, AnOriginIsDecisiveWithoutOneTheBrowsersSite) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> site;  // Sec-Fetch-Site
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},  // a client that is no browser
      {"http://localhost:5173", std::nullopt, true},
      {"http://127.0.0.1", std::nullopt, true},
      {"https://[::1]:8787", std::nullopt, true},
      {"http://localhost:9000", std::nullopt, true},  // through a tunnel
      {"http://127.0.0.1:1", std::nullopt, true},
      {"http://[::1]", std::nullopt, true},
      {"app://quillfen", std::nullopt, true},
      {"http://127.0.0.2:9000", std::nullopt, false},
      {"http://evil.example:9000", std::nullopt, false},
      {"http://evil.example", std::nullopt, false},
      {"http://localhost.evil.example", std::nullopt, false},
      {"http://127.0.0.1:9000", std::nullopt, true},
      {"null", std::nullopt, false},
      {"http://localhost\xff", std::nullopt, false},
      // Without an Origin (an image or a link elsewhere), the browser's word on the site counts.
      {std::nullopt, "cross-site", false},
      {std::nullopt, "same-site", false},
      {std::nullopt, "Cross-Site", false},
      {std::nullopt, "same-origin", true},
      {std::nullopt, "none", true},
      {"http://localhost:5173", "cross-site", true},  // an Origin is decisive
      {"app://quillfen", "cross-site", true},
      {"http://evil.example", "same-origin", false},
  };
  for (const auto& c : cases) {
    std::vector<Field> headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    if (c.site) headers.push_back({"Sec-Fetch-Site", *c.site});
    EXPECT_EQ(write_allowed(with_headers(headers)), c.allowed)
        << c.origin.value_or("(no origin)") << " " << c.site.value_or("(no site)");
  }
  // The engine's own page beyond loopback may change things where it is served, and only there.
  const Address own = at("192.0.2.2", 8787);
  EXPECT_TRUE(write_allowed(with_headers({{"Origin", "http://192.0.2.2:8787"}}, own)));
  EXPECT_FALSE(write_allowed(with_headers({{"Origin", "http://192.0.2.2:8788"}}, own)));
  EXPECT_FALSE(write_allowed(with_headers({{"Origin", "http://192.0.2.2:8787"}})));
}

}  // namespace
}  // namespace quillfen::http
