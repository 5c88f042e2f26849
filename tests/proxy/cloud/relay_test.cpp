// The HTTP and open-API relay: URLs, methods, headers, body encoding, result codes and log
// lines, against in-process recording servers standing in for the local API.

#include "proxy/cloud/relay.h"

#include <gtest/gtest.h>

#include "lib/protocol/msg/msg.h"
#include "tests/proxy/cloud/fakes.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/loopback.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using namespace std::chrono_literals;
using testutil::HttpAction;
using testutil::HttpRecord;
using testutil::HttpServer;

// Drives the HTTP and open-API relay handlers directly and checks both ends: what the servers
// received, and the code, id and body given to the reply callback. Most tests go through
// RelayTest, whose Run blocks until the callback has fired, so the server's last record is then
// the request just made. Tests of concurrent requests use manyRelays, which sends without waiting.
// The last test instead goes through a running service and a fake messaging client. Log lines pile
// up over a test, so an expected count includes the lines of its earlier steps.
constexpr const char* kToken = "secret-token-0123456789";

struct Answer {
  // Starts at a value the tests don't expect from a relay, since 0 means success: when no answer
  // comes, Run returns this default and a check for code 0 still fails.
  uint8_t code = 255;
  uint32_t id = 0;
  std::string body;
};

// Members are destroyed in reverse order, so the pool goes before the two servers it connects to,
// and the recorder goes last.
class RelayTest : public ::testing::Test {
 protected:
  Recorder rec;
  LogCapture logs{log::Level::Debug};
  HttpServer api;
  HttpServer open;
  mqlib::utils::HttpPool pool{httpClientPoolSettings()};

  // Both system and ordinary HTTP requests reach the same server, told apart by the target:
  // "/sys/x" against "/api2/x", where the relay adds "/api2" itself. The pool is passed as a plain
  // pointer and has to outlive the handlers built from this configuration.
  relayConfig Config() {
    relayConfig c;
    c.apiBase = api.Base();
    c.systemBase = api.Base() + "/sys";
    c.openAPIBase = open.Base();
    c.pool = &pool;
    return c;
  }

  // Runs `handler` on `body` (no cloud service: the open-API peer is 1) and waits for
  // its answer.
  Answer Run(const mqMsgEntry& entry, const std::string& body) {
    // Only a reference: the entry is a temporary made in HTTP() or OpenAPI(), and it lives until
    // the call to Run has returned.
    const mqMsgHandler& handler = entry.handler;
    auto req = std::make_shared<mqMsgRequest>();
    req->body = body;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> got;
    // The reply may come on another thread or on this one before handler() returns. For that
    // reason mu is not held around this call; a reply on the calling thread would otherwise block
    // on it.
    handler(req, [&](mqMsgReply r) {
      Answer a{r.code, r.id, {}};
      EXPECT_TRUE(r.body);
      if (r.body) {
        EXPECT_FALSE(r.body->PackMessage(a.body));
      }
      std::lock_guard<std::mutex> lock(mu);
      got = std::move(a);
      // Notified with mu still held, so Run cannot wake, return and destroy the condition variable
      // while this call is using it.
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before the first wait, so an answer that came before this line is
    // not missed.
    EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return got.has_value(); })) << "no answer";
    return got.value_or(Answer{});
  }
  Answer HTTP(const std::string& body) { return Run(newHTTPRequestHandler(Config()), body); }
  Answer OpenAPI(const std::string& body) { return Run(newOpenAPIRequestHandler(Config()), body); }

  // No line shows the token in clear.
  void ExpectTokenMasked() {
    // Looks only at lines captured so far, so tests call it last. A masked token appears as
    // "sec***", which does not contain the full text searched for.
    for (const auto& l : logs.Messages()) {
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    }
  }
};

// Builds the message by joining raw JSON text, which lets a test pass duplicate members or escapes
// unchanged. For example, the member "path":"/x" gives
// {"token":"secret-token-0123456789","path":"/x"}; with no members the comma is left out too.
std::string Msg(const std::string& members) {
  return std::string(R"({"token":")") + kToken + "\"" + (members.empty() ? "" : ",") + members +
         "}";
}

// Many relays at once: relay number i asks for "/x" with data i, and the answers are kept
// as they arrive (from any thread), each with its relay's number as id.
struct manyRelays {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> got;

  // Returns without waiting for the answer. The callback holds a pointer to this object, so the
  // object must stay alive until its answers are in.
  void Send(const mqMsgHandler& handler, size_t i) {
    auto req = std::make_shared<mqMsgRequest>();
    req->id = mqlib::msg::IDHTTPRequest;
    req->body = Msg(R"("path":"/x","data":)" + std::to_string(i));
    handler(req, [this, i](mqMsgReply r) {
      // The relay's number replaces the reply's own id, which is the same for each HTTP answer and
      // could not show which request it belongs to.
      Answer a{r.code, static_cast<uint32_t>(i), {}};
      r.body->PackMessage(a.body);
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(std::move(a));
      cv.notify_all();
    });
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // An equality, so a surplus answer that is already there makes the wait fail instead of
    // passing unnoticed.
    return cv.wait_for(lock, kWait, [&] { return got.size() == n; });
  }
};

