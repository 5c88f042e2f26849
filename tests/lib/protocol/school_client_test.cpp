// The school client configuration, the factories' retry loop (with fake load balancer,
// fake client creation and recorded waits), the node status and the two body senders.

#include "lib/protocol/school_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/configure/config.h"
#include "lib/mq/client.h"
#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client_deps.h"
#include "testutil/log_capture.h"

namespace mqlib::protocol {
namespace {

using testutil::LogCapture;

// Drives the school client's configuration builder, connection factories, status publisher and
// body senders against in-memory fakes, so no load balancer or broker is contacted.
// fakeWorld::deps() hands the factories hooks that answer from a script and record every creation
// and wait, and the resulting fakeClient records what is sent through it. The Factory tests block
// until the retry loop succeeds, while the StartFactory tests run that loop step by step on an
// io_context they pump themselves. identity() supplies the node values that kOnline and kOffline
// spell out again, so the three must change together.
mq::ClientInfo identity(uint8_t type = mq::SchoolClient) {
  mq::ClientInfo i;
  i.ClientType = type;
  i.ClientName = "school";
  i.UUID = "u1";
  i.MacAddr = {"aa:bb:cc:dd:ee:ff"};
  i.MacAddrPresent = true;
  i.IPAddr = {"10.0.0.2"};
  i.IPAddrPresent = true;
  i.Protocol = 1;
  i.Version = "1.3.6";
  return i;
}

// Compared byte for byte, so field order counts. It matches only a configuration with client ID 7,
// this broker and the values of identity().
constexpr char kOnline[] =
    R"({"client_id":7,"state":1,"broker":"tcps://b.example:1884","type":2,"name":"school","uuid":"u1",)"
    R"("mac_addr":["aa:bb:cc:dd:ee:ff"],"ip":["10.0.0.2"],"protocol":1,"version":"1.3.6"})";
// Differs from kOnline in the state alone. A will is handed to the broker at connect time and
// published by the broker when the connection is lost, so its body has to be complete beforehand.
constexpr char kOffline[] =
    R"({"client_id":7,"state":0,"broker":"tcps://b.example:1884","type":2,"name":"school","uuid":"u1",)"
    R"("mac_addr":["aa:bb:cc:dd:ee:ff"],"ip":["10.0.0.2"],"protocol":1,"version":"1.3.6"})";

TEST(GetDefaultConfig, SchoolNodeGetsResponseBaseHelloWillAndResponseSubscription) {
  mq::Config cfg;
  cfg.Broker = "tcps://b.example:1884";
  cfg.ClientID = 7;
  cfg.Info = identity();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and
  // below. Broker, ClientID and Info must be set before the call, because topics and bodies are
  // derived from them.
  ASSERT_FALSE(GetDefaultConfig(cfg));
  EXPECT_EQ(cfg.ResponseTopic, "s/r/u1/");
  ASSERT_EQ(cfg.Hellos.size(), 1u);
  EXPECT_EQ(cfg.Hellos[0].Topic, "s/o/u1/1");
  EXPECT_EQ(cfg.Hellos[0].Qos, 2);
  EXPECT_TRUE(cfg.Hellos[0].Retained);
  EXPECT_EQ(cfg.Hellos[0].Body, kOnline);
  // The will shares the hello's topic and is retained too, so when it fires it replaces the online
  // status for later subscribers.
  EXPECT_EQ(cfg.Wills.Topic, "s/o/u1/1");
  EXPECT_EQ(cfg.Wills.Qos, 2);
  EXPECT_TRUE(cfg.Wills.Retained);
  EXPECT_EQ(cfg.Wills.Body, kOffline);
  ASSERT_EQ(cfg.Subscribes.size(), 1u);
  // This is the ResponseTopic with the multi-level wildcard added, so a response sent to any topic
  // below that base arrives.
  EXPECT_EQ(cfg.Subscribes[0].Topic, "s/r/u1/#");
  EXPECT_EQ(cfg.Subscribes[0].Qos, 2);
  // The caller's own subscriptions go here, apart from the default one in Subscribes; the defaults
  // must leave it alone.
  EXPECT_TRUE(cfg.SubscribeParam.empty());
}

TEST(GetDefaultConfig, AppNodeUsesTheAppTopics) {
  mq::Config cfg;
  // The client type alone selects the first topic level: a instead of s, with the rest of each
  // topic unchanged.
  cfg.Info = identity(mq::APPClient);
  ASSERT_FALSE(GetDefaultConfig(cfg));
  EXPECT_EQ(cfg.ResponseTopic, "a/r/u1/");
  ASSERT_EQ(cfg.Hellos.size(), 1u);
  EXPECT_EQ(cfg.Hellos[0].Topic, "a/o/u1/1");
  EXPECT_EQ(cfg.Wills.Topic, "a/o/u1/1");
  EXPECT_EQ(cfg.Subscribes[0].Topic, "a/r/u1/#");
}

TEST(GetDefaultConfig, UnknownTypeLeavesTheConfigurationAlone) {
  LogCapture logs;
  mq::Config cfg;
  cfg.Info = identity(mq::MonitorClient);
  // An unknown type is no error to the caller: the result is empty and the warning is the one sign
  // that nothing was filled in.
  EXPECT_FALSE(GetDefaultConfig(cfg));
  EXPECT_TRUE(logs.Has(log::Level::Warning, "unknown client type :3"));
  EXPECT_TRUE(cfg.ResponseTopic.empty());
  EXPECT_TRUE(cfg.Hellos.empty());
  EXPECT_TRUE(cfg.Wills.Topic.empty());
  EXPECT_TRUE(cfg.Subscribes.empty());
}

// A client that records what is sent through it.
class fakeClient : public mq::Client {
 public:
  // The given error is returned by every send method, after the call has been recorded; Disconnect
  // succeeds regardless.
  explicit fakeClient(mq::Config cfg, utils::Error sendErr = {})
      : cfg_(std::move(cfg)), err_(std::move(sendErr)) {}

