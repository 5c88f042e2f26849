// The shared HTTP client: request checks, what goes on the wire, outcomes, redirects,
// connection reuse and the worker, against an in-process recording server.

#include "lib/utils/http_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/http_server.h"
#include "tests/testutil/loopback.h"
#include "tests/testutil/wait.h"

namespace mqlib::utils {
namespace {

using namespace std::chrono_literals;
using testutil::HttpAction;
using testutil::HttpRecord;
using testutil::HttpServer;

// Upper bound for Results::Wait. It is reached when a result fails to arrive, so a lost callback
// fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Results of many exchanges, waited for with a bound.
class Results {
 public:
  // The callback holds a pointer to this object, so the object has to outlive the exchanges it was
  // handed to. Callbacks may arrive in any order and on the pool's thread: if index 4 finishes
  // first, the vector grows to five slots and the four before it stay empty until their own
  // results come.
  HttpCallback Callback(size_t i) {
    return [this, i](HttpResult r) {
      std::lock_guard<std::mutex> lock(mu_);
      if (results_.size() <= i) results_.resize(i + 1);
      results_[i] = std::move(r);
      ++done_;
      cv_.notify_all();
    };
  }
  // Counts delivered results, not slots, because growing the vector for a high index also creates
  // slots that are still empty. Returns false when the bound passes first.
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return done_ >= n; });
  }
  // Returns a copy made under the lock. An index without a result throws, so call it after Wait(n)
  // has succeeded for callbacks numbered 0 to n-1.
  HttpResult At(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return results_.at(i).value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<HttpResult>> results_;
  size_t done_ = 0;
};

// Turns the asynchronous Do into a blocking call: one Results with a single slot, waited on before
// it is read.
HttpResult DoOne(HttpPool& pool, HttpRequest req) {
  Results r;
  pool.Do(std::move(req), r.Callback(0));
  EXPECT_TRUE(r.Wait(1)) << "no result in time";
  return r.At(0);
}

HttpRequest Req(std::string method, std::string url, std::string body = "null") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// ---- checks ----

TEST(HttpChecks, MethodsURLsAndHeaders) {
  EXPECT_FALSE(CheckHttpMethod("POST"));
  EXPECT_FALSE(CheckHttpMethod("get"));
  // Method names are not limited to a known list; what matters is that the characters form a valid
  // token. A space or a line break would end the method early on the request line.
  EXPECT_FALSE(CheckHttpMethod("M-SEARCH"));
  EXPECT_EQ(CheckHttpMethod("GE T").Text(), "net/http: invalid method \"GE T\"");
  EXPECT_TRUE(CheckHttpMethod(""));
  EXPECT_TRUE(CheckHttpMethod("GET\r\nX: y"));

  EXPECT_FALSE(CheckHttpURL("http://127.0.0.1:18089/api2/x?access_token=t"));
  EXPECT_FALSE(CheckHttpURL("http://127.0.0.1/a%41?q=%zz"));  // only the path's escapes count
  EXPECT_EQ(CheckHttpURL("http://127.0.0.1/a\nb").Text(),
            "net/url: invalid control character in URL");
  EXPECT_EQ(CheckHttpURL("http://127.0.0.1/a%zz").Text(), "invalid URL escape \"%zz\"");
  // An escape cut off by the end of the path is reported with the characters that are there, here
  // two instead of three.
  EXPECT_EQ(CheckHttpURL("http://127.0.0.1/a%4").Text(), "invalid URL escape \"%4\"");
  EXPECT_TRUE(CheckHttpURL("ftp://127.0.0.1/x"));
  EXPECT_TRUE(CheckHttpURL("http://127.0.0.1:99999/x"));

  EXPECT_FALSE(CheckHttpHeader("X-Token", "a b\tc"));
  EXPECT_FALSE(CheckHttpHeader("X-Empty", ""));
  // The value with a NUL is built with an explicit length, since a plain literal would stop at the
  // NUL and turn into the valid value "a".
  for (const std::string& bad : std::vector<std::string>{
           "a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb", "a\rb", "\x01"}) {
    EXPECT_EQ(CheckHttpHeader("X-A", bad).Text(),
              "net/http: invalid header field value for \"X-A\"")
        << bad;
  }
  for (const std::string& bad : std::vector<std::string>{"", "X A", "X:A", "X\r\nY", "X\"", "Ä"}) {
    EXPECT_TRUE(CheckHttpHeader(bad, "v")) << bad;
  }
  // The refused name is quoted with its CR and LF escaped, so the error text itself stays on one
  // line.
  EXPECT_EQ(CheckHttpHeader("X\r\nY", "v").Text(),
            "net/http: invalid header field name \"X\\x0d\\x0aY\"");
}

