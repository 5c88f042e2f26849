// The cloud commands: what reaches the local server, the cloud client and the broker for
// each command and each kind of bad body; the self-upgrade with a scripted package manager.

#include "proxy/cloud/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/mq/client_info.h"
#include "lib/utils/base64.h"
#include "lib/utils/executor.h"
#include "tests/proxy/cloud/fakes.h"
#include "tests/testutil/files.h"
#include "tests/testutil/wait.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::ConnectSuccess;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;
namespace msg = mqlib::msg;

// Used as the sender in most deliveries. With a peer to answer, an empty list of responses shows
// that the command chose not to reply, not that it lacked an address.
const mq::PeerInfo kRequester{"s/r/cloud/", 9};

class CommandsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Test bodies run after SetUp, so the product's command table is in place before any of them
    // calls Start(). Each test calls Start() itself, which leaves room to change timings or the
    // process upgrader first.
    handlers = ProductHandlers();
  }

  // Returns a copy made under rec.mu, so callers can index it without a lock. It must not be
  // called with rec.mu held, because std::mutex is not recursive.
  std::vector<std::string> FromCloud() {
    std::lock_guard<std::mutex> lock(rec.mu);
    return ws->fromCloud;
  }
  // Waits for at least n messages, not exactly n. A test that must rule out extra ones has to
  // compare the size as well.
  bool WaitFromCloud(size_t n) {
    return rec.WaitFor([&] { return ws->fromCloud.size() >= n; });
  }
  // Every command ends without a reply: nothing went back on any messaging client.
  void ExpectNoResponses(const std::shared_ptr<FakeMQClient>& mq) {
    // Takes rec.mu itself, so tests that already hold it check responses directly instead. Call it
    // only after waiting for the command's effect; before that, an empty list proves nothing.
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_TRUE(mq->responses.empty());
  }
  // Runs a handler directly for a messaging client that `svc` may not know.
  void RunDirect(const mqMsgHandler& h, std::shared_ptr<FakeMQClient> mq, std::string body) {
    auto req = std::make_shared<mqMsgRequest>();
    req->svc = svc.get();
    req->mqClient = std::move(mq);
    req->body = std::move(body);
    req->peer = kRequester;
    // withBody starts as true so that a handler which never calls back fails both checks. The
    // callback captures these locals by reference and they are checked as soon as h returns, so
    // the handler has to finish within the call.
    bool done = false, withBody = true;
    h(req, [&](mqMsgReply r) {
      done = true;
      withBody = r.body != nullptr;
    });
    EXPECT_TRUE(done);
    EXPECT_FALSE(withBody);
  }
};

TEST(CommandTable, EveryCommandHasItsHandler) {
  // Only the listed commands are looked up. The size of the table is not compared, so a further
  // command would not fail here and needs its own row.
  const std::vector<std::pair<msg::ID, void (*)(std::shared_ptr<const mqMsgRequest>, mqMsgDone)>>
      want = {{msg::IDSchoolToken, tokenInfoProcess},
              {msg::IDProjectorList, projectorListProcess},
              {msg::IDEnvList, envListProcess},
              {msg::IDSensorVendor, sensorVendorListProcess},
              {msg::IDSupportState, supportStateProcess},
              {msg::IDGetNodeStatus, getNodeStatusProcess},
              {msg::IDUpgrade, upgradeProcess},
              {msg::IDDeleteSchool, disconnectBrokerProcess}};
  const auto table = ProductHandlers();
  for (auto& [id, fn] : want) {
    auto it = table.find(id);
    ASSERT_NE(it, table.end()) << id;
    // A command may wait (for the local server, a broker): never on the receive path. The
    // upgrade command only starts a run, whose attempts wait on the upgrade worker.
    EXPECT_EQ(it->second.where == runOn::now, id == msg::IDUpgrade) << id;
    // target() yields a pointer only if the std::function holds exactly this function pointer
    // type. A lambda wrapped around the right function would give null and stop at the assertion
    // below.
    auto* target =
        it->second.handler.target<void (*)(std::shared_ptr<const mqMsgRequest>, mqMsgDone)>();
    ASSERT_TRUE(target) << id;
    EXPECT_EQ(*target, fn) << id;
  }
}