  utils::Error SendSyncRequestMessage(const std::string& topic, uint8_t qos, std::string_view body,
                                      utils::U32 expect, mq::ResMsg& out) override {
    // The expected ID is stored as a flag and a value, so a test can tell an expected ID from none
    // at all.
    calls.push_back({"sync", topic, qos, std::string(body), expect.Valid, expect.Value});
    // Set even when an error is returned. The sender tests look for this 3 to see that the
    // client's answer reaches the caller.
    out.ID = 3;
    return err_;
  }
  utils::Error SendRequestMessage(const std::string& topic, uint8_t qos,
                                  std::string_view body) override {
    calls.push_back({"req", topic, qos, std::string(body), false, 0});
    return err_;
  }
  utils::Error SendResponseMessage(const std::optional<mq::PeerInfo>& peer, uint8_t code,
                                   uint32_t msgID, std::string_view body) override {
    // The shared record is reused here: topic holds the peer ID, or nothing without a peer,
    // qosOrCode holds the response code and value the message ID.
    calls.push_back({"resp", peer ? peer->GetPeerID() : "", code, std::string(body), true, msgID});
    return err_;
  }
  utils::Error SendRetainMessage(const std::string& topic, std::string_view body) override {
    // The interface passes no QoS for a retained message, so this 1 is only a filler of the record
    // and proves nothing about the real one.
    calls.push_back({"retain", topic, 1, std::string(body), false, 0});
    return err_;
  }
  utils::Error Disconnect() override {
    ++disconnects;
    return {};
  }
  // Fixed at 1 and thus different from the configured 7, so a status body built from this ID would
  // not match kOnline.
  uint32_t GetClientID() const override { return 1; }
  int64_t GetLoadBalanceClientID() const override { return cfg_.ClientID; }
  const mq::Config& GetConfig() const override { return cfg_; }

  struct call {
    std::string kind;
    std::string topic;  // or the peer ID
    unsigned qosOrCode;
    std::string body;
    bool valid;
    uint32_t value;
  };
  std::vector<call> calls;
  // Atomic, so the count can be read while another thread disconnects.
  std::atomic<int> disconnects{0};

 private:
  mq::Config cfg_;
  utils::Error err_;
};

// Fake dependencies of the factories: scripted load-balancer answers, recorded client
// creations and waits.
struct fakeWorld {
  // The defaults let a test write just an error and an ID: {{}, 7} is a success with ID 7 and a
  // TLS broker. A third value replaces the broker.
  struct answer {
    utils::Error err;
    int64_t id = 0;
    std::string broker = "tcps://b.example:1884";
  };
  std::vector<answer> answers;  // the last one repeats
  // Counts the exchanges and keeps growing past the end of answers, so 0 proves that the load
  // balancer was not asked.
  size_t next = 0;
  // Indexed by creation attempt, not by exchange. An empty error at an index also means success.
  std::vector<utils::Error> createErrs;  // per creation; none left: success
  std::vector<int> waits;
  std::vector<std::string> createdIDs;
  std::vector<mq::Config> createdCfgs;
  std::vector<std::shared_ptr<fakeClient>> clients;
  // When set, an exchange is not answered at once: its `done` is kept here.
  bool holdExchanges = false;
  // The test must call a held entry itself; until then the factory sees an exchange that is still
  // open.
  std::vector<authDone> heldExchanges;