TEST(HttpChecks, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-request-id", "X-Request-Id"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x y", "x y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// ---- the wire ----

class HttpPoolTest : public ::testing::Test {
 protected:
  // Declared before the pool on purpose: members are destroyed in reverse order, so the pool shuts
  // down while the server still exists.
  HttpServer server;
  HttpPool pool{Settings()};

  static HttpPoolSettings Settings() {
    HttpPoolSettings s;
    // Long enough that the idle time-out stays out of the way in tests that count closed
    // connections.
    s.idleTimeout = 30s;
    return s;
  }
  std::string URL(const std::string& target) { return server.Base() + target; }
};

TEST_F(HttpPoolTest, MethodBodyAndHeadersGoOutAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    std::string wantBody;
  };
  const Case cases[] = {
      {"POST", R"({"a":1})", R"({"a":1})"},
      {"GET", "null", "null"},  // a GET carries the body too, with its length
      {"get", "null", "null"},  // not upper-cased
      {"DELETE", "{}", "{}"},
      {"HEAD", "null", ""},  // no body read, none sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto req = Req(c.method, URL("/api2/x?access_token=t"), c.body);
    req.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"Accept", "text/plain"}};
    auto res = DoOne(pool, std::move(req));
    EXPECT_EQ(res.outcome, HttpResult::Ok) << res.err;
    auto rec = server.Records().back();
    EXPECT_EQ(rec.method, c.method);
    EXPECT_EQ(rec.target, "/api2/x?access_token=t");
    EXPECT_EQ(rec.body, c.wantBody);
    // HEAD is left out because its body is not sent, so there is no length to compare with the
    // body given.
    if (c.method != "HEAD") {
      EXPECT_EQ(rec.Header("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(rec.Header("X-One"), "1");
    // An empty value and a missing header are different cases, so presence is checked apart from
    // the value.
    EXPECT_TRUE(rec.HasHeader("X-Empty"));
    EXPECT_EQ(rec.Header("X-Empty"), "");
    EXPECT_EQ(rec.Header("Accept"), "text/plain");
    // Nothing of the client's own beyond the basics.
    EXPECT_FALSE(rec.HasHeader("Content-Type"));
    EXPECT_FALSE(rec.HasHeader("Expect"));
  }
}

TEST_F(HttpPoolTest, HeadersTheClientWritesItselfAreNotTakenFromTheRequest) {
  auto req = Req("POST", URL("/x"), "abcd");
  // The first three describe the connection and the framing, which the client works out itself.
  // Taking Content-Length 1 from the caller would cut "abcd" to one byte and leave "bcd" on the
  // connection. Content-Type is the caller's to set and passes through.
  req.headers = {{"Host", "evil.example"},
                 {"Content-Length", "1"},
                 {"Transfer-Encoding", "chunked"},
                 {"Content-Type", "application/json"},
                 {"X-Pad", "  v \t"}};
  auto res = DoOne(pool, std::move(req));
  ASSERT_EQ(res.outcome, HttpResult::Ok) << res.err;
  auto rec = server.Records().back();
  EXPECT_EQ(rec.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(rec.Header("Content-Length"), "4");
  EXPECT_FALSE(rec.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(rec.Header("Content-Type"), "application/json");
  EXPECT_EQ(rec.Header("X-Pad"), "v");
  EXPECT_EQ(rec.body, "abcd");
}

TEST_F(HttpPoolTest, InvalidHeaderFailsBeforeAnythingIsSent) {
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"X-A", "a\r\nX-Injected: 1"}},
           {{"X-A", std::string("a\0b", 3)}},
           {{"X-A\r\nX-Injected", "1"}},
           {{"X A", "1"}},
           {{"", "1"}}}) {
    auto req = Req("POST", URL("/x"));
    req.headers = headers;
    auto res = DoOne(pool, std::move(req));
    EXPECT_EQ(res.outcome, HttpResult::DoFailed);
    EXPECT_NE(res.err.find("net/http: invalid header field"), std::string::npos) << res.err;
  }
  EXPECT_EQ(server.Count(), 0u);
  // Zero connections shows more than zero requests: the header check comes before the pool even
  // connects.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HttpPoolTest, OutcomesOfTheExchange) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Adds bytes that are not valid UTF-8 and another NUL, with an explicit length so the NUL does
  // not end the string. The body is 260 bytes and has to come back unchanged.
  binary += std::string("\xff\xfe\x00\x80", 4);
  struct Case {
    const char* name;
    HttpAction action;
    HttpResult::Outcome want;
    std::string wantBody;
  };
  // The outcome says how far the exchange got, not what the server thought of it: 500 and 404 are
  // Ok because a whole response arrived. DoFailed means no response came, ReadFailed that one
  // began but its body broke off.
  const Case cases[] = {
      {"500 with a body", HttpAction::Reply(500, "oops"), HttpResult::Ok, "oops"},
      {"404", HttpAction::Reply(404), HttpResult::Ok, ""},
      {"binary", HttpAction::Reply(200, binary), HttpResult::Ok, binary},
      {"closed unanswered", HttpAction::Of(HttpAction::Close), HttpResult::DoFailed, ""},
      {"reset", HttpAction::Of(HttpAction::Reset), HttpResult::DoFailed, ""},
      {"body cut short", HttpAction::Of(HttpAction::CutBody, "part"), HttpResult::ReadFailed, ""},
  };
  for (const auto& c : cases) {
    server.SetScript([&](const HttpRecord&) { return c.action; });
    auto res = DoOne(pool, Req("POST", URL("/x")));
    EXPECT_EQ(res.outcome, c.want) << c.name << ": " << res.err;
    if (c.want == HttpResult::Ok) {
      EXPECT_EQ(res.body, c.wantBody) << c.name;
    } else {
      EXPECT_FALSE(res.err.empty()) << c.name;
    }
  }
}