// ---- URLs ----

TEST(RelayURL, HTTPRelay) {
  // Left at its defaults, so the expected URLs below also pin the default hosts, ports and the
  // "/api2" prefix.
  relayConfig product;
  // Three choices show in the expected URLs. A missing leading slash is added, so an empty path
  // becomes "/". The token is joined with "&" if the path already has a query and with "?" if not.
  // Any non-empty system selects the https base, whatever its text.
  const struct {
    const char* path;
    const char* token;
    const char* system;
    const char* want;
  } cases[] = {
      {"/status", "t", "", "http://127.0.0.1:18089/api2/status?access_token=t"},
      {"status", "t", "", "http://127.0.0.1:18089/api2/status?access_token=t"},
      {"/list?page=2", "t", "", "http://127.0.0.1:18089/api2/list?page=2&access_token=t"},
      {"", "t", "", "http://127.0.0.1:18089/api2/?access_token=t"},
      {"/x", "t", "anything", "https://127.0.0.1/x?access_token=t"},
      {"x", "t", "s", "https://127.0.0.1/x?access_token=t"},
      {"/status", "", "", "http://127.0.0.1:18089/api2/status?access_token="},
      // The path as given, the token %-encoded.
      {"/a b", "t t", "", "http://127.0.0.1:18089/api2/a b?access_token=t%20t"},
      {"/x", "a&peer=2#f", "", "http://127.0.0.1:18089/api2/x?access_token=a%26peer%3D2%23f"},
      {"/x", "Az09-._~+/=", "", "http://127.0.0.1:18089/api2/x?access_token=Az09-._~%2B%2F%3D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpRequestUrl(product, c.path, c.token, c.system), c.want) << c.path;
  }
}

TEST(RelayURL, OpenAPIWithoutOwningClientIsGroupPeer) {
  EXPECT_EQ(getUrl(mqlib::ws_msg::PeerGroup, "/items/list", "t"),
            "http://127.0.0.1:18090/items/list?access_token=t&peer=1");
  EXPECT_EQ(getUrl(mqlib::ws_msg::PeerGroup, "items/list?a=1", "t"),
            "http://127.0.0.1:18090/items/list?a=1&access_token=t&peer=1");
  EXPECT_EQ(getUrl(mqlib::ws_msg::PeerGroup, "", ""),
            "http://127.0.0.1:18090/?access_token=&peer=1");
  // The "&", "=" and "#" of the token are encoded, so the text "peer=2" stays inside the token's
  // value and the only peer parameter is the one the relay appends.
  EXPECT_EQ(getUrl(mqlib::ws_msg::PeerGroup, "/x", "t&peer=2#"),
            "http://127.0.0.1:18090/x?access_token=t%26peer%3D2%23&peer=1");
}

// ---- what the local server receives ----

TEST_F(RelayTest, DataIsReencodedAsTheBody) {
  const struct {
    const char* data;  // the "data" member, or null for none
    const char* want;
  } cases[] = {
      {nullptr, "null"},
      {"null", "null"},
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"9007199254740993", "9007199254740992"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-0", "-0"},
      {R"("x\u2028y\n\u0001&>\"\\")", R"("x\u2028y\n\u0001\u0026\u003e\"\\")"},
      {R"( { "z" : [ {"b":2,"a":1}, true, false, null, 1.50 ] } )",
       R"({"z":[{"a":1,"b":2},true,false,null,1.5]})"},
  };
  for (const auto& c : cases) {
    std::string members = R"("path":"/x")";
    // A null pointer leaves the member out altogether, unlike the text "null"; the HTTP relay
    // sends the body null for both.
    if (c.data) members += std::string(R"(,"data":)") + c.data;
    SCOPED_TRACE(members);
    auto a = HTTP(Msg(members));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.id, mqlib::msg::IDHTTPResponse);
    EXPECT_EQ(api.Records().back().body, c.want);
  }
  // The open API sends an empty object for absent or null data.
  for (const char* members : {R"("path":"/x")", R"("path":"/x","data":null)"}) {
    auto a = OpenAPI(Msg(members));
    EXPECT_EQ(a.code, 0) << members;
    EXPECT_EQ(a.id, mqlib::msg::IDOpenAPIResponse);
    EXPECT_EQ(open.Records().back().body, "{}");
  }
  ExpectTokenMasked();
}