  // The hooks capture this world by pointer, so it has to stay in place and outlive every attempt
  // started with them.
  factoryDeps deps() {
    factoryDeps d;
    d.auth = [this](const std::string& uuid, const std::string& name, uint8_t type,
                    const std::string& ver, authDone done) {
      EXPECT_EQ(name, "school");
      EXPECT_EQ(type, mq::SchoolClient);
      EXPECT_EQ(ver, "1.3.6");
      // The index is clamped to the last entry: with two answers, the third exchange reads index 1
      // again. At least one answer must be scripted before an exchange, as an empty list has no
      // valid index.
      const answer& a = answers[std::min(next, answers.size() - 1)];
      ++next;
      mq::ClientInfo info = identity();
      info.UUID = uuid;
      if (holdExchanges) {
        heldExchanges.push_back(std::move(done));
        return;
      }
      // Completes inside the auth call, on the caller's stack, so the factories must cope with an
      // answer that arrives before auth returns.
      done(a.err, authResult{a.id, a.broker}, info);
    };
    // Gives the identity where no exchange delivers one, as for the group client.
    d.clientInfo = [](const std::string& uuid, const std::string& name, uint8_t type,
                      const std::string& ver) {
      mq::ClientInfo i = identity(type);
      i.UUID = uuid;
      i.ClientName = name;
      i.Version = ver;
      return i;
    };
    d.newClient = [this](const std::string& id, const mq::Config* cfg, mq::MessageHandler h,
                         std::shared_ptr<mq::Client>& out) {
      EXPECT_TRUE(h);
      // ID and configuration are recorded before the scripted error is looked up, so failed
      // creations show up in both lists. clients holds successes only, and its indexes can
      // therefore differ from theirs.
      createdIDs.push_back(id);
      createdCfgs.push_back(*cfg);
      size_t n = createdIDs.size() - 1;
      // With one scripted error, creation 0 fails and creation 1 lies past the end and succeeds.
      if (n < createErrs.size() && createErrs[n]) return createErrs[n];
      auto made = std::make_shared<fakeClient>(*cfg);
      clients.push_back(made);
      out = made;
      return utils::Error();
    };
    // The waits are recorded and last no time.
    d.second = std::chrono::steady_clock::duration::zero();
    // Gets the count before it is multiplied by the length of d.second, so the recorded waits are
    // 1, 2, 4 whether a second lasts nothing or an hour.
    d.onWait = [this](int s) { waits.push_back(s); };
    return d;
  }
};

// The newClient hook expects a handler that is set, so even tests that receive no message must
// pass one.
mq::MessageHandler nopHandler() {
  return [](mq::Client*, const topic::Value&, std::string_view,
            const std::optional<mq::PeerInfo>&) { return utils::Error(); };
}

// Neither filter overlaps the default s/r/u1/#, which lets a test see which list a subscription
// ended up in.
std::vector<mq::TopicQos> ownerSubscriptions() {
  return {{"s/i/u1/#", 1}, {"s/i/all/#", 1}};
}

TEST(Factory, RetryDelayDoublesUpTo600) {
  // The argument counts failures from 1 and the delay is 2 to the power n-1: failure 10 gives 512,
  // while failure 11 would give 1024 and is held at 600.
  std::vector<int> got;
  for (int n = 1; n <= 13; ++n) got.push_back(factoryRetryDelay(n));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
}

TEST(Factory, SchoolClientAfterFourFailuresWaits1248AndGetsSchool7) {
  LogCapture logs;
  fakeWorld w;
  for (int i = 0; i < 4; ++i) w.answers.push_back({utils::Error("http request failed"), 0});
  w.answers.push_back({{}, 7});
  bool stateCalled = false;
  std::shared_ptr<mq::Client> c;
  ASSERT_FALSE(newSchoolClientWith(
      w.deps(), "1.3.6", "u1", ownerSubscriptions(), nopHandler(),
      [&](mq::Client*, mq::ConnectState) { stateCalled = true; }, c));
  ASSERT_NE(c, nullptr);
  // One wait per failure and none after the fifth attempt, which succeeds.
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 4, 8}));
  // The ID given by the load balancer is appended to form the MQTT client ID, here 7.
  EXPECT_EQ(w.createdIDs, std::vector<std::string>{"school__7"});
  EXPECT_TRUE(logs.Has(log::Level::Warning,
                       "get client id failed, err:http request failed, retry next time:1"));
  EXPECT_TRUE(logs.Has(log::Level::Warning,
                       "get client id failed, err:http request failed, retry next time:8"));
  const mq::Config& cfg = w.createdCfgs.at(0);
  EXPECT_EQ(cfg.ResponseTopic, "s/r/u1/");
  EXPECT_EQ(cfg.Broker, "tcps://b.example:1884");
  EXPECT_EQ(cfg.ClientID, 7);
  EXPECT_EQ(cfg.RequestTimeout, 0u);
  EXPECT_EQ(cfg.Info.UUID, "u1");
  ASSERT_EQ(cfg.Hellos.size(), 1u);
  EXPECT_EQ(cfg.Hellos[0].Body, kOnline);
  EXPECT_EQ(cfg.Wills.Body, kOffline);
  ASSERT_EQ(cfg.Subscribes.size(), 1u);
  EXPECT_EQ(cfg.Subscribes[0].Topic, "s/r/u1/#");
  ASSERT_EQ(cfg.SubscribeParam.size(), 2u);
  EXPECT_EQ(cfg.SubscribeParam[0].Topic, "s/i/u1/#");
  EXPECT_EQ(cfg.SubscribeParam[1].Topic, "s/i/all/#");
  ASSERT_TRUE(cfg.ConnectHandler);
  // fakeClient never reports a connection state, so the handler is called by hand to show that it
  // leads to the caller's callback.
  cfg.ConnectHandler(nullptr, mq::ConnectSuccess);
  EXPECT_TRUE(stateCalled);
}