// ---- token push ----

TEST_F(CommandsTest, PushedTokenIsStoredAndReachesTheLocalServer) {
  timing.tokenFlushPeriod = std::chrono::seconds(10);
  timing.tokenRequestDelay = std::chrono::seconds(3);
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  // Coming online may already have sent infos to the local server, so the push is measured against
  // this count: exactly one more.
  const size_t infos = ws->Infos().size();
  mq->Deliver("s", msg::IDSchoolToken, R"({"token":"tok-push","expire":3600})", kRequester);
  // Only the token is awaited. The info call is then read without another wait, so it must have
  // been recorded by the time getToken() shows the new value.
  ASSERT_TRUE(rec.WaitUntil([&] { return c->getToken() == "tok-push"; }));
  ASSERT_EQ(ws->Infos().size(), infos + 1);
  EXPECT_EQ(ws->Infos().back(), (CloudInfoCall{PeerCloud, "tok-push", ConnectSuccess}));
  EXPECT_EQ(c->getToken(), "tok-push");
  EXPECT_EQ(c->getTokenExpire(), 3600);
  // The 10 s flush period less the 3 s request delay, both set before Start(), gives 7 s.
  EXPECT_EQ(c->flushTokenPeriod(), std::chrono::seconds(7));
  ExpectNoResponses(mq);
}