TEST_F(HttpPoolTest, RefusedConnectionAndSilentServerFail) {
  uint16_t port = 0;
  // The descriptor stays open until the request is over, so no other process can take the port and
  // answer on it.
  int fd = testutil::BindLoopback(port, -1);  // bound, not listening: refuses
  ASSERT_GE(fd, 0);
  auto res = DoOne(pool, Req("POST", "http://127.0.0.1:" + std::to_string(port) + "/x"));
  ::close(fd);
  EXPECT_EQ(res.outcome, HttpResult::DoFailed);

  server.SetScript([](const HttpRecord&) { return HttpAction::Of(HttpAction::Hang); });
  auto req = Req("POST", URL("/x"));
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  res = DoOne(pool, std::move(req));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.outcome, HttpResult::DoFailed);
  // The lower bound sits a little under the 300ms time-out to allow for timer rounding; it shows
  // that the request really waited and did not fail for another reason. The upper bound shows that
  // the request's own time-out was applied.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpPoolTest, RedirectsFollowTheStandardRules) {
  // The final answer echoes the method and body that arrived, which shows what each redirect did
  // to them. After 302 on a POST or 303 on a PUT the request becomes a GET without a body, hence
  // "at GET " with nothing after the space. 307 repeats the method and body.
  server.SetScript([&](const HttpRecord& r) -> HttpAction {
    if (r.target == "/302") return HttpAction::Reply(302, "", {{"Location", "/to"}});
    if (r.target == "/307") return HttpAction::Reply(307, "", {{"Location", "/to"}});
    if (r.target == "/303-put") return HttpAction::Reply(303, "", {{"Location", "/to"}});
    if (r.target == "/loop") return HttpAction::Reply(302, "", {{"Location", "/loop"}});
    if (r.target == "/no-location") return HttpAction::Reply(302, "here");
    return HttpAction::Reply(200, "at " + r.method + " " + r.body);
  });
  EXPECT_EQ(DoOne(pool, Req("POST", URL("/302"), "b")).body, "at GET ");
  EXPECT_EQ(DoOne(pool, Req("PUT", URL("/303-put"), "b")).body, "at GET ");
  EXPECT_EQ(DoOne(pool, Req("PUT", URL("/307"), "b")).body, "at PUT b");
  // Without a Location there is nowhere to go, so the 302 itself is the result, body included.
  auto res = DoOne(pool, Req("POST", URL("/no-location")));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.body, "here");
  size_t before = server.Count();
  res = DoOne(pool, Req("GET", URL("/loop")));
  EXPECT_EQ(res.outcome, HttpResult::DoFailed);
  EXPECT_EQ(res.err, "stopped after 10 redirects");
  // The first request plus ten followed redirects make 11; the eleventh answer is one more
  // redirect, and that one is refused.
  EXPECT_EQ(server.Count() - before, 11u);
}