TEST(Factory, WaitsAfterTheTenthFailureAre512ThenCappedAt600) {
  LogCapture logs;
  fakeWorld w;
  for (int i = 0; i < 12; ++i) w.answers.push_back({utils::Error("sign failed"), 0});
  w.answers.push_back({{}, 3});
  std::shared_ptr<mq::Client> c;
  // An empty subscription list and a null state handler are both accepted.
  ASSERT_FALSE(newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, c));
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}));
}

TEST(Factory, ClientIDZeroAndCreationFailuresAreRetried) {
  LogCapture logs;
  fakeWorld w;
  // The first answer carries no error, yet ID 0 counts as a failure and costs wait 1. The second
  // gives ID 9, but the creation fails and costs wait 2: both kinds of failure advance the same
  // counter. The next creation succeeds.
  w.answers = {{{}, 0}, {{}, 9}};
  w.createErrs = {utils::Error("can not find broker info")};
  std::shared_ptr<mq::Client> c;
  ASSERT_FALSE(newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, c));
  EXPECT_TRUE(logs.Has(log::Level::Warning, "client id is invaild from auth ret"));
  EXPECT_TRUE(logs.Has(log::Level::Warning,
                       "new mqtt client failed, err:can not find broker info, retry next time:2"));
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2}));
  EXPECT_EQ(w.createdIDs, (std::vector<std::string>{"school__9", "school__9"}));
  // Each attempt builds a fresh configuration: one hello, one response subscription.
  EXPECT_EQ(w.createdCfgs[1].Hellos.size(), 1u);
  EXPECT_EQ(w.createdCfgs[1].Subscribes.size(), 1u);
}

TEST(Factory, CloudBrokerWithoutTLSIsRefusedAndAskedForAgain) {
  LogCapture logs;
  fakeWorld w;
  // The upper-case scheme and the URL without any scheme are refused as well, so the check ignores
  // case and demands a known TLS scheme.
  const char* plain[] = {"tcp://evil.example:1883", "mqtt://evil.example:1883",
                         "ws://evil.example:80/mqtt", "TCP://evil.example:1883",
                         "evil.example:1883"};
  for (const char* b : plain) w.answers.push_back({{}, 5, b});
  w.answers.push_back({{}, 5, "wss://b.example:443/mqtt"});
  std::shared_ptr<mq::Client> c;
  ASSERT_FALSE(newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, c));
  // No client was made for a plain-text broker: the password never went out.
  ASSERT_EQ(w.createdCfgs.size(), 1u);
  EXPECT_EQ(w.createdCfgs[0].Broker, "wss://b.example:443/mqtt");
  // Each refusal counts as a failed attempt and lengthens the wait like any other; the sixth
  // answer is taken.
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 4, 8, 16}));
  EXPECT_TRUE(logs.Has(log::Level::Error,
                       "refuse broker without tls:tcp://evil.example:1883, retry next time:1"));
  EXPECT_TRUE(logs.Has(log::Level::Error,
                       "refuse broker without tls:ws://evil.example:80/mqtt, retry next time:4"));

  // Every TLS transport is taken as it is.
  for (const char* b : {"tcps://b:1884", "ssl://b:1884", "tls://b:1884", "mqtts://b:8883",
                        "mqtt+ssl://b:8883", "SSL://b:1884"}) {
    // A fresh world per scheme keeps waits and createdCfgs empty at the start of each round. The
    // broker must come through unchanged, including the upper-case scheme.
    fakeWorld ok;
    ok.answers.push_back({{}, 5, b});
    ASSERT_FALSE(newSchoolClientWith(ok.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, c));
    EXPECT_TRUE(ok.waits.empty()) << b;
    ASSERT_EQ(ok.createdCfgs.size(), 1u) << b;
    EXPECT_EQ(ok.createdCfgs[0].Broker, b);
  }
}