TEST_F(CommandsTest, TokenBodiesThatChangeNothing) {
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  const size_t infos = ws->Infos().size();
  struct Case {
    const char* name;
    std::string body;
    std::string line;  // the start of the logged message
  };
  // Two ways to be turned down: the first body parses but its token is empty, the others fail to
  // parse. The last one has a well-formed, closed structure and fails only for its 200000 levels
  // of nesting, which must end in a parse error and not in an exhausted stack.
  const std::vector<Case> cases = {
      {"empty token", R"({"token":"","expire":3600})", "get token schoolInfo empty"},
      {"empty body", "", "recv token schoolInfo failed, err:"},
      {"not json", "not json", "recv token schoolInfo failed, err:"},
      {"token a number", R"({"token":5,"expire":1})", "recv token schoolInfo failed, err:"},
      {"expiry a string", R"({"token":"t","expire":"soon"})", "recv token schoolInfo failed, err:"},
      {"an array", R"(["token"])", "recv token schoolInfo failed, err:"},
      {"unterminated 1 MiB string", "{\"token\":\"" + std::string(1 << 20, 'x'),
       "recv token schoolInfo failed, err:"},
      {"unclosed arrays", std::string(200000, '['), "recv token schoolInfo failed, err:"},
      {"nesting too deep",
       "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"token\":\"\"}",
       "recv token schoolInfo failed, err:exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases log the same line, so the count before delivery is needed. After "empty body" has
    // logged it once, "not json" must bring it to two; merely looking for the line would succeed
    // before the message was handled.
    const size_t before = logs.CountContaining(c.line);
    mq->Deliver("s", msg::IDSchoolToken, c.body, kRequester);
    ASSERT_TRUE(rec.WaitUntil([&] { return logs.CountContaining(c.line) > before; }));
  }
  // One check after the loop covers all the cases: no body contains tok-join, so a token taken
  // from any of them would still show here.
  EXPECT_EQ(c->getToken(), "tok-join");
  EXPECT_EQ(ws->Infos().size(), infos);
  ExpectNoResponses(mq);
}

// ---- lists and support state ----

TEST_F(CommandsTest, ListsReachTheLocalServerByteForByte) {
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    uint32_t cloudID;
    int localID;
    std::string body;
    bool withRequester;  // the request names a peer to answer
  };
  // Bodies are opaque to these commands. The binary one passes its length, 3 bytes plus the 6 of "
  // bytes", because a plain C string would end at the leading NUL. An empty list is still
  // forwarded, with empty data.
  const std::vector<Case> cases = {
      {"projector list", msg::IDProjectorList, 11, R"([{"id":1,"name":"P1"}])", true},
      {"environment list, not json", msg::IDEnvList, 12, "not json <&> at all", false},
      {"sensor vendor, binary", msg::IDSensorVendor, 13, std::string("\0\xff\x80 bytes", 9), true},
      {"empty projector list", msg::IDProjectorList, 11, "", false},
      {"large environment list", msg::IDEnvList, 12, std::string(300000, 'L'), true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a requester the message carries no peer at all; the list must be forwarded just the
    // same.
    mq->Deliver("s", c.cloudID, c.body, c.withRequester ? std::optional(kRequester) : std::nullopt);
    // Waiting for each case before delivering the next ties message n - 1 to this case.
    ASSERT_TRUE(WaitFromCloud(++n));
    // The expected message is built as text, so key order and spacing count too. Base64 output has
    // no character that JSON would escape, which is why plain concatenation is enough.
    EXPECT_EQ(FromCloud()[n - 1], "{\"id\":" + std::to_string(c.localID) + ",\"data\":\"" +
                                      mqlib::utils::Base64Encode(c.body) + "\"}");
  }
  ExpectNoResponses(mq);
}

TEST_F(CommandsTest, SupportStateIsPassedOnAsTheCloudSentIt) {
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string body;
    std::string sent;  // "" when nothing is to be forwarded
  };
  // The key matches in any letter case and goes out as "State"; unknown keys are dropped. The id
  // defaults to 14 but one in the body wins, as 99 does here, and a missing state becomes 0. Only
  // an integer is accepted, though its range is not limited: 7 passes, 1.5 does not.
  const std::vector<Case> cases = {
      {"lower-case key", R"({"state":2})", R"({"id":14,"State":2})"},
      {"capitalised key", R"({"State":1})", R"({"id":14,"State":1})"},
      {"upper-case key, other keys", R"({"STATE":7,"other":"x"})",
       R"({"id":14,"State":7})"},  // not checked
      {"an id of its own", R"({"id":99,"State":0})", R"({"id":99,"State":0})"},
      {"empty object", "{}", R"({"id":14,"State":0})"},
      {"empty body", "", ""},
      {"not json", "state=2", ""},
      {"state a string", R"({"State":"on"})", ""},
      {"state a fraction", R"({"State":1.5})", ""},
      {"an array", "[2]", ""},
      {"unclosed objects", std::string(200000, '{'), ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t errors = logs.CountContaining("recv support state failed, err:");
    mq->Deliver("s", msg::IDSupportState, c.body, kRequester);
    if (c.sent.empty()) {
      // That nothing was forwarded cannot be waited for, so the logged error marks the point where
      // the bad body has been dealt with.
      ASSERT_TRUE(rec.WaitUntil(
          [&] { return logs.CountContaining("recv support state failed, err:") > errors; }));
    } else {
      // Counts only the bodies that are to be forwarded, so it is also the expected total after
      // the loop.
      ASSERT_TRUE(WaitFromCloud(++sent));
      EXPECT_EQ(FromCloud().back(), c.sent);
    }
  }
  // Five of the eleven bodies are forwarded. A message caused by one of the six bad ones would
  // raise the size above that, even if a later case had hidden it from back().
  EXPECT_EQ(FromCloud().size(), sent);
  ExpectNoResponses(mq);
}

// ---- node status ----

TEST_F(CommandsTest, NodeStatusIsPublishedAgainRetained) {
  Start();
  svc->SchoolInfoChanged("u1", "2.10.2");
  auto mq = proto.WaitCall(1);
  ASSERT_TRUE(mq);
  mq->MutableConfig().Info.ClientType = mq::SchoolClient;
  mq->MutableConfig().Info.UUID = "u1";
  auto c = svc->getClientByPeer(PeerCloud);
  // The link is brought up by hand in this test, and the connection events are fired only once the
  // client owns this messaging client.
  ASSERT_TRUE(WaitOwns(c, mq));
  mq->Fire(mq::Connecting);
  mq->Fire(mq::ConnectSuccess);
  mq->Deliver("s", msg::IDGetNodeStatus, "ignored", kRequester);
  // The second request has neither body nor requester. Both must lead to the same retained
  // publish, which shows that the command uses neither.
  mq->Deliver("s", msg::IDGetNodeStatus, "");
  ASSERT_TRUE(rec.WaitFor([&] { return mq->retains.size() >= 2; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(mq->retains[0].topic, "s/o/u1/1");
  EXPECT_EQ(mq->retains[0].body, mq->retains[1].body);
  EXPECT_TRUE(mq->responses.empty());
  // Queued, not awaited: the command strand never waits for the broker.
  EXPECT_EQ(mq->waitingCalls, 0);
}

// ---- school deleted ----

TEST_F(CommandsTest, SchoolDeletedOnTheCloudLinkOnlyStopsTheClient) {
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  mq->Deliver("s", msg::IDDeleteSchool, "", kRequester);
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  EXPECT_EQ(logs.Count("recv disconnect msg now", log::Level::Info), 1u);
  EXPECT_EQ(logs.Count("recv stop msg, stop client :1 now", log::Level::Warning), 1u);
  // The message that clears the group server's address belongs to the group link alone; on the
  // cloud link the local server hears nothing.
  EXPECT_TRUE(FromCloud().empty());
  // Taken only after FromCloud(), which locks rec.mu itself.
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(mq->disconnects, 1);
  EXPECT_EQ(mq->waitingCalls, 0);  // handed to the library, not awaited
  EXPECT_TRUE(mq->responses.empty());
}

TEST_F(CommandsTest, SchoolDeletedOnTheGroupLinkClearsTheGroupServerThenStops) {
  Start();
  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  auto [group, gmq] = ConnectGroup();
  ASSERT_TRUE(group);

  gmq->Deliver("s", msg::IDDeleteSchool, "anything");
  ASSERT_TRUE(rec.WaitUntil([&] { return !svc->getClientByPeer(PeerGroup); }));
  EXPECT_EQ(FromCloud(), std::vector<std::string>{R"({"id":19,"ip":""})"});
  // The local server heard of the address before the client stopped.
  const int disconnectAt = logs.IndexOf("recv disconnect msg now");
  // Needed before the comparison below: a negative index would pass as "earlier" although the
  // message had never been logged.
  EXPECT_GE(disconnectAt, 0);
  EXPECT_LT(disconnectAt, logs.IndexOf("stop client:2 :10.1.1.1 now"));
  // Deleting the school on the group link leaves the cloud link alone: the same client is still
  // registered, and its messaging client has seen no disconnect.
  EXPECT_EQ(svc->getClientByPeer(PeerCloud), cloud.c);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(gmq->disconnects, 1);
  EXPECT_EQ(gmq->waitingCalls, 0);
  EXPECT_EQ(cloud.mq->disconnects, 0);
  EXPECT_TRUE(gmq->responses.empty());
}

TEST_F(CommandsTest, CommandsOnAMessagingClientWithoutOwner) {
  Start();
  // Made directly and not through the service, so no client there owns it. The number 42 is what
  // the warnings below must name.
  auto orphan = std::make_shared<FakeMQClient>(rec, proto.script, 42, 0);
  RunDirect(disconnectBrokerProcess, orphan, "");
  EXPECT_EQ(logs.Count("can not find mq client:42", log::Level::Warning), 1u);
  RunDirect(tokenInfoProcess, orphan, R"({"token":"t","expire":1})");
  EXPECT_EQ(logs.Count(" can not find client of mqClient :42", log::Level::Warning), 1u);
  // The lists do not depend on an owner.
  RunDirect(envListProcess, orphan, "x");
  // "eA==" is Base64 for the single byte "x": one byte fills two characters, and two padding signs
  // complete the group of four.
  EXPECT_EQ(FromCloud(), std::vector<std::string>{R"({"id":12,"data":"eA=="})"});
  std::lock_guard<std::mutex> lock(rec.mu);
  // The delete command disconnects the messaging client even when there is no owner to stop. The
  // token and list commands add no disconnect of their own.
  EXPECT_EQ(orphan->disconnects, 1);
  EXPECT_EQ(orphan->waitingCalls, 0);
  EXPECT_TRUE(orphan->responses.empty());
  // The token body was well formed, yet without an owner it is not passed on to the local server.
  EXPECT_TRUE(ws->infos.empty());
}

// ---- self-upgrade ----

// A scripted apt-get: records every call and answers with what `play` says.
class Apt {
 public:
  using Result = std::pair<std::string, proxy::utils::RetCode>;
  // The counts include the current call, so the first refresh sees updates == 1. It runs with mu
  // held and must not lock mu again; a test that has to block in here uses a mutex of its own.
  std::function<Result(const std::vector<std::string>& args, int updates, int installs)> play;

  // The callbacks keep a pointer to this object, so it must outlive every upgrader built from
  // them. The tests declare it first or end the upgrader in an inner block.
  upgrader::Deps Deps() {
    upgrader::Deps d;
    d.exec = [this](const std::string& path, const std::vector<std::string>& args) {
      std::unique_lock<std::mutex> lock(mu);
      std::string call = path;
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      // Anything but the single argument "update" counts as an install.
      const bool update = args == std::vector<std::string>{"update"};
      if (update) {
        ++updates;
      } else {
        ++installs;
      }
      auto r = play(args, updates, installs);
      cv.notify_all();
      return r;
    };
    d.wait = [this](int n) {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(n);
      // As many milliseconds as the attempt number: nine waits take 45 ms in all, and the recorded
      // numbers still show which attempt asked.
      return std::chrono::milliseconds(n);
    };
    d.restart = [this](const std::string& out) {
      std::lock_guard<std::mutex> lock(mu);
      restarts.push_back(out);
      cv.notify_all();
    };
    // The attempts run on a worker of the test's own, like the service's upgrade worker.
    d.post = [this](std::function<void()> attempt) {
      std::lock_guard<std::mutex> lock(mu);
      ++posts;
      // mu is still held here, which works because the attempt is queued and not run inside this
      // call: exec locks the same mutex.
      return worker.TryPost(std::move(attempt));
    };
    return d;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<int> waits;
  std::vector<std::string> restarts;
  int updates = 0;
  int installs = 0;
  int posts = 0;
  // Declared last and therefore destroyed first, while the mutex and the lists used by the
  // attempts still exist.
  mqlib::utils::SerialExecutor worker{"test-upgrade", 1};
};

// Output and return code of the scripted calls. kNewest and kInstalled both carry ReturnOk, so the
// code cannot tell whether anything was installed; that difference lies in the text alone.
const Apt::Result kFail{"", proxy::utils::ReturnError};
const Apt::Result kNewest{"orvix-proxy is already the newest version (1.3.6).\n",
                          proxy::utils::ReturnOk};
const Apt::Result kInstalled{"Setting up orvix-proxy (1.3.7) ...\n", proxy::utils::ReturnOk};
const Apt::Result kUpdated{"Hit:1 http://deb.example bookworm InRelease\n", proxy::utils::ReturnOk};

// A run stays pending during its waits between attempts, so zero means that the whole run has
// ended, not just one attempt.
bool WaitIdle(upgrader& u) {
  return testutil::WaitUntil([&] { return u.pending() == 0; });
}

TEST(UpgradeTiming, ProductWaitsAreTwiceTheAttemptNumber) {
  auto d = upgrader::DefaultDeps();
  // Stops before kAttempts because no wait follows the last attempt. For example, the wait after
  // the third attempt is 6 s.
  for (int n = 1; n < upgrader::kAttempts; ++n) EXPECT_EQ(d.wait(n), std::chrono::seconds(2 * n));
}

TEST(Upgrade, Runs) {
  struct Case {
    std::string name;
    // (args, updates so far, installs so far) -> result
    std::function<Apt::Result(const std::vector<std::string>&, int, int)> play;
    std::vector<std::string> calls;
    std::vector<int> waits;
    bool restart;
    std::vector<std::string> warnings;
  };
  // Installed with assume-yes: a new dependency must not make apt-get ask (and abort).
  const std::string U = "apt-get update", I = "apt-get install -y orvix-proxy";
  const std::vector<Case> cases = {
      {"current",
       [](auto& a, int, int) { return a[0] == "update" ? kUpdated : kNewest; },
       {U, I},
       {},
       false,
       {"is newest version :1.3.6"}},
      {"installs",
       [](auto& a, int, int) { return a[0] == "update" ? kUpdated : kInstalled; },
       {U, I},
       {},
       true,
       {}},
      {"refresh always fails",
       [](auto&, int, int) { return kFail; },
       std::vector<std::string>(10, U),
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       false,
       [] {
         std::vector<std::string> w(10, "apt-get update failed, retry");
         w.push_back("upgrade failed, stop");
         return w;
       }()},
      {"refresh fails twice",
       [](auto& a, int updates, int) {
         return a[0] != "update" ? kNewest : updates <= 2 ? kFail : kUpdated;
       },
       {U, U, U, I},
       {1, 2},
       false,
       {"apt-get update failed, retry", "apt-get update failed, retry",
        "is newest version :1.3.6"}},
      {"install fails once (no warning of its own)",
       [](auto& a, int, int installs) {
         return a[0] == "update" ? kUpdated : installs == 1 ? kFail : kInstalled;
       },
       {U, I, U, I},
       {1},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    LogCapture logs(log::Level::Debug);
    Apt apt;
    apt.play = c.play;
    {
      upgrader u("1.3.6", apt.Deps());
      u.upgradeMyselfNow(0);
      ASSERT_TRUE(WaitIdle(u));
    }
    std::lock_guard<std::mutex> lock(apt.mu);
    EXPECT_EQ(apt.calls, c.calls);
    EXPECT_EQ(apt.waits, c.waits);
    EXPECT_EQ(apt.restarts.size(), c.restart ? 1u : 0u);
    if (c.restart) {
      // The restart gets the raw output with its final line break, unlike the log line checked
      // below.
      EXPECT_EQ(apt.restarts[0], kInstalled.first);
    }
    EXPECT_EQ(logs.Messages(log::Level::Warning), c.warnings);
    // An install is tried only after a successful refresh, so an expected install call also means
    // that the refresh output was logged. The check is for more than zero because a repeated
    // attempt logs it again.
    const bool refreshed = std::find(c.calls.begin(), c.calls.end(), I) != c.calls.end();
    // The output is one log line: escaped, without its final line break.
    EXPECT_EQ(logs.Count("apt-get update out:Hit:1 http://deb.example bookworm InRelease",
                         log::Level::Info) > 0,
              refreshed);
  }
}

// The real runner and a stand-in apt-get that speaks the language its environment asks
// for, as the real one does: a proxy started under a German locale must still see that
// nothing is to be installed, and stay up.
TEST(Upgrade, ProxyLocaleDoesNotReachApt) {
  testutil::TempDir dir;
  // The language comes from LC_ALL, then LC_MESSAGES, then LANG, and LANGUAGE overrides the result
  // unless it is C. If the German settings set below got through, "de_DE:de" would select the
  // German sentence, which lacks the English wording that means nothing was installed.
  testutil::WriteFile(dir.File("apt-get"), R"(#!/bin/sh
[ "$1" = update ] && { echo "OK:1 http://deb.example bookworm InRelease"; exit 0; }
lang="${LC_ALL:-${LC_MESSAGES:-$LANG}}"
[ "$lang" != C ] && [ -n "$LANGUAGE" ] && lang="$LANGUAGE"
case "$lang" in
  de*) echo "orvix-proxy ist schon die neueste Version (1.3.6)." ;;
  *) echo "orvix-proxy is already the newest version (1.3.6)." ;;
esac
echo "env: LANG=$LANG LANGUAGE=$LANGUAGE NOTIFY_SOCKET=$NOTIFY_SOCKET"
)");
  ASSERT_EQ(::chmod(dir.File("apt-get").c_str(), 0755), 0);
  // Copied into a string before setenv, which may invalidate the pointer returned by getenv. The
  // temporary directory then goes in front, so that this apt-get is found before an installed one.
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.Path() + ":" + oldPath).c_str(), 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LANGUAGE", "de_DE:de", 1);
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);

  Recorder rec;
  LogCapture logs(log::Level::Debug);
  std::mutex mu;
  std::vector<std::string> restarts;
  // The product's own runner stays in place, since its environment is what is tested. Only the
  // restart is replaced, so that a wrong decision is recorded instead of carried out, and the
  // wait, to keep retries short.
  auto deps = upgrader::DefaultDeps();
  deps.restart = [&](const std::string& out) {
    std::lock_guard<std::mutex> lock(mu);
    restarts.push_back(out);
  };
  deps.wait = [](int) { return std::chrono::milliseconds(1); };
  {
    upgrader u("1.3.6", deps);
    u.upgradeMyselfNow(0);
    // EXPECT and not ASSERT, because a failed assertion would leave the function before the
    // environment is put back.
    EXPECT_TRUE(WaitIdle(u));
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  for (const char* name : {"LANG", "LANGUAGE", "NOTIFY_SOCKET"}) ::unsetenv(name);

  std::lock_guard<std::mutex> lock(mu);
  // front() is evaluated only if the check fails, which is when the list has an element.
  EXPECT_TRUE(restarts.empty()) << restarts.front();
  EXPECT_EQ(logs.Count("is newest version :1.3.6", log::Level::Warning), 1u);
  EXPECT_EQ(
      logs.Count("apt-get update out:OK:1 http://deb.example bookworm InRelease", log::Level::Info),
      1u);
}

// Repeated upgrade commands (ten from the group server, then the cloud's own) make one
// pending upgrade: one run, whose attempts are posted to the worker one at a time, so that
// no command fills the upgrade worker's queue and none is dropped.
TEST(Upgrade, RepeatedCommandsMergeIntoOnePendingUpgrade) {
  Recorder rec;
  LogCapture logs(log::Level::Debug);
  Apt apt;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // Holds the first attempt inside apt-get until all the requests are in. Otherwise the run could
  // end early, and a late request would start a new one instead of merging. The time limit keeps a
  // failing test from hanging.
  apt.play = [&](auto& a, int, int) {
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait_for(lock, kWait, [&] { return open; });
    return a[0] == "update" ? kFail : kNewest;
  };
  upgrader u("1.3.6", apt.Deps());
  // True means that this request started a run, false that it was merged into the pending one.
  EXPECT_TRUE(u.request());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(u.request());
  EXPECT_EQ(u.pending(), 1u);
  {
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
    gateCv.notify_all();
  }
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(logs.Count("an upgrade is pending, merge msg:15 into it", log::Level::Info), 10u);
  EXPECT_EQ(logs.Count("upgrade failed, stop", log::Level::Warning), 1u);
  EXPECT_EQ(logs.CountContaining("could not be queued"), 0u);
  std::lock_guard<std::mutex> lock(apt.mu);
  // Eleven requests make one run of ten attempts, not eleven runs. Every refresh fails, so no
  // install is tried.
  EXPECT_EQ(apt.updates, 10);
  EXPECT_EQ(apt.posts, 10);  // the first attempt and nine after their waits
  EXPECT_EQ(apt.waits.size(), 9u);
}

// A wait between attempts holds no thread: it is a timer on the I/O context that posts the
// next attempt to the worker.
TEST(Upgrade, WaitsHoldNoThreadAndPostTheNextAttemptToTheWorker) {
  Recorder rec;
  LogCapture logs(log::Level::Debug);
  Apt apt;
  apt.play = [](auto& a, int updates, int) {
    return a[0] != "update" ? kNewest : updates <= 2 ? kFail : kUpdated;
  };
  std::set<std::thread::id> threads;
  std::mutex mu;
  auto deps = apt.Deps();
  auto exec = deps.exec;
  // Wraps the scripted runner to note the thread of each call. The lock is released before the
  // call is passed on, so it is never held together with the one in Apt.
  deps.exec = [&](const std::string& p, const std::vector<std::string>& args) {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    return exec(p, args);
  };
  upgrader u("1.3.6", deps);
  ASSERT_TRUE(u.request());
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(logs.Count("is newest version :1.3.6", log::Level::Warning), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(threads.size(), 1u);  // every attempt on the worker
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(apt.mu);
    // Posts count attempts, not apt-get calls: two failed refreshes, then a refresh and an install
    // together in the third attempt.
    EXPECT_EQ(apt.posts, 3);
  }
  // After the run, a command starts a new one.
  EXPECT_TRUE(u.request());
  EXPECT_TRUE(WaitIdle(u));
  // The refresh count carries on from the first run, so the new run starts at the fourth refresh,
  // succeeds at once and adds one more warning.
  EXPECT_EQ(logs.Count("is newest version :1.3.6", log::Level::Warning), 2u);
}

TEST(Upgrade, PendingWaitIsATimerThatEndsWithTheUpgrader) {
  Recorder rec;
  LogCapture logs(log::Level::Debug);
  Apt apt;
  apt.play = [](auto&, int, int) { return kFail; };
  auto deps = apt.Deps();
  // Far longer than the test may take: if destroying the upgrader waited for the timer, the
  // one-second limit below could not be met.
  deps.wait = [](int) { return std::chrono::hours(1); };
  auto u = std::make_unique<upgrader>("1.3.6", deps);
  u->upgradeMyselfNow(0);
  EXPECT_EQ(u->pending(), 1u);  // a timer, no thread waiting on it
  const auto t0 = std::chrono::steady_clock::now();
  u.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  std::lock_guard<std::mutex> lock(apt.mu);
  // The timer ended with the upgrader, so no second attempt was made.
  EXPECT_EQ(apt.updates, 1);
}

TEST_F(CommandsTest, UpgradeCommandStartsARunWithoutReply) {
  Apt apt;
  apt.play = [](auto& a, int, int) { return a[0] == "update" ? kUpdated : kNewest; };
  auto u = std::make_shared<upgrader>("1.3.6", apt.Deps());
  // Set before Start() and the delivery, so that the command runs the scripted apt-get and not the
  // system's.
  setProcessUpgrader(u);
  Start();
  auto [c, mq] = BringCloudOnline();
  ASSERT_TRUE(c);
  mq->Deliver("s", msg::IDUpgrade, "ignored", kRequester);
  EXPECT_TRUE(logs.WaitFor("is newest version :1.3.6", 1, kWait, log::Level::Warning));
  EXPECT_EQ(logs.Count("recv get upgrade cmd now", log::Level::Info), 1u);
  ExpectNoResponses(mq);
  // The process-wide upgrader must be cleared before this test returns: its callbacks point into
  // the local Apt, which later tests would otherwise reach after its destruction.
  setProcessUpgrader(nullptr);
}

}  // namespace
}  // namespace cloudtest