TEST_F(HttpPoolTest, ProxyEnvironmentIsIgnored) {
  uint16_t port = 0;
  int fd = testutil::BindLoopback(port, -1);
  ASSERT_GE(fd, 0);
  // This port refuses connections, so a pool that obeyed the variables would fail the request
  // instead of reaching the server.
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("all_proxy", proxy.c_str(), 1);
  auto res = DoOne(pool, Req("POST", URL("/direct")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  ::close(fd);
  EXPECT_EQ(res.outcome, HttpResult::Ok) << res.err;
  EXPECT_EQ(server.Records().back().target, "/direct");
}

// What a request to the outside world departs from the pool's settings by.
TEST_F(HttpPoolTest, PerRequestDeparturesForTheOutsideWorld) {
  // The proxy environment, when the request asks for it: the proxy gets the absolute URL.
  HttpServer proxy;
  proxy.SetScript([](const HttpRecord&) { return HttpAction::Reply(200, "via proxy"); });
  ::setenv("http_proxy", proxy.Base().c_str(), 1);
  HttpRequest viaEnv = Req("POST", URL("/through"));
  viaEnv.environmentProxy = true;
  auto res = DoOne(pool, viaEnv);
  ::unsetenv("http_proxy");
  EXPECT_EQ(res.body, "via proxy") << res.err;
  ASSERT_EQ(proxy.Count(), 1u);
  // An absolute URL as the request target is what a client sends to a proxy; the server itself
  // would get just the path.
  EXPECT_EQ(proxy.Records().back().target, URL("/through"));

  // https only: a plain URL is not even tried.
  size_t before = server.Count();
  HttpRequest plain = Req("POST", URL("/plain"));
  plain.httpsOnly = true;
  res = DoOne(pool, plain);
  EXPECT_EQ(res.outcome, HttpResult::DoFailed);
  EXPECT_EQ(server.Count(), before);

  // Redirects to another origin on a pool that keeps to the same one.
  HttpPoolSettings same = Settings();
  same.sameOriginRedirects = true;
  HttpPool strict(same);
  HttpServer other;
  other.SetScript([](const HttpRecord&) { return HttpAction::Reply(200, "elsewhere"); });
  server.SetScript([&](const HttpRecord&) {
    // The other server listens on its own port, and a different port is enough to make a different
    // origin.
    return HttpAction::Reply(302, "moved", {{"Location", other.Base() + "/x"}});
  });
  // A redirect that may not be followed is no failure: the caller gets the 302 as it came. The
  // request flag below lifts the limit for that one request on the same pool.
  EXPECT_EQ(DoOne(strict, Req("GET", URL("/away"))).status, 302);
  HttpRequest anywhere = Req("GET", URL("/away"));
  anywhere.anyOriginRedirects = true;
  EXPECT_EQ(DoOne(strict, anywhere).body, "elsewhere");
}

// A caller that must not wait is refused at once when the hand-over queue has no room.
TEST(HttpPool, NoWaitRequestIsRefusedAtOnceWhenTheQueueIsFull) {
  HttpPoolSettings s;
  s.queueCapacity = 0;  // a hand-over queue: never room unless the worker waits in it
  HttpPool pool(s);
  std::optional<HttpResult> got;
  HttpRequest req = Req("POST", "http://127.0.0.1:1/x");
  req.noWait = true;
  // The callback writes a plain local without a lock, which works because a refusal is delivered
  // on the calling thread. Nothing is sent to the URL.
  pool.Do(std::move(req), [&](HttpResult r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());  // on this thread, before Do returned
  EXPECT_EQ(got->outcome, HttpResult::DoFailed);
  EXPECT_EQ(got->err, "http client queue full");
  // A refused request must not stay in the count of running exchanges.
  EXPECT_EQ(pool.InFlight(), 0u);
}

// ---- connections and the worker ----

// Starts `n` exchanges that the server answers only once all `n` have arrived.
void Batch(HttpServer& server, HttpPool& pool, size_t n) {
  // Read before any request of this batch starts. With 3 earlier requests and n = 10, each handler
  // blocks until the count reaches 13, which forces ten connections to be open together. The
  // numbers are captured by value because the script stays installed after Batch returns; later
  // single requests find the count already reached and are answered at once.
  size_t base = server.Count();
  server.SetScript([&server, base, n](const HttpRecord&) {
    server.WaitCount(base + n);
    return HttpAction{};
  });
  Results r;
  for (size_t i = 0; i < n; ++i) pool.Do(Req("POST", server.Base() + "/b"), r.Callback(i));
  ASSERT_TRUE(r.Wait(n));
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(r.At(i).outcome, HttpResult::Ok) << r.At(i).err;
}

TEST_F(HttpPoolTest, ConnectionsAreReusedAndIdleOnesAreBounded) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DoOne(pool, Req("POST", URL("/seq"))).outcome, HttpResult::Ok);
  }
  EXPECT_EQ(server.Connections(), 1);
  // Ten at once keep their connections for what follows.
  Batch(server, pool, 10);
  // Connections counts all that were ever opened: the one from before is reused and nine are
  // added.
  EXPECT_EQ(server.Connections(), 10);
  Batch(server, pool, 10);
  EXPECT_EQ(server.Connections(), 10);
  EXPECT_EQ(server.Closed(), 0);
  // A burst of 15 leaves more idle connections than may stay: the surplus is closed, the
  // ten that may stay are kept for what follows.
  Batch(server, pool, 15);
  EXPECT_EQ(server.Connections(), 15);
  // The surplus is closed by the worker some time after the burst, so the test waits for it: 15
  // open less 10 allowed leaves 5 to close.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Closed() >= 5; }));
  EXPECT_EQ(DoOne(pool, Req("POST", URL("/seq"))).outcome, HttpResult::Ok);
  EXPECT_EQ(DoOne(pool, Req("POST", URL("/seq"))).outcome, HttpResult::Ok);
  Batch(server, pool, 10);
  // Still 15 opened in all, so this batch of ten ran entirely on the ten connections that were
  // kept.
  EXPECT_EQ(server.Connections(), 15);
  EXPECT_EQ(server.Closed(), 5);
}