// A TLS URL that names no broker is no plain-text broker: it is refused with its own reason
// (the URL and why it is unusable) and asked for again, and /ready can name it.
TEST(Factory, CloudBrokerURLWithoutHostIsRefusedForWhatItIs) {
  LogCapture logs;
  fakeWorld w;
  // The first URL ends after the scheme and the second has only a port. Both pass the TLS check,
  // so a separate check for the host has to catch them.
  for (const char* b : {"tcps://", "tcps://:1884"}) w.answers.push_back({{}, 5, b});
  w.answers.push_back({{}, 5, "tcps://b.example:1884"});
  std::shared_ptr<mq::Client> c;
  ASSERT_FALSE(newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, c));
  ASSERT_EQ(w.createdCfgs.size(), 1u);
  EXPECT_EQ(w.createdCfgs[0].Broker, "tcps://b.example:1884");
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logs.Has(log::Level::Error,
                       "refuse invalid broker url:tcps:// (broker url \"tcps://\" has no host), "
                       "retry next time:1"));
  EXPECT_TRUE(logs.Has(log::Level::Error,
                       "refuse invalid broker url:tcps://:1884 (broker url \"tcps://:1884\" has "
                       "no host), retry next time:2"));
  // Goes through all captured lines, so a second, misleading reason logged next to the right one
  // would fail the test.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("without tls"), std::string::npos) << m;
}

TEST(Factory, GroupClientUsesTheUUIDAsClientIDAndClientIDZero) {
  LogCapture logs;
  fakeWorld w;
  // Only the first creation fails, so the configuration of the successful one is at index 1.
  w.createErrs = {utils::Error("boom")};
  std::shared_ptr<mq::Client> c;
  ASSERT_FALSE(newGroupSchoolClientWith(w.deps(), "tcps://10.0.0.9:1884", "1.3.6", "u1",
                                        ownerSubscriptions(), nopHandler(), nullptr, c));
  EXPECT_TRUE(logs.Has(log::Level::Warning, "new mqtt client failed, err:boom, retry next time:1"));
  EXPECT_EQ(w.waits, std::vector<int>{1});
  // The UUID itself is the MQTT client ID, and the retry uses it again.
  EXPECT_EQ(w.createdIDs, (std::vector<std::string>{"u1", "u1"}));
  const mq::Config& cfg = w.createdCfgs.at(1);
  EXPECT_EQ(cfg.Broker, "tcps://10.0.0.9:1884");
  EXPECT_EQ(cfg.ClientID, 0);
  EXPECT_EQ(cfg.ResponseTopic, "s/r/u1/");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test: 0 on a match, npos otherwise.
  EXPECT_EQ(cfg.Hellos.at(0).Body.rfind(
                R"({"client_id":0,"state":1,"broker":"tcps://10.0.0.9:1884",)", 0),
            0u);
  EXPECT_EQ(cfg.SubscribeParam.size(), 2u);
  EXPECT_EQ(w.next, 0u);  // no load-balancer exchange
}

// The factories without waiting, on the test's own I/O context.
class StartFactory : public ::testing::Test {
 protected:
  // calls is a counter rather than a flag, so an outcome delivered twice is noticed.
  struct outcome {
    int calls = 0;
    std::thread::id thread;
    utils::Error err;
    std::shared_ptr<mq::Client> client;
  };
  // Writes to the fixture without a lock, which works because the test's own thread is the one
  // running ctx.
  ConnectDone record() {
    return [this](const utils::Error& err, std::shared_ptr<mq::Client> c) {
      ++got.calls;
      got.thread = std::this_thread::get_id();
      got.err = err;
      got.client = std::move(c);
    };
  }
  factoryDeps deps(std::chrono::steady_clock::duration second) {
    factoryDeps d = world.deps();
    // Puts every step on ctx, so nothing proceeds until the test runs it and a test can stop
    // between two steps.
    d.executor = ctx.get_executor();
    // Scales the waits: with 1 ms the first retry waits 1 ms, with an hour it does not end within
    // a test.
    d.second = second;
    return d;
  }
  // Runs the context until `done` holds (false when it has nothing left to run first).
  bool runUntil(const std::function<bool()>& done) {
    // The condition is tested before each handler, so the loop stops right after the step that
    // fulfils it and leaves later handlers queued. A result of 0 means that five seconds passed or
    // no work was left, and the condition then decides.
    while (!done()) {
      if (ctx.run_one_for(std::chrono::seconds(5)) == 0) return done();
    }
    return true;
  }

  LogCapture logs;
  boost::asio::io_context ctx;
  fakeWorld world;
  outcome got;
};

TEST_F(StartFactory, OutcomeRunsOnceOnTheExecutorNeverInsideTheCall) {
  world.answers.push_back({utils::Error("http request failed"), 0});
  world.answers.push_back({{}, 7});
  auto attempt = startSchoolClientWith(deps(std::chrono::milliseconds(1)), "1.3.6", "u1",
                                       ownerSubscriptions(), nopHandler(), nullptr, record());
  // The work has only been queued so far, which gives the caller time to store the attempt handle
  // before any callback.
  EXPECT_EQ(got.calls, 0);
  ctx.run();
  EXPECT_EQ(got.calls, 1);
  EXPECT_FALSE(got.err);
  ASSERT_NE(got.client, nullptr);
  EXPECT_EQ(got.thread, std::this_thread::get_id());
  EXPECT_EQ(world.waits, std::vector<int>{1});
  EXPECT_EQ(world.createdIDs, std::vector<std::string>{"school__7"});
  // A Cancel after the client was handed over changes nothing.
  attempt->Cancel();
  // A context that ran out of work is stopped, and run() would return at once. Without restart()
  // anything queued by the Cancel would go unseen.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(got.calls, 1);
  // After the hand-over the client belongs to the receiver, so Cancel must not disconnect it.
  EXPECT_EQ(world.clients.at(0)->disconnects, 0);
}

// The retry wait is a timer: a Cancel during it ends the attempts at once, with no client.
TEST_F(StartFactory, CancelDuringTheRetryWait) {
  world.answers.push_back({utils::Error("http request failed"), 0});
  world.answers.push_back({{}, 7});
  // With an hour as the unit, the first wait can end in time only through Cancel.
  auto attempt = startGroupSchoolClientWith(deps(std::chrono::hours(1)), "tcps://10.0.0.9:1884",
                                            "1.3.6", "u1", {}, nopHandler(), nullptr, record());
  // Setting this after the start is early enough, because the first creation happens only once ctx
  // runs.
  world.createErrs = {utils::Error("boom")};
  ASSERT_TRUE(runUntil([&] { return !world.waits.empty(); }));
  EXPECT_EQ(world.waits, std::vector<int>{1});
  attempt->Cancel();
  attempt->Cancel();  // twice is once
  auto start = std::chrono::steady_clock::now();
  ctx.run();  // returns: nothing waits any more
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.err.Text(), "connection attempt cancelled");
  EXPECT_EQ(got.client, nullptr);
  EXPECT_EQ(world.createdIDs, std::vector<std::string>{"u1"});  // the failed first attempt only
}