TEST_F(RelayTest, TargetsMethodsAndHeaders) {
  auto a = HTTP(
      Msg(R"("path":"list?page=2","headers":{"content-type":"text/plain","X-REQUEST-ID":"7"})"));
  ASSERT_EQ(a.code, 0);
  auto r = api.Records().back();
  EXPECT_EQ(r.method, "POST");  // empty method
  EXPECT_EQ(r.target, std::string("/api2/list?page=2&access_token=") + kToken);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("X-Request-Id"), "7");
  std::vector<std::string> names;
  // Collects the names as received, so that the exact comparison below proves the capitals were
  // changed on the way out, whatever case rules the lookup by name follows.
  for (auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Request-Id"), names.end());

  // Not upper-cased; a non-empty system goes to the system endpoint.
  a = HTTP(Msg(R"("method":"get","path":"/x","system":"cms","METHOD":"ignored-when-exact")"));
  ASSERT_EQ(a.code, 0);
  r = api.Records().back();
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, std::string("/sys/x?access_token=") + kToken);

  // Member names in any case; two headers differing only in case end as one.
  a = HTTP(Msg(R"("Method":"PUT","PATH":"/y","Headers":{"x-a":"1","X-A":"2"},"unknown":[1])"));
  ASSERT_EQ(a.code, 0);
  r = api.Records().back();
  EXPECT_EQ(r.method, "PUT");
  size_t xa = 0;
  for (auto& [k, v] : r.headers) xa += k == "X-A" ? 1 : 0;
  EXPECT_EQ(xa, 1u);
  // Either value may win; the rule is only that a single X-A header is sent.
  EXPECT_TRUE(r.Header("X-A") == "1" || r.Header("X-A") == "2");
  EXPECT_FALSE(r.HasHeader("Content-Type")) << "no content type unless the cloud sends one";

  // Open API: the peer after the token; headers as above.
  a = OpenAPI(Msg(R"("method":"DELETE","path":"items/list","headers":{"accept":"x/y"})"));
  ASSERT_EQ(a.code, 0);
  r = open.Records().back();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, std::string("/items/list?access_token=") + kToken + "&peer=1");
  EXPECT_EQ(r.Header("Accept"), "x/y");
  ExpectTokenMasked();
}

// ---- what a peer's path and token may not do ----

TEST_F(RelayTest, PathsThatLeaveThePrefixOrSpeakForAnotherPeerAreRefusedWithCode2) {
  const struct {
    const char* path;
    bool http, open;  // refused by the HTTP relay, by the open-API relay
    const char* why;
  } cases[] = {
      {"/../admin", true, true, "dot segment in path"},
      {"/a/%2e%2e/admin", true, true, "dot segment in path"},
      {"/a/%2E%2e", true, true, "dot segment in path"},
      {"/a/.%2e/b?x=1", true, true, "dot segment in path"},
      {"/a%2f..%2fadmin", true, true, "dot segment in path"},
      {"/a/..\\\\admin", true, true, "dot segment in path"},
      {"/a/./b", true, true, "dot segment in path"},
      {"..", true, true, "dot segment in path"},
      // A segment's parameters after ";" do not hide its dots from a server that drops them.
      {"/..;/admin", true, true, "dot segment in path"},
      {"/a/.;x=1/b", true, true, "dot segment in path"},
      {"/a/%2e%2e;/b", true, true, "dot segment in path"},
      {"/a/..%3b/b", true, true, "dot segment in path"},
      {"/a/..;", true, true, "dot segment in path"},
      {"/x#", true, true, "fragment in path"},
      {"/x?a=1#frag", true, true, "fragment in path"},
      {"/x?peer=2", false, true, "peer parameter in path"},
      {"/x?a=1;%70eer=2", false, true, "peer parameter in path"},
  };
  for (const auto& c : cases) {
    std::string members = std::string(R"("path":")") + c.path + "\"";
    const std::string line = std::string(", err:") + c.why;
    const size_t before = logs.CountContaining(line);
    auto h = HTTP(Msg(members));
    auto o = OpenAPI(Msg(members));
    EXPECT_EQ(h.code, c.http ? mqlib::msg::ReturnParamInvalid : mqlib::msg::ReturnSuccess)
        << c.path;
    EXPECT_EQ(o.code, c.open ? mqlib::msg::ReturnParamInvalid : mqlib::msg::ReturnSuccess)
        << c.path;
    EXPECT_EQ(logs.CountContaining(line) - before, (c.http ? 1u : 0u) + (c.open ? 1u : 0u))
        << c.path;
  }
  EXPECT_EQ(open.Count(), 0u);
  EXPECT_EQ(api.Count(), 2u);  // the two peer= paths, which the HTTP API may have
  EXPECT_EQ(api.Records().back().target,
            std::string("/api2/x?a=1;%70eer=2&access_token=") + kToken);
  ExpectTokenMasked();
}

TEST_F(RelayTest, PathsWithoutDotSegmentsGoOutExactlyAsGiven) {
  // A path's own access_token goes out as it is: its sender writes the token member too.
  for (const char* path :
       {"/a..b/...", "/.well-known/x", "/a/%2e%2ex", "/x?peer_id=2&b=../c", "/a//b/", "/x?a=%2e%2e",
        "/a/...;/b", "/a/;../b", "/a/x;..", "/x?a=1&access_token=own", "/x?access%5Ftoken=own"}) {
    std::string members = std::string(R"("path":")") + path + "\"";
    ASSERT_EQ(HTTP(Msg(members)).code, 0) << path;
    ASSERT_EQ(OpenAPI(Msg(members)).code, 0) << path;
    std::string sep = std::string(path).find('?') == std::string::npos ? "?" : "&";
    EXPECT_EQ(api.Records().back().target,
              std::string("/api2") + path + sep + "access_token=" + kToken);
    EXPECT_EQ(open.Records().back().target,
              std::string(path) + sep + "access_token=" + kToken + "&peer=1");
  }
}