TEST(HttpPool, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  HttpServer server;
  HttpPoolSettings s;
  s.idleTimeout = 1s;
  HttpPool pool(s);
  ASSERT_EQ(DoOne(pool, Req("POST", server.Base() + "/x")).outcome, HttpResult::Ok);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Closed() >= 1; }));
  // The clock starts after the result was delivered, slightly later than the connection went idle,
  // so a little less than the full second is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(HttpPoolTest, ManySlowExchangesRunAtOnceOnOneWorker) {
  // Each answer waits until all 200 requests have arrived: they must all be in flight at
  // once, on the one worker thread.
  Batch(server, pool, 200);
  // Read right after the last callback, so the pool has to take an exchange off the count before
  // it delivers the result.
  EXPECT_EQ(pool.InFlight(), 0u);
}

TEST(HttpPool, DestroyingThePoolFailsWhatIsStillRunning) {
  HttpServer server([](const HttpRecord&) { return HttpAction::Of(HttpAction::Hang); });
  // Declared outside the pool's scope because shutting the pool down still calls the callback,
  // which writes here.
  Results r;
  {
    HttpPool pool;
    pool.Do(Req("POST", server.Base() + "/hang"), r.Callback(0));
    // Makes sure the request has reached the server, so the pool is destroyed with an exchange
    // truly under way and not merely queued.
    ASSERT_TRUE(server.WaitCount(1));
  }
  ASSERT_TRUE(r.Wait(1));
  EXPECT_EQ(r.At(0).outcome, HttpResult::DoFailed);
  EXPECT_EQ(r.At(0).err, "http client closed");
}

}  // namespace
}  // namespace mqlib::utils