// The exchange with the load balancer is in flight when the attempts are cancelled: its
// answer, when it comes, creates nothing.
TEST_F(StartFactory, CancelWhileTheExchangeIsInFlight) {
  world.holdExchanges = true;
  world.answers.push_back({{}, 7});
  auto attempt = startSchoolClientWith(deps(std::chrono::seconds(1)), "1.3.6", "u1", {},
                                       nopHandler(), nullptr, record());
  ASSERT_TRUE(runUntil([&] { return world.heldExchanges.size() == 1; }));
  attempt->Cancel();
  ctx.run();
  // The outcome arrives although the exchange is still open: cancelling does not wait for the
  // answer.
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.err.Text(), "connection attempt cancelled");
  // A valid answer that would normally lead to a client, so the empty createdIDs below is due to
  // the cancellation alone.
  world.heldExchanges[0]({}, authResult{7, "tcps://b.example:1884"}, identity());
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(world.createdIDs.empty());
  EXPECT_EQ(got.calls, 1);
}

// A client created but not handed over yet when Cancel comes is disconnected, and the
// outcome is the cancellation.
TEST_F(StartFactory, ClientCreatedButNotHandedOverIsDisconnectedByCancel) {
  world.answers.push_back({{}, 7});
  auto attempt = startSchoolClientWith(deps(std::chrono::seconds(1)), "1.3.6", "u1", {},
                                       nopHandler(), nullptr, record());
  while (world.createdIDs.empty()) ASSERT_EQ(ctx.run_one(), 1u);
  // Running one handler at a time stops exactly between creation and hand-over, since the outcome
  // is delivered by a later handler.
  EXPECT_EQ(got.calls, 0);
  attempt->Cancel();
  ASSERT_EQ(world.clients.size(), 1u);
  EXPECT_EQ(world.clients[0]->disconnects, 1);  // at once: this thread is no I/O thread
  ctx.run();
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.err.Text(), "connection attempt cancelled");
  EXPECT_EQ(got.client, nullptr);
}

// The waits and log lines are those of the waiting factory, over real (shortened) timers.
TEST_F(StartFactory, RetryWaitsDoubleOnTheTimer) {
  for (int i = 0; i < 4; ++i) world.answers.push_back({utils::Error("sign failed"), 0});
  world.answers.push_back({{}, 3});
  auto start = std::chrono::steady_clock::now();
  auto attempt = startSchoolClientWith(deps(std::chrono::milliseconds(10)), "1.3.6", "u1", {},
                                       nopHandler(), nullptr, record());
  ctx.run();
  // The waits add up to 1+2+4+8 = 15 units of 10 ms. Timers do not fire early, so 150 ms is a firm
  // lower limit; there is no upper one, as a busy machine may be slower.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(world.waits, (std::vector<int>{1, 2, 4, 8}));
  EXPECT_TRUE(
      logs.Has(log::Level::Warning, "get client id failed, err:sign failed, retry next time:8"));
  EXPECT_EQ(got.calls, 1);
  EXPECT_FALSE(got.err);
}