TEST_F(RelayTest, TokenCannotAddParametersOrCutTheQuery) {
  const std::string token = "t&peer=2#x";
  // Written out by hand because Msg() would put in kToken, while this test needs a token that
  // itself contains query characters.
  const std::string members = R"("token":"t&peer=2#x","path":"/items")";
  ASSERT_EQ(HTTP("{" + members + "}").code, 0);
  ASSERT_EQ(OpenAPI("{" + members + "}").code, 0);
  EXPECT_EQ(api.Records().back().target, "/api2/items?access_token=t%26peer%3D2%23x");
  // One peer parameter, the relay's.
  EXPECT_EQ(open.Records().back().target, "/items?access_token=t%26peer%3D2%23x&peer=1");
}

TEST_F(RelayTest, RedirectsAreFollowedOnlyWithinTheLocalServersOrigin) {
  HttpServer other;  // a second listener the local server points at
  other.SetScript([](const HttpRecord&) { return HttpAction::Reply(200, "other's secret"); });
  const std::string apiPort = std::to_string(api.Port());
  api.SetScript([&](const HttpRecord& r) {
    if (r.target.rfind("/api2/to-other", 0) == 0)
      return HttpAction::Reply(307, "moved", {{"Location", other.Base() + "/steal"}});
    if (r.target.rfind("/api2/to-host", 0) == 0)
      return HttpAction::Reply(302, "", {{"Location", "http://localhost:" + apiPort + "/x"}});
    if (r.target.rfind("/api2/to-https", 0) == 0)
      return HttpAction::Reply(301, "s", {{"Location", "https://127.0.0.1:" + apiPort + "/x"}});
    if (r.target.rfind("/api2/to-ftp", 0) == 0)
      return HttpAction::Reply(302, "f", {{"Location", "ftp://127.0.0.1/x"}});
    if (r.target.rfind("/api2/same", 0) == 0)
      return HttpAction::Reply(308, "", {{"Location", "/api2/there?access_token=t2"}});
    return HttpAction::Reply(200, "at " + r.target + " " + r.body);
  });
  open.SetScript([&](const HttpRecord&) {
    return HttpAction::Reply(302, "open moved", {{"Location", other.Base() + "/steal"}});
  });
  const struct {
    const char* path;
    const char* body;
  } away[] = {{"/to-other", "moved"}, {"/to-host", ""}, {"/to-https", "s"}, {"/to-ftp", "f"}};
  for (const auto& c : away) {
    auto a = HTTP(Msg(std::string(R"("path":")") + c.path + R"(","data":1)"));
    EXPECT_EQ(a.code, 0) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  auto a = OpenAPI(Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.body, "open moved");
  EXPECT_EQ(other.Count(), 0u) << "nothing reaches another listener";
  EXPECT_EQ(api.Count(), std::size(away)) << "nor the same port under another name";
  EXPECT_EQ(logs.CountContaining("redirect to another origin not followed, status:"),
            std::size(away) + 1);
  EXPECT_EQ(logs.CountContaining(
                "redirect to another origin not followed, status:307, url:" + api.Base() +
                "/api2/to-other?access_token=***, location:" + other.Base() + "/steal"),
            1u);

  // Within the origin: followed as before (308 keeps the body).
  a = HTTP(Msg(R"("path":"/same","data":1)"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.body, "at /api2/there?access_token=t2 1");
  ExpectTokenMasked();
}

// ---- result codes and log lines ----

TEST_F(RelayTest, UndecodableMessagesAreCode2) {
  const char* bad[] = {
      "not json",
      R"({"token":"secret-token-0123456789","path":"/x","headers":{"x":1}})",
      R"({"token":"secret-token-0123456789","path":5})",
      R"({"token":"secret-token-0123456789","headers":[]})",
      "[1,2]",
  };
  for (const char* body : bad) {
    auto a = HTTP(body);
    EXPECT_EQ(a.code, mqlib::msg::ReturnParamInvalid) << body;
    EXPECT_EQ(a.body, "");
  }
  EXPECT_TRUE(logs.Lines().empty()) << "the HTTP relay logs nothing here";
  for (const char* body : bad) {
    auto a = OpenAPI(body);
    EXPECT_EQ(a.code, mqlib::msg::ReturnParamInvalid) << body;
  }
  EXPECT_EQ(logs.CountContaining("unpack open api msg:"), std::size(bad));
  EXPECT_EQ(
      logs.CountContaining(
          R"(unpack open api msg:{"token":"***","path":"/x","headers":{"x":1}} failed, err:)"),
      1u);
  EXPECT_EQ(api.Count() + open.Count(), 0u);
  ExpectTokenMasked();
}

TEST_F(RelayTest, RequestThatCannotBeBuiltIsCode1) {
  auto a = HTTP(Msg(R"("method":"GE T","path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnFailed);
  EXPECT_EQ(logs.Count("new http request failed, err:net/http: invalid method \"GE T\", url:" +
                           api.Base() + "/api2/x?access_token=***",
                       log::Level::Warning),
            1u);
  a = HTTP(Msg(R"("path":"/a\r\nInjected: 1")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnFailed);
  EXPECT_EQ(logs.Count("new http request failed, err:net/url: invalid control character in URL, "
                       "url:" +
                       api.Base() + "/api2/a\\x0d\\x0aInjected: 1?access_token=***"),
            1u);
  a = OpenAPI(Msg(R"("path":"/a%zz")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnFailed);
  EXPECT_EQ(logs.CountContaining("new http request failed, err:invalid URL escape \"%zz\", url:"),
            1u);
  EXPECT_EQ(api.Count() + open.Count(), 0u);
  ExpectTokenMasked();
}

TEST_F(RelayTest, HeaderThatWouldInjectIsRefusedAsAFailedExchange) {
  for (const char* headers : {R"({"x-a":"1\r\nX-Injected: yes"})", R"({"x-a":"1\u0000"})",
                              R"({"x-a\r\nX-Injected":"yes"})", R"({"x a":"1"})"}) {
    auto a = HTTP(Msg(std::string(R"("path":"/x","headers":)") + headers));
    EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed) << headers;
    EXPECT_EQ(a.body, "");
    a = OpenAPI(Msg(std::string(R"("path":"/x","headers":)") + headers));
    EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed) << headers;
  }
  EXPECT_EQ(api.Count() + open.Count(), 0u) << "nothing reaches the local server";
  EXPECT_EQ(api.Connections() + open.Connections(), 0);
  const std::string url = api.Base() + "/api2/x?access_token=***";
  EXPECT_EQ(logs.Count("http do request failed, err:Post \"" + url +
                           "\": net/http: invalid header field value for \"X-A\", url:" + url,
                       log::Level::Warning),
            2u);
  EXPECT_EQ(logs.Count("http do failed, err:Post \"" + open.Base() +
                           "/x?access_token=***&peer=1\": net/http: invalid header field "
                           "name \"x a\"",
                       log::Level::Error),
            1u);
  ExpectTokenMasked();
}

TEST_F(RelayTest, AnswersOfTheLocalServer) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
  api.SetScript([&](const HttpRecord& r) {
    if (r.target.rfind("/api2/500", 0) == 0) return HttpAction::Reply(500, "server error body");
    if (r.target.rfind("/api2/404", 0) == 0) return HttpAction::Reply(404, "");
    if (r.target.rfind("/api2/bin", 0) == 0) return HttpAction::Reply(200, binary);
    if (r.target.rfind("/api2/cut", 0) == 0) return HttpAction::Of(HttpAction::CutBody, "par");
    if (r.target.rfind("/api2/reset", 0) == 0) return HttpAction::Of(HttpAction::Reset);
    return HttpAction::Reply(200, "ok");
  });
  auto a = HTTP(Msg(R"("path":"/500")"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.body, "server error body");
  a = HTTP(Msg(R"("path":"/404")"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.body, "");
  a = HTTP(Msg(R"("path":"/bin")"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.body, binary);
  a = HTTP(Msg(R"("path":"/cut")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnFailed);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(logs.CountContaining("http do request read all failed, err:"), 1u);
  EXPECT_EQ(logs.CountContaining(", url:" + api.Base() + "/api2/cut?access_token=***"), 1u);
  a = HTTP(Msg(R"("path":"/reset")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed);

  open.SetScript([](const HttpRecord&) { return HttpAction::Of(HttpAction::CutBody, "par"); });
  a = OpenAPI(Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnFailed);
  EXPECT_EQ(logs.CountContaining("io read body failed, err:"), 1u);
  ExpectTokenMasked();
}

TEST_F(RelayTest, RefusingAndSilentServersAreCode5InTime) {
  uint16_t port = 0;
  // The descriptor stays open until both requests are done, which keeps the port from being given
  // to some other listener in the meantime.
  int fd = testutil::BindLoopback(port, -1);  // refuses connections
  ASSERT_GE(fd, 0);
  relayConfig refusing = Config();
  refusing.apiBase = "http://127.0.0.1:" + std::to_string(port);
  refusing.openAPIBase = refusing.apiBase;
  auto a = Run(newHTTPRequestHandler(refusing), Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed);
  a = Run(newOpenAPIRequestHandler(refusing), Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed);
  ::close(fd);
  EXPECT_EQ(logs.CountContaining("http do request failed, err:Post \"" + refusing.apiBase), 1u);
  EXPECT_EQ(logs.CountContaining("http do failed, err:Post \"" + refusing.apiBase), 1u);

  api.SetScript([](const HttpRecord&) { return HttpAction::Of(HttpAction::Hang); });
  open.SetScript([](const HttpRecord&) { return HttpAction::Of(HttpAction::Hang); });
  relayConfig shortWaits = Config();
  // Two different limits, so that a relay using the other one's limit can be noticed: an HTTP
  // request given up after 200ms would miss the lower bound of 290ms.
  shortWaits.httpTimeout = 300ms;
  shortWaits.openAPITimeout = 200ms;
  // Each waits for its own time-out (libcurl counts in whole milliseconds).
  auto start = std::chrono::steady_clock::now();
  a = Run(newHTTPRequestHandler(shortWaits), Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed);
  EXPECT_EQ(a.body, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  start = std::chrono::steady_clock::now();
  a = Run(newOpenAPIRequestHandler(shortWaits), Msg(R"("path":"/x")"));
  EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  // The lower bounds show that the relay really waited; this upper one shows that the configured
  // limit ended the wait and not some much longer one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ExpectTokenMasked();
}

TEST_F(RelayTest, ManyRelaysAtOnceGetTheirOwnAnswers) {
  constexpr size_t n = 100;
  api.SetScript([&](const HttpRecord& r) {
    // Relays handled one after another could not get past this point, as the first answer is held
    // back until all 100 requests have arrived.
    api.WaitCount(n);  // every relay is in flight before any is answered
    return HttpAction::Reply(200, "answer " + r.body);
  });
  auto handler = newHTTPRequestHandler(Config()).handler;
  manyRelays relays;
  for (size_t i = 0; i < n; ++i) relays.Send(handler, i);
  ASSERT_TRUE(relays.WaitFor(n));
  for (const auto& a : relays.got) {
    EXPECT_EQ(a.code, 0);
    // Relay 7 sends 7 as its data, so its answer must read "answer 7"; a mix-up between concurrent
    // exchanges would pair an id with another relay's body.
    EXPECT_EQ(a.body, "answer " + std::to_string(a.id));
  }
}

// Past the bound of relays in flight a request is answered 5 at once, with a warning; the
// relays under the bound are unaffected, and the places come back as they are answered.
TEST_F(RelayTest, RelaysPastTheBoundAreRefusedAtOnce) {
  constexpr size_t bound = 20, extra = 100;
  manyRelays relays;
  // The release flag shares the mutex and condition variable of the answers, so a single notify
  // wakes the held server scripts as well as anyone waiting for answers.
  auto& mu = relays.mu;
  auto& cv = relays.cv;
  auto& got = relays.got;
  bool release = false;
  api.SetScript([&](const HttpRecord& r) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kWait, [&] { return release; });
    return HttpAction::Reply(200, "answer " + r.body);
  });
  relayConfig cfg = Config();
  cfg.maxInFlight = bound;
  auto handler = newHTTPRequestHandler(cfg).handler;
  for (size_t i = 0; i < bound; ++i) relays.Send(handler, i);
  // Makes sure the first 20 are held at the server, and so occupy all places, before the surplus
  // is sent.
  ASSERT_TRUE(api.WaitCount(bound));
  for (size_t i = bound; i < bound + extra; ++i) relays.Send(handler, i);
  {
    // Refused at once, while the first ones are still held.
    std::lock_guard<std::mutex> lock(mu);
    // Checked without waiting: a refusal has to be delivered before Send returns, so all 100 are
    // there as soon as the loop ends.
    ASSERT_EQ(got.size(), extra);
    for (const auto& a : got) {
      EXPECT_EQ(a.code, mqlib::msg::ReturnHTTPReqFailed) << a.id;
      // The refused relays are numbers 20 to 119, which shows that none of the first 20 lost its
      // place to a later one.
      EXPECT_GE(a.id, bound);
    }
  }
  EXPECT_EQ(
      logs.Count("relays in flight reached the bound of 20, refuse msg:4", log::Level::Warning),
      extra);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(relays.WaitFor(bound + extra));
  // Answers are kept in order of arrival, so the first 100 entries are the refusals and the rest
  // belong to the relays that were held.
  for (size_t k = extra; k < got.size(); ++k) {
    EXPECT_EQ(got[k].code, 0) << got[k].id;
    EXPECT_EQ(got[k].body, "answer " + std::to_string(got[k].id));
  }
  // Read right after the last answer came in, so a relay has to give its place back before it
  // delivers its answer, not afterwards.
  EXPECT_EQ(relaysInFlight(), 0u);
  EXPECT_EQ(HTTP(Msg(R"("path":"/x","data":1)")).code, 0);  // the places came back
}

// The size of a reply's PUBLISH, counted by hand: fixed header 1 + remaining length, then
// topic length 2 + topic, packet identifier 2, properties length 1 + Message Expiry 5, the
// response head as hex 8, the body.
TEST(RelayReply, PacketSizeIsWhatThePublishCarries) {
  EXPECT_EQ(replyPacketSize(11, 0), 1u + 1 + (2 + 11 + 2 + 1 + 5 + 8));
  EXPECT_EQ(replyPacketSize(11, 98), 1u + 1 + 127);   // remaining length 127: one byte
  EXPECT_EQ(replyPacketSize(11, 99), 1u + 2 + 128);   // 128: two bytes
  EXPECT_EQ(replyPacketSize(11, 968), 1u + 2 + 997);  // 1,000 in all
  for (size_t max : {50u, 129u, 130u, 131u, 1000u, 16386u, 16387u, 2097155u, 16u << 20}) {
    const size_t room = replyRoom(max, 11);
    EXPECT_LE(replyPacketSize(11, room), max) << max;
    EXPECT_GT(replyPacketSize(11, room + 1), max) << max;
  }
  EXPECT_EQ(replyRoom(20, 11), 0u);  // not even an empty reply fits
}

// A response body is read up to what its reply can carry: the broker's Maximum Packet Size
// less the reply's topic, properties and head, or what the box holds (16 MiB) when the
// broker names no maximum. A body one byte longer is answered 1 and nothing is published
// that the broker would refuse.
TEST_F(RelayTest, ResponseBodyIsLimitedToWhatTheReplyCanCarry) {
  Script script{rec};
  auto named = std::make_shared<FakeMQClient>(rec, script, 1, 0);
  named->maxPacket = 1000;
  auto unnamed = std::make_shared<FakeMQClient>(rec, script, 2, 0);
  // Reply topic "s/r/cloud/" + "5": 11 bytes, 1,000 - 32 = 968 (see the packet size above);
  // without a named maximum 16 MiB - (1 + 4 + 29). The open API's reply (17) has a topic
  // one byte longer, and one byte less room.
  const struct {
    const char* name;
    std::shared_ptr<FakeMQClient> mq;
    size_t fits;
    int more;  // bytes beyond what fits
  } cases[] = {
      {"fits exactly", named, 968, 0},
      {"one byte more", named, 968, 1},
      {"the packet size itself", named, 968, 1000 - 968},
      {"no maximum named: fits exactly", unnamed, (16u << 20) - 34, 0},
      {"no maximum named: one byte more", unnamed, (16u << 20) - 34, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool openAPI : {false, true}) {
      const size_t size = tc.fits - (openAPI ? 1 : 0) + tc.more;
      api.SetScript(
          [size](const HttpRecord&) { return HttpAction::Reply(200, std::string(size, 'b')); });
      auto req = std::make_shared<mqMsgRequest>();
      req->mqClient = tc.mq;
      req->peer = mq::PeerInfo{"s/r/cloud/", 9};
      req->body = Msg(R"("path":"/big")");
      relayConfig cfg = Config();
      cfg.openAPIBase = api.Base();
      std::mutex mu;
      std::condition_variable cv;
      std::optional<uint8_t> code;
      size_t bodySize = 0;
      auto entry = openAPI ? newOpenAPIRequestHandler(cfg) : newHTTPRequestHandler(cfg);
      entry.handler(req, [&](mqMsgReply r) {
        std::string b;
        r.body->PackMessage(b);
        std::lock_guard<std::mutex> lock(mu);
        code = r.code;
        bodySize = b.size();
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return code.has_value(); }));
      EXPECT_EQ(*code, tc.more ? mqlib::msg::ReturnFailed : mqlib::msg::ReturnSuccess) << openAPI;
      EXPECT_EQ(bodySize, tc.more ? 0 : size) << openAPI;
    }
  }
  EXPECT_EQ(logs.CountContaining("response body exceeds 968 bytes"), 2u);
  EXPECT_EQ(logs.CountContaining("response body exceeds 967 bytes"), 2u);
}

// Each peer has its own share of the relays in flight: the group server holding every place
// of its share on a slow endpoint does not make the cloud's relays be refused.
TEST_F(RelayTest, EachPeerHasItsOwnShareOfTheRelaysInFlight) {
  constexpr size_t bound = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  api.SetScript([&](const HttpRecord& r) {
    if (r.target.rfind("/api2/slow", 0) == 0) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, kWait, [&] { return release; });
    }
    return HttpAction::Reply(200, "ok");
  });
  relayConfig cfg = Config();
  cfg.maxInFlight = bound;
  auto handler = newHTTPRequestHandler(cfg).handler;
  std::vector<uint8_t> codes;
  auto send = [&](mqlib::ws_msg::PeerType peer, const std::string& path, std::string data = "1") {
    auto req = std::make_shared<mqMsgRequest>();
    req->id = mqlib::msg::IDHTTPRequest;
    req->peerType = peer;
    req->body = Msg(R"("path":")" + path + R"(","data":)" + data);
    handler(req, [&](mqMsgReply r) {
      std::lock_guard<std::mutex> lock(mu);
      codes.push_back(r.code);
      cv.notify_all();
    });
  };
  for (size_t i = 0; i < bound; ++i) send(mqlib::ws_msg::PeerGroup, "/slow");
  ASSERT_TRUE(api.WaitCount(bound));
  EXPECT_EQ(relaysInFlight(mqlib::ws_msg::PeerGroup), bound);
  // The group's next one is refused; the cloud's are answered.
  send(mqlib::ws_msg::PeerGroup, "/slow");
  for (int i = 0; i < 3; ++i) send(mqlib::ws_msg::PeerCloud, "/fast");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return codes.size() == 4; }));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), mqlib::msg::ReturnHTTPReqFailed), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), mqlib::msg::ReturnSuccess), 3);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return codes.size() == bound + 4; }));
  }
  EXPECT_EQ(
      logs.Count("relays in flight reached the bound of 8, refuse msg:4", log::Level::Warning), 1u);
  EXPECT_EQ(relaysInFlight(), 0u);

  // Bytes count as well: a request larger than the peer's byte share is refused, and the
  // other peer's share is untouched.
  cfg.maxInFlightBytes = 4096;
  auto small = newHTTPRequestHandler(cfg).handler;
  handler = small;
  codes.clear();
  send(mqlib::ws_msg::PeerGroup, "/fast", "\"" + std::string(5000, 'x') + "\"");
  send(mqlib::ws_msg::PeerCloud, "/fast");
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return codes.size() == 2; }));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), mqlib::msg::ReturnHTTPReqFailed), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), mqlib::msg::ReturnSuccess), 1);
  EXPECT_EQ(logs.CountContaining("relay bytes in flight reached the bound of 4096, refuse msg:4"),
            1u);
}

// ---- through the dispatcher ----

TEST_F(CloudTest, RelaysAnswerThroughTheDispatcherWithThePeerOfTheirConnection) {
  HttpServer api([](const HttpRecord& r) { return HttpAction::Reply(500, "from " + r.target); });
  mqlib::utils::HttpPool pool;
  relayConfig cfg;
  cfg.apiBase = api.Base();
  cfg.openAPIBase = api.Base();
  cfg.pool = &pool;
  handlers.insert_or_assign(mqlib::msg::IDHTTPRequest, newHTTPRequestHandler(cfg));
  handlers.insert_or_assign(mqlib::msg::IDOpenAPIRequest, newOpenAPIRequestHandler(cfg));
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  mq::PeerInfo peer{"s/r/cloud1/", 77};
  linked.mq->Deliver("s", 16, R"({"token":"tk","path":"/items/list"})", peer);
  linked.mq->Deliver("s", 4, R"({"token":"tk","path":"status"})", peer);
  ASSERT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() >= 2; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  std::map<uint32_t, FakeMQClient::Response> byID;
  for (auto& r : linked.mq->responses) byID[r.id] = r;
  ASSERT_EQ(byID.count(17), 1u);
  EXPECT_EQ(byID[17].code, 0);
  EXPECT_EQ(byID[17].body, "from /items/list?access_token=tk&peer=2");
  EXPECT_EQ(byID[17].peer->GetPeerID(), "s/r/cloud1/77");
  ASSERT_EQ(byID.count(5), 1u);
  EXPECT_EQ(byID[5].code, 0);
  EXPECT_EQ(byID[5].body, "from /api2/status?access_token=tk");
}