// The broker's password and CA file come from the library record, read by the factories
// when they create a client (the client itself reads no configuration).
TEST(Factory, ClientsGetTheRecordsBrokerPasswordAndCAFile) {
  auto& cs = configure::Global().CloudServer;
  // The record is global to the process, so a full copy is kept to undo the changes for the tests
  // that follow.
  const configure::CloudServerCfg saved = cs;
  cs.BrokerPassword = "pw-of-the-record-29";
  cs.BrokerCaFile = "/etc/orvix/ca-of-the-record.pem";
  fakeWorld w;
  w.answers.push_back({{}, 7});
  std::shared_ptr<mq::Client> school, group;
  utils::Error schoolErr =
      newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, school);
  utils::Error groupErr = newGroupSchoolClientWith(w.deps(), "tcps://10.0.0.9:1884", "1.3.6", "u1",
                                                   {}, nopHandler(), nullptr, group);
  // Restored before the first ASSERT, because a failing ASSERT leaves the function and would skip
  // it.
  cs = saved;
  ASSERT_FALSE(schoolErr);
  ASSERT_FALSE(groupErr);
  ASSERT_EQ(w.createdCfgs.size(), 2u);
  for (const mq::Config& cfg : w.createdCfgs) {
    // The loop covers the group client too: with GroupBrokerPassword left as it was, that client
    // gets BrokerPassword.
    EXPECT_EQ(cfg.BrokerPassword, "pw-of-the-record-29");
    EXPECT_EQ(cfg.BrokerCAFile, "/etc/orvix/ca-of-the-record.pem");
  }
}

// With a password of its own for the group server's broker, that broker never learns the
// cloud's; the cloud's broker keeps its own.
TEST(Factory, GroupClientGetsTheGroupServersOwnPassword) {
  auto& cs = configure::Global().CloudServer;
  const configure::CloudServerCfg saved = cs;
  cs.BrokerPassword = "pw-of-the-cloud-broker";
  // Once set, this takes the place of BrokerPassword for the group client only.
  cs.GroupBrokerPassword = "pw-of-the-group-broker";
  fakeWorld w;
  w.answers.push_back({{}, 7});
  std::shared_ptr<mq::Client> school, group;
  utils::Error schoolErr =
      newSchoolClientWith(w.deps(), "1.3.6", "u1", {}, nopHandler(), nullptr, school);
  utils::Error groupErr = newGroupSchoolClientWith(w.deps(), "tcps://10.0.0.9:1884", "1.3.6", "u1",
                                                   {}, nopHandler(), nullptr, group);
  cs = saved;
  ASSERT_FALSE(schoolErr);
  ASSERT_FALSE(groupErr);
  ASSERT_EQ(w.createdCfgs.size(), 2u);
  // Indexes follow the order of creation: the school client first, then the group client.
  EXPECT_EQ(w.createdCfgs[0].BrokerPassword, "pw-of-the-cloud-broker");
  EXPECT_EQ(w.createdCfgs[1].BrokerPassword, "pw-of-the-group-broker");
}

TEST(Factory, EmptyVersionStopsTheProcess) {
  // The call runs in a child process, so the exit does not end the test run. The pattern is
  // matched against the child's stderr, where the message has to appear.
  EXPECT_DEATH(versionCheck(""), "please input version");
}

// Uses the client ID and broker contained in kOnline, so a published status can be compared with
// it directly.
mq::Config schoolConfig() {
  mq::Config cfg;
  cfg.Broker = "tcps://b.example:1884";
  cfg.ClientID = 7;
  cfg.Info = identity();
  return cfg;
}

TEST(NodeStatus, PublishesTheRetainedOnlineStatus) {
  LogCapture logs;
  fakeClient c(schoolConfig());
  EXPECT_EQ(SendNodeStatus(&c), 0);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].kind, "retain");
  EXPECT_EQ(c.calls[0].topic, "s/o/u1/1");
  EXPECT_EQ(c.calls[0].body, kOnline);
}

TEST(NodeStatus, FailedPublishIsLoggedAndStillReturnsZero) {
  LogCapture logs;
  fakeClient c(schoolConfig(), utils::Error("mq connect is nil"));
  // A result of 0 says that a status was built and a send was tried, not that the broker got it;
  // the log tells of the failure.
  EXPECT_EQ(SendNodeStatus(&c), 0);
  EXPECT_TRUE(logs.Has(log::Level::Warning, "send request failed, err:mq connect is nil"));
}