// At debug level the dispatcher logs every request: a relayed call's credentials (headers
// and password-like members of its body, also inside a body carried as a JSON string) are
// masked there.
TEST_F(CloudTest, RelayedCredentialsAreMaskedAtDebugLevel) {
  HttpServer api([](const HttpRecord&) { return HttpAction::Reply(200, "ok"); });
  mqlib::utils::HttpPool pool;
  relayConfig cfg;
  cfg.apiBase = api.Base();
  cfg.pool = &pool;
  handlers.insert_or_assign(mqlib::msg::IDHTTPRequest, newHTTPRequestHandler(cfg));
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  const std::string body =
      R"({"token":"tk-secret-1","path":"/login","headers":{"Authorization":"Bearer hdr-secret-2",)"
      R"("Cookie":"sid=hdr-secret-3","Proxy-Authorization":"Basic hdr-secret-4"},)"
      R"("data":{"user":"bob","password":"pw-secret-5","inner":"{\"secret\":\"in-secret-6\"}"}})";
  linked.mq->Deliver("s", 4, body, mq::PeerInfo{"s/r/cloud1/", 3});
  ASSERT_TRUE(rec.WaitFor([&] { return !linked.mq->responses.empty(); }));
  EXPECT_EQ(logs.CountContaining("recv msg id:4 "), 1u);
  for (const char* secret : {"tk-secret-1", "hdr-secret-2", "hdr-secret-3", "hdr-secret-4",
                             "pw-secret-5", "in-secret-6"}) {
    EXPECT_EQ(logs.CountContaining(secret), 0u) << secret;
  }
  EXPECT_EQ(logs.CountContaining(R"("user":"bob")"), 1u);
  // The local server gets them all the same.
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(linked.mq->responses[0].code, 0);
  }
  ASSERT_EQ(api.Count(), 1u);
  EXPECT_NE(api.Records()[0].body.find("pw-secret-5"), std::string::npos);
}

}  // namespace
}  // namespace cloudtest