TEST(NodeStatus, NoClientOrUnknownTypeGivesMinusOne) {
  LogCapture logs;
  EXPECT_EQ(SendNodeStatus(nullptr), -1);
  EXPECT_TRUE(logs.Has(log::Level::Error, "mqtt client is nil"));
  mq::Config cfg = schoolConfig();
  // fakeClient takes a copy of the configuration, so changing cfg again further down does not
  // affect c.
  cfg.Info.ClientType = 9;
  fakeClient c(cfg);
  EXPECT_EQ(SendNodeStatus(&c), -1);
  EXPECT_TRUE(logs.Has(log::Level::Warning, "unknown client type :9"));
  EXPECT_TRUE(c.calls.empty());
  cfg.Info.ClientType = mq::APPClient;
  fakeClient app(cfg);
  EXPECT_EQ(SendNodeStatus(&app), 0);
  EXPECT_EQ(app.calls.at(0).topic, "a/o/u1/1");
}

TEST(Senders, ResponseNeedsClientAndBody) {
  LogCapture logs;
  school::HTTPResponse body;
  // The first byte is not valid UTF-8 on its own, which shows that Data goes out raw rather than
  // as JSON text.
  body.Data = "\x89PNG raw";
  // The peer ID is the base followed by the number, giving s/r/cloud/258 below.
  mq::PeerInfo peer{"s/r/cloud/", 258};
  EXPECT_EQ(SendResponseMsg(nullptr, peer, 0, 5, &body).Text(), "mqtt client is nil");
  EXPECT_TRUE(logs.Has(log::Level::Error, "mqtt client is nil"));
  fakeClient c(schoolConfig());
  EXPECT_EQ(SendResponseMsg(&c, peer, 0, 5, nullptr).Text(), "invalid msg");
  EXPECT_TRUE(c.calls.empty());
  EXPECT_FALSE(SendResponseMsg(&c, peer, 9, 5, &body));
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].kind, "resp");
  EXPECT_EQ(c.calls[0].topic, "s/r/cloud/258");
  EXPECT_EQ(c.calls[0].qosOrCode, 9u);
  EXPECT_EQ(c.calls[0].value, 5u);
  EXPECT_EQ(c.calls[0].body, "\x89PNG raw");
}

TEST(Senders, SyncRequestUsesQoS1AndExpectsTheIDOnlyWhenNotZero) {
  LogCapture logs;
  school::TokenRequest body;
  mq::ResMsg out;
  EXPECT_EQ(SendSyncRequest(nullptr, "s/o/u1/100", &body, 101, out).Text(), "mqtt client is nil");
  fakeClient c(schoolConfig());
  EXPECT_EQ(SendSyncRequest(&c, "s/o/u1/100", nullptr, 101, out).Text(), "invalid msg");
  // 101 is passed on as the expected message ID, whereas the 0 in the next call means that none is
  // expected.
  EXPECT_FALSE(SendSyncRequest(&c, "s/o/u1/100", &body, 101, out));
  EXPECT_FALSE(SendSyncRequest(&c, "s/o/u1/100", &body, 0, out));
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0].kind, "sync");
  EXPECT_EQ(c.calls[0].topic, "s/o/u1/100");
  EXPECT_EQ(c.calls[0].qosOrCode, 1u);
  // A request with no field set serialises to an empty body and is still sent; only a null pointer
  // is refused.
  EXPECT_EQ(c.calls[0].body, "");
  EXPECT_TRUE(c.calls[0].valid);
  EXPECT_EQ(c.calls[0].value, 101u);
  EXPECT_FALSE(c.calls[1].valid);
  EXPECT_EQ(out.ID, 3u);
}

TEST(Senders, AsyncRequestEndsOnTheExecutorWithTheClientsAnswer) {
  LogCapture logs;
  boost::asio::io_context ctx;
  school::TokenRequest body;
  auto c = std::make_shared<fakeClient>(schoolConfig());
  std::vector<std::string> errs;
  std::vector<uint32_t> ids;
  // Captures the vectors by reference, so they must live until ctx.run() has delivered all the
  // outcomes.
  auto record = [&](const utils::Error& err, mq::ResMsg m) {
    errs.push_back(err.Text());
    ids.push_back(m.ID);
  };
  // Bad arguments are reported through the callback too, not by a return value, so a caller has
  // one place to handle errors.
  SendRequestAsync(ctx.get_executor(), nullptr, "s/o/u1/100", &body, 101, record);
  SendRequestAsync(ctx.get_executor(), c.get(), "s/o/u1/100", nullptr, 101, record);
  SendRequestAsync(ctx.get_executor(), c.get(), "s/o/u1/100", &body, 101, record);
  EXPECT_TRUE(errs.empty());  // never inside the call
  ctx.run();
  // The outcomes come in the order of the calls, and the empty text is the success of the third.
  EXPECT_EQ(errs, (std::vector<std::string>{"mqtt client is nil", "invalid msg", ""}));
  EXPECT_EQ(ids.back(), 3u);
  // The two refused requests never reached the client.
  ASSERT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(c->calls[0].kind, "sync");
  EXPECT_EQ(c->calls[0].qosOrCode, 1u);
  EXPECT_TRUE(c->calls[0].valid);
  EXPECT_EQ(c->calls[0].value, 101u);
}

}  // namespace
}  // namespace mqlib::protocol
