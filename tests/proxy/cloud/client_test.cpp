// The cloud client: token upkeep, stopping, inbound request dispatch and the tunnel map.

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <type_traits>

#include "lib/protocol/school/school.h"
#include "proxy/cloud/dispatch.h"
#include "proxy/cloud/relay.h"
#include "tests/proxy/cloud/fakes.h"
#include "tests/testutil/http_server.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::ConnectSuccess;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;
using mqlib::ws_msg::Reconnect;

TEST(CloudTiming, ProductValues) {
  // Pins the default values, since tests below replace some of them in the fixture's own timing.
  // With these defaults the tick after a stored token comes at 7200 - 3 = 7197 s.
  Timing t;
  EXPECT_EQ(t.tokenFlushPeriod, std::chrono::seconds(7200));
  EXPECT_EQ(t.tokenRequestDelay, std::chrono::seconds(3));
  EXPECT_EQ(t.reconnectDelay, std::chrono::seconds(5));
  EXPECT_EQ(t.joinRetry, std::chrono::seconds(30));
}

// ---- token upkeep ----

TEST_F(CloudTest, StoredTokenResetsTheTickToPeriodMinusRequestDelay) {
  // The period starts at the full 10 s and becomes 10 - 3 = 7 s once the token from the join is
  // stored. The change of flushTokenPeriod is therefore also the sign that the token has arrived.
  timing.tokenFlushPeriod = std::chrono::seconds(10);
  timing.tokenRequestDelay = std::chrono::seconds(3);
  Start();
  svc->SchoolInfoChanged("u1", "1");
  auto mq = proto.WaitCall(1);
  ASSERT_TRUE(mq);
  auto c = svc->getClientByPeer(PeerCloud);
  EXPECT_EQ(c->flushTokenPeriod(), std::chrono::seconds(10));
  // The factory call can be seen before the cloud client has recorded the messaging client it
  // returned, so the test waits for ownership before it fires events.
  ASSERT_TRUE(WaitOwns(c, mq));
  mq->Fire(mq::Connecting);
  mq->Fire(mq::ConnectSuccess);
  ASSERT_TRUE(rec.WaitUntil([&] { return c->flushTokenPeriod() != std::chrono::seconds(10); }));
  EXPECT_EQ(c->flushTokenPeriod(), std::chrono::seconds(7));
  EXPECT_EQ(c->getToken(), "tok-join");
}

TEST_F(CloudTest, TickFetchesTokensPeriodically) {
  // Short values let two ticks pass within the wait. A stored token then leaves a period of 150 -
  // 10 = 140 ms, which is checked below.
  timing.tokenFlushPeriod = std::chrono::milliseconds(150);
  timing.tokenRequestDelay = std::chrono::milliseconds(10);
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // Every tick sends one request, whose answer is stored and restarts the tick.
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 2));
  auto reqs = Publishes(linked.mq, mqlib::msg::IDTokenRequest);
  EXPECT_EQ(reqs[0].topic, "s/o/u1/100");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_TRUE(reqs[0].expectValid);
  EXPECT_EQ(reqs[0].expect, 101u);
  ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getToken() == "tok-fresh"; }));
  EXPECT_EQ(linked.c->flushTokenPeriod(), std::chrono::milliseconds(140));
  // Ticks go on while the test reads, so the entry is searched for in the whole list and not
  // expected at its end.
  auto infos = ws->Infos();
  EXPECT_NE(
      std::find(infos.begin(), infos.end(), CloudInfoCall{PeerCloud, "tok-fresh", ConnectSuccess}),
      infos.end());
}

TEST_F(CloudTest, GetNewTokenTwiceWhileARequestIsPendingSendsOne) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // The answer is held behind the gate "tok" until Open is called, which keeps the request pending
  // for as long as the test needs it.
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 0, R"({"token":"tok-2"})", "tok"});
  svc->GetNewToken(PeerCloud);
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(logs.WaitFor("token request of client:1 is pending"));
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 1));
  // And once more while the request is on its way.
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(logs.WaitFor("token request of client:1 is pending", 2));
  proto.script.Open("tok");
  ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getToken() == "tok-2"; }));
  // Three calls, one request: the first call sends it and the other two end in the "is pending"
  // log line. The count is taken after the answer was stored, so a request sent in between would
  // show.
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDTokenRequest), 1u);
  // The stored token went to the local server with the state of the moment.
  auto infos = ws->Infos();
  EXPECT_EQ(infos.back(), (CloudInfoCall{PeerCloud, "tok-2", ConnectSuccess}));
}

// A flood of token asks while the strand is held: what the queued asks already cover is
// merged into them (memory stays bounded), and one request goes out.
TEST_F(CloudTest, FloodOfTokenAsksIsMergedPastItsBound) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  {
    auto hold = HoldStrand(*linked.c);
    for (size_t i = 0; i < client::kTokenAsksQueued + 5; ++i) svc->GetNewToken(PeerCloud);
    EXPECT_EQ(logs.Count("inner msg queue of client:1 holds 1024 token asks, merge this one "
                         "into them",
                         log::Level::Warning),
              5u);
  }
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return !clientTestAccess::tokenPending(*linked.c); }));
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDTokenRequest), 1u);
  // Below the bound again: an ask is queued as usual.
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 2));
}

TEST_F(CloudTest, GetNewTokenForPeerWithoutClientWarns) {
  Start();
  // No school info was given, so there is no client yet. The warning is written before the call
  // returns and can be counted without a wait.
  svc->GetNewToken(PeerGroup);
  EXPECT_EQ(logs.Count("can not find peer :1 client", log::Level::Warning), 1u);
}

TEST_F(CloudTest, TokenAnswerUUIDIsOfflineJoinsAgain) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // Answer code 12 makes the client join again on the same messaging client. The 2 join requests
  // awaited below include the one that brought the client online.
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 12, "", ""});
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(logs.WaitFor("recv uuid is offline code, re join request now", 1, kWait,
                           log::Level::Warning));
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDJoinRequest, 2));
  ASSERT_TRUE(
      rec.WaitUntil([&] { return clientTestAccess::sm(*linked.c).curState.load() == Online; }));
}

TEST_F(CloudTest, FailedTokenRequestWhileOnlineIsRepeated) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // The scripted answers are taken in order, one for each kind of failure: a non-zero code, a
  // transport error, a body that is not JSON and an empty token. With the default answer after
  // them that makes 4 + 1 = 5 requests.
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 1, "", ""});
  proto.script.Push(mqlib::msg::IDTokenRequest,
                    {Error("wait response payload time out"), 0, "", ""});
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 0, "not json", ""});
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 0, R"({"token":""})", ""});
  svc->GetNewToken(PeerCloud);
  // Four failures, then the default answer.
  ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getToken() == "tok-fresh"; }));
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDTokenRequest), 5u);
  EXPECT_EQ(logs.Count("get token failed, err:", log::Level::Warning), 2u);  // code 1, empty
  EXPECT_EQ(logs.Count("get token failed, err:wait response payload time out"), 1u);
  // The empty token leaves two lines: this error, which comes from updateTokenInfo, and one of the
  // two warnings counted above, whose text ends after "err:".
  EXPECT_EQ(logs.Count("get token schoolInfo empty", log::Level::Error), 1u);
  EXPECT_EQ(logs.CountContaining("get token schoolInfo failed, err:"), 1u);
  EXPECT_EQ(logs.CountContaining("is not online, not get token"), 0u);
}

TEST_F(CloudTest, FailedTokenRequestWhileNotOnlineWaitsForTheTick) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // The broker connection comes up again while online: MQConnected, no join.
  linked.mq->Fire(mq::ConnectSuccess);
  ASSERT_TRUE(rec.WaitUntil(
      [&] { return clientTestAccess::sm(*linked.c).curState.load() == MQConnected; }));
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 1, "", ""});
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(logs.WaitFor("cur mq client:1 state :1 is not online, not get token", 1, kWait,
                           log::Level::Warning));
  EXPECT_EQ(logs.Count("get token failed, err:"), 1u);
  // Nothing is scheduled: the next request waits for the tick.
  EXPECT_FALSE(clientTestAccess::tokenPending(*linked.c));
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDTokenRequest), 1u);
}

TEST_F(CloudTest, TokenRequestWithoutMessagingClientEnds) {
  timing.reconnectDelay = std::chrono::hours(1);  // stays without a messaging client
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  linked.mq->Fire(mq::Disconnect);
  // A null messaging client shows that the disconnect has been handled. A token request made
  // before that could still go out on the old connection.
  ASSERT_TRUE(rec.WaitUntil([&] { return !linked.c->getMQClient(); }));
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(logs.WaitFor("mqtt client is nil, no need get token, err:mqtt client is nil", 1,
                           kWait, log::Level::Warning));
  EXPECT_EQ(logs.Count("get token failed, err:mqtt client is nil"), 1u);
}

TEST_F(CloudTest, UpdateTokenInfoRefusesEmptyToken) {
  Start();
  // This client is built by hand and has no connection, so a stored token is reported to the local
  // server with the state ConnectError.
  auto c = std::make_shared<client>(*svc, PeerCloud, "h");
  // The refused token must cause no report to the local server, which is why Infos is checked
  // between the two calls. The valid token then accounts for exactly one entry.
  EXPECT_EQ(c->updateTokenInfo("", 5), proxy::utils::ReturnParamsInvalid);
  EXPECT_EQ(logs.Count("get token schoolInfo empty", log::Level::Error), 1u);
  EXPECT_TRUE(ws->Infos().empty());
  EXPECT_EQ(c->updateTokenInfo("abc", 5), proxy::utils::ReturnOk);
  EXPECT_EQ(c->getToken(), "abc");
  EXPECT_EQ(c->getTokenExpire(), 5);
  EXPECT_EQ(ws->Infos(),
            (std::vector<CloudInfoCall>{{PeerCloud, "abc", mqlib::ws_msg::ConnectError}}));
}

// ---- stopping ----

TEST_F(CloudTest, StopOfAClientThatIsNotRunningIsAnError) {
  Start();
  auto c = std::make_shared<client>(*svc, PeerGroup, "10.0.0.9");
  c->stop();
  EXPECT_EQ(logs.Count("stop client:0 :10.0.0.9 now", log::Level::Info), 1u);
  EXPECT_EQ(logs.Count("client:0 has stopped", log::Level::Error), 1u);
  // No stop message may be left in the queue, because no loop is running that would take it.
  EXPECT_EQ(clientTestAccess::inner(*c).Size(), 0u);
}

TEST_F(CloudTest, StoppedClientDisconnectsTellsLocalServerAndLeaves) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // The tunnel is there to show that an ending client also stops the tunnels in its map; its stop
  // count must be exactly 1.
  auto t = std::make_shared<FakeTunnel>("k");
  linked.c->saveMQWSClient("k", t);
  linked.c->stop();
  // Once the client has left the service's list, its teardown is taken as done, and the logs,
  // counters and channels below are read without further waits.
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  EXPECT_EQ(logs.Count("recv stop msg, stop client :1 now", log::Level::Warning), 1u);
  EXPECT_EQ(logs.Count("running destroy now", log::Level::Warning), 1u);
  EXPECT_EQ(logs.Count("destroy client:1 now", log::Level::Info), 1u);
  {
    // The fakes are written from the client's threads; their plain fields are read under rec.mu.
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(linked.mq->disconnects, 1);
    EXPECT_EQ(ws->disconnected, std::vector<PeerType>{PeerCloud});
  }
  EXPECT_EQ(t->stops.load(), 1);
  EXPECT_FALSE(linked.c->running.load());
  EXPECT_TRUE(clientTestAccess::inner(*linked.c).Closed());
  EXPECT_TRUE(clientTestAccess::sm(*linked.c).stateChan.Closed());
  // Requests to an ended client are dropped.
  linked.c->setState(JoinRequest);
  EXPECT_EQ(logs.Count("set state :3 failed, client is stop"), 1u);
  // Stopping a second time behaves like stopping a client that was not started: an error is logged
  // and nothing else is expected.
  linked.c->stop();
  EXPECT_EQ(logs.Count("client:1 has stopped", log::Level::Error), 1u);
}

TEST_F(CloudTest, UnknownInnerMessageIsLogged) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // Put straight into the queue of the event loop, since the test needs an id that the loop has no
  // case for.
  clientTestAccess::inner(*linked.c).Put(innerMsg{7, nullptr});
  ASSERT_TRUE(logs.WaitFor("unknown inner msg id:7", 1, kWait, log::Level::Error));
}

// The service watchdog's question to the clients' strands: answered by a strand that
// turns (also while a join waits for its answer: the join does not hold the strand), and
// by a client that ends; never by a strand held by a stuck handler.
TEST_F(CloudTest, LivenessProbeIsAnsweredByAStrandThatTurnsOnly) {
  Start();
  std::atomic<int> answers{0};
  auto ack = [&] { ++answers; };
  svc->probeLoops(ack);
  EXPECT_EQ(answers.load(), 1) << "no client: nothing to wait for";

  proto.script.Push(mqlib::msg::IDJoinRequest, {{}, 0, R"({"token":"tok-join"})", "join"});
  auto [c, mq] = ConnectCloud();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitPublishes(mq, mqlib::msg::IDJoinRequest, 1));
  svc->probeLoops(ack);
  ASSERT_TRUE(rec.WaitUntil([&] { return answers.load() == 2; })) << "a join holds nothing";
  proto.script.Open("join");

  // A stuck strand answers nothing; two questions wait as one, and both are answered once
  // it turns again.
  auto hold = HoldStrand(*c);
  svc->probeLoops(ack);
  svc->probeLoops(ack);
  EXPECT_FALSE(
      testutil::WaitUntil([&] { return answers.load() > 2; }, std::chrono::milliseconds(50)));
  hold->Release();
  ASSERT_TRUE(rec.WaitUntil([&] { return answers.load() == 4; }));
}

TEST_F(CloudTest, LivenessProbeOfAClientThatEndsIsAnswered) {
  Start();
  std::atomic<int> answers{0};
  auto ack = [&] { ++answers; };
  auto [c, mq] = ConnectCloud();
  ASSERT_TRUE(c);
  // Asked to stop, then asked whether it lives, while its strand is held: the client ends
  // before its strand runs the question, and the ending client answers it, although the
  // client itself is still held here.
  auto hold = HoldStrand(*c);
  c->stop();
  svc->probeLoops(ack);
  EXPECT_EQ(answers.load(), 0);
  hold->Release();
  ASSERT_TRUE(rec.WaitUntil([&] { return answers.load() == 1; }));
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  c->probe(std::shared_ptr<void>(nullptr, [&](void*) { ack(); }));
  EXPECT_EQ(answers.load(), 2) << "an ended client answers at once";
}

TEST_F(CloudTest, LivenessProbeIsAnsweredWhileAConnectionAttemptWaits) {
  Start();
  // The factory waits (a load balancer that does not answer, retried by the library).
  mqlib::utils::Chan<int> release(1);
  proto.beforeReturn = [&](FakeMQClient&) { release.Get(); };
  svc->SchoolInfoChanged("u1", "1");
  ASSERT_TRUE(proto.WaitCall(1));
  std::atomic<int> answers{0};
  svc->probeLoops([&] { ++answers; });
  // The attempt does not hold the strand: the question is answered while it waits.
  ASSERT_TRUE(rec.WaitUntil([&] { return answers.load() == 1; }));
  release.Put(1);
  auto c = svc->getClientByPeer(PeerCloud);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitOwns(c, proto.WaitCall(1)));
  // Back in its loop: answered by a turn again.
  svc->probeLoops([&] { ++answers; });
  ASSERT_TRUE(rec.WaitUntil([&] { return answers.load() == 2; }));
}

TEST_F(CloudTest, FactoryErrorEndsTheClient) {
  Start();
  {
    // failWith is read by the factory on another thread, so it is set under rec.mu, and before the
    // school info starts the client.
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.failWith = Error("boom");
  }
  svc->SchoolInfoChanged("u1", "1");
  ASSERT_TRUE(
      logs.WaitFor("init mq client failed, please process :boom", 1, kWait, log::Level::Error));
  ASSERT_TRUE(logs.WaitFor("connect failed, return", 1, kWait, log::Level::Warning));
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  std::lock_guard<std::mutex> lock(rec.mu);
  // The local server is told about the end even though this client never had a connection.
  EXPECT_EQ(ws->disconnected, std::vector<PeerType>{PeerCloud});
}

// ---- inbound requests ----

TEST_F(CloudTest, UnknownRequestGoesToTheLocalServer) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  const std::string body("raw\0bytes", 9);
  linked.mq->Deliver("s", 30, body);
  // Through the link's inbox, off the delivery task.
  ASSERT_TRUE(rec.WaitFor([&] { return ws->requests.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    ASSERT_EQ(ws->requests.size(), 1u);
    EXPECT_EQ(ws->requests[0].data, body);
    EXPECT_EQ(ws->requests[0].id, 30u);
    EXPECT_EQ(ws->requests[0].peer, PeerCloud);
  }
  // The hand-off is logged on the inbox's strand, apart from the local link's record of it.
  EXPECT_TRUE(logs.WaitFor("trans :30 to:2", 1, std::chrono::seconds(10), log::Level::Debug));
  EXPECT_EQ(logs.Count("trans :30 to:2", log::Level::Debug), 1u);
}

TEST_F(CloudTest, RequestFromAnotherClientTypeIsDropped) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // The first argument is the sender's client type. A type other than "s" is turned away during
  // the delivery, so the warning is there as soon as Deliver returns.
  linked.mq->Deliver("a", 30, "x");
  EXPECT_EQ(logs.Count("no need process m from :a", log::Level::Warning), 1u);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_TRUE(ws->requests.empty());
}

TEST_F(CloudTest, RequestOnUnownedMessagingClientIsDropped) {
  Start();
  FakeMQClient orphan(rec, proto.script, 99, 0);
  mqlib::topic::Value v{"s", "i", "u1", 30};
  // The link gets an empty client reference. Without an owner msgProcess returns false, and the
  // tunnel lookup for the same messaging client gives null.
  auto gone = proxy::cloud::mqLink::New(*svc, {}, mqlib::ws_msg::PeerCloud);
  EXPECT_FALSE(msgProcess(*gone, &orphan, v, "x", std::nullopt));
  EXPECT_EQ(logs.Count("can not find peer type, drop it:30", log::Level::Warning), 1u);
  EXPECT_FALSE(getMQWSClient(&orphan, "k"));
  EXPECT_EQ(logs.Count("can not find mqtt client :99", log::Level::Error), 1u);
}

TEST_F(CloudTest, DebugLineMasksTheToken) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  linked.mq->Deliver("s", 30, R"({"token":"secret-value","n":1})");
  EXPECT_EQ(logs.Count(R"(recv msg id:30 {"token":"***","n":1})", log::Level::Debug), 1u);
  EXPECT_EQ(logs.CountContaining("secret-value"), 0u);
}

TEST_F(CloudTest, HandledRequestRunsOnItsOwnTaskAndIsAnswered) {
  std::mutex mu;
  std::vector<std::thread::id> handlerThreads;
  handlers.insert_or_assign(4, mqMsgEntry(syncHandler([&](mq::Client* c, std::string_view body,
                                                          const std::optional<mq::PeerInfo>& peer) {
                                            {
                                              std::lock_guard<std::mutex> lock(mu);
                                              handlerThreads.push_back(std::this_thread::get_id());
                                            }
                                            EXPECT_TRUE(c);
                                            EXPECT_TRUE(peer);
                                            mqlib::school::HTTPResponse resp;
                                            resp.Data = "answer to " + std::string(body);
                                            return makeReply(mqlib::msg::ReturnSuccess,
                                                             mqlib::msg::IDHTTPResponse,
                                                             std::move(resp));
                                          }),
                                          runOn::local));
  // A handler without a reply body: nothing is sent.
  handlers.insert_or_assign(
      14, mqMsgEntry(syncHandler([&](mq::Client*, std::string_view,
                                     const std::optional<mq::PeerInfo>&) { return mqMsgReply{}; }),
                     runOn::local));
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  mq::PeerInfo peer{"s/r/cloud1/", 258};
  linked.mq->Deliver("s", 14, "", peer);
  linked.mq->Deliver("s", 4, "q", peer);
  ASSERT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() >= 1; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  ASSERT_EQ(linked.mq->responses.size(), 1u);
  auto& r = linked.mq->responses[0];
  ASSERT_TRUE(r.peer);
  EXPECT_EQ(r.peer->GetPeerID(), "s/r/cloud1/258");
  EXPECT_EQ(r.code, mqlib::msg::ReturnSuccess);
  EXPECT_EQ(r.id, mqlib::msg::IDHTTPResponse);
  EXPECT_EQ(r.body, "answer to q");
  EXPECT_TRUE(ws->requests.empty()) << "handled requests do not reach the local server";
  std::lock_guard<std::mutex> l2(mu);
  for (auto& t : handlerThreads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(CloudTest, HandledRequestOnTornDownMessagingClientIsDropped) {
  handlers.insert_or_assign(
      4,
      mqMsgEntry(syncHandler([](mq::Client*, std::string_view, const std::optional<mq::PeerInfo>&) {
                   ADD_FAILURE() << "handler must not run";
                   return mqMsgReply{};
                 }),
                 runOn::local));
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto orphan = std::make_shared<FakeMQClient>(rec, proto.script, 99, 0);
  auto retired = proxy::cloud::mqLink::New(*svc, linked.c, mqlib::ws_msg::PeerCloud);
  retired->Retire();
  mqlib::topic::Value v{"s", "i", "u1", 4};
  msgProcess(*retired, orphan.get(), v, "x", std::nullopt);
  EXPECT_EQ(logs.Count("mqtt client:99 has no owner, drop msg:4", log::Level::Warning), 1u);
}

TEST_F(CloudTest, RequestsBeforeTheClientRecordsItsMessagingClientAreServed) {
  // A reconnection: the new connection delivers requests before the factory has returned
  // and the cloud client has recorded the messaging client. They came on a live
  // connection, so they are answered on it (handled) or passed on (unhandled).
  handlers.insert_or_assign(4, mqMsgEntry(syncHandler([](mq::Client*, std::string_view body,
                                                         const std::optional<mq::PeerInfo>&) {
                                            mqlib::school::HTTPResponse resp;
                                            resp.Data = "early " + std::string(body);
                                            return makeReply(mqlib::msg::ReturnSuccess,
                                                             mqlib::msg::IDHTTPResponse,
                                                             std::move(resp));
                                          }),
                                          runOn::local));
  proto.beforeReturn = [](FakeMQClient& m) {
    m.Deliver("s", 4, "q", mq::PeerInfo{"s/r/cloud1/", 9});
    m.Deliver("s", 30, "unknown");
  };
  Start();
  svc->SchoolInfoChanged("u1", "2.10.2");
  auto m = proto.WaitCall(1);
  ASSERT_TRUE(m);
  ASSERT_TRUE(rec.WaitFor([&] { return m->responses.size() == 1 && ws->requests.size() == 1; }));
  EXPECT_EQ(logs.Count("mqtt client:1 has no owner, drop msg:4"), 0u);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(m->responses[0].body, "early q");
  EXPECT_EQ(ws->requests[0].data, "unknown");
}

TEST_F(CloudTest, StalledInboxNeverStallsTheReceivePath) {
  // Requests without a handler are posted to the link's inbox, in arrival order; the
  // delivery returns at once, so handled requests, answers and the other connection keep
  // flowing while the context that hands them to the local link is held up.
  handlers.insert_or_assign(
      4,
      mqMsgEntry(syncHandler([](mq::Client*, std::string_view, const std::optional<mq::PeerInfo>&) {
                   auto resp = std::make_unique<mqlib::school::HTTPResponse>();
                   resp->Data = "served";
                   return mqMsgReply{mqlib::msg::ReturnSuccess, mqlib::msg::IDHTTPResponse,
                                     std::move(resp)};
                 }),
                 runOn::now));
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto hold = HoldStrand(*linked.c);  // the context's one thread is held
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) linked.mq->Deliver("s", 30, fmt::format("r{}", i));
  // Every delivery has returned although nothing is handed over.
  linked.mq->Deliver("s", 4, "q", mq::PeerInfo{"s/r/cloud1/", 3});
  ASSERT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_TRUE(ws->requests.empty());
  }
  hold->Release();
  ASSERT_TRUE(rec.WaitFor([&] { return ws->requests.size() == kRequests; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ws->requests[i].data, fmt::format("r{}", i));
}

TEST_F(CloudTest, FullInboxDropsWithAWarning) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto hold = HoldStrand(*linked.c);  // nothing is handed over meanwhile
  // The inbox holds the capacity; one more is dropped.
  const size_t n = proxy::cloud::mqLink::kInboxCapacity + 1;
  for (size_t i = 0; i < n; ++i) linked.mq->Deliver("s", 30, "x");
  EXPECT_EQ(logs.Count("inbox of mqtt client:1 is full, drop msg:30", log::Level::Warning), 1u);
  hold->Release();
  ASSERT_TRUE(rec.WaitFor([&] { return ws->requests.size() == n - 1; }));
}

// Every entry says where its handler runs: there is no default place to fall back on.
static_assert(!std::is_default_constructible_v<mqMsgEntry>);
static_assert(!std::is_constructible_v<mqMsgEntry, mqMsgHandler>);
static_assert(!std::is_convertible_v<mqMsgHandler, mqMsgEntry>);

TEST(CloudHandlerTable, ProductTableHoldsOnlyHandledRequestIDs) {
  // Every other request reaches the local server: the table names only the requests
  // that the proxy handles itself.
  const std::set<mqlib::msg::ID> handled = {4,  6,   8,   10,  12,  14,  15,
                                            16, 101, 102, 103, 104, 105, 120};
  for (const auto& [id, handler] : ProductHandlers()) {
    EXPECT_TRUE(handled.count(id)) << id;
    EXPECT_TRUE(handler.handler) << id;
  }
}

// ---- tunnel map ----

TEST_F(CloudTest, TunnelMapStoresReplacesAndDeletes) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  // Both tunnels carry the same key, so saving the second must replace the first and not stand
  // beside it.
  auto a = std::make_shared<FakeTunnel>("k");
  auto b = std::make_shared<FakeTunnel>("k");
  EXPECT_FALSE(linked.c->getMQWSClient("k"));
  linked.c->saveMQWSClient("k", a);
  EXPECT_EQ(linked.c->getMQWSClient("k"), a);
  linked.c->saveMQWSClient("k", b);
  EXPECT_EQ(linked.c->getMQWSClient("k"), b);
  // The free function starts from the messaging client and must reach the same map through its
  // owner, both for the replaced tunnel and after the deletion.
  EXPECT_EQ(getMQWSClient(linked.mq.get(), "k"), b);
  linked.c->deleteMQWSClient("k");
  EXPECT_FALSE(linked.c->getMQWSClient("k"));
  EXPECT_FALSE(getMQWSClient(linked.mq.get(), "k"));
}

}  // namespace
}  // namespace cloudtest

namespace cloudtest {
namespace {

// The threads of this process that our code started and named (test servers' and the
// runtime's threads keep the process's own name).
size_t NamedThreads() {
  // getline leaves out the newline at the end of the file, so names can be compared as they are.
  auto comm = [](const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
  };
  // This is the main thread's name. On Linux a new thread takes over the name of the thread that
  // created it, so a different name means that it was set on purpose.
  const std::string own = comm("/proc/self/comm");
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    n += comm(e.path().string() + "/comm") != own ? 1 : 0;
  }
  return n;
}

// An API server that answers every request with 200 "ok"; the product's handlers in
// `handlers`, the HTTP relay among them relaying to that server.
struct OkRelay {
  testutil::HttpServer api{
      [](const testutil::HttpRecord&) { return testutil::HttpAction::Reply(200, "ok"); }};
  mqlib::utils::HttpPool pool{proxy::cloud::httpClientPoolSettings()};

  explicit OkRelay(proxy::cloud::schoolMsgMap& handlers) {
    proxy::cloud::relayConfig cfg;
    cfg.apiBase = api.Base();
    cfg.openAPIBase = api.Base();
    cfg.pool = &pool;
    handlers = ProductHandlers();
    handlers.insert_or_assign(mqlib::msg::IDHTTPRequest, proxy::cloud::newHTTPRequestHandler(cfg));
  }
};

// Requests of every family, 500 each, back to back: no thread is started for any of them.
TEST_F(CloudTest, NoThreadIsStartedPerRequest) {
  OkRelay relay(handlers);
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  const mq::PeerInfo peer{"s/r/cloud1/", 1};
  linked.mq->Deliver("s", mqlib::msg::IDHTTPRequest, R"({"path":"/warm"})", peer);
  ASSERT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() == 1; }));

  const size_t rest = NamedThreads();
  size_t peak = rest;
  constexpr int n = 500;
  const struct {
    const char* name;
    std::function<void(int)> send;
  } families[] = {
      {"relay",
       [&](int i) {
         linked.mq->Deliver("s", mqlib::msg::IDHTTPRequest, R"({"path":"/x"})",
                            mq::PeerInfo{"s/r/cloud1/", static_cast<uint16_t>(i)});
       }},
      {"tunnel text",
       [&](int i) {
         linked.mq->Deliver("s", mqlib::msg::IDWSTextMsg, "t",
                            mq::PeerInfo{"s/r/cloud1/", static_cast<uint16_t>(i)});
       }},
      {"command",
       [&](int) {
         linked.mq->Deliver("s", mqlib::msg::IDSchoolToken, R"({"token":"tk","expire":7200})");
       }},
      {"unhandled", [&](int) { linked.mq->Deliver("s", 30, "x"); }},
      {"forward", [&](int) { svc->ForwardMsgToCloud(77, "x", mqlib::ws_msg::PeerCloud); }},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    for (int i = 0; i < n; ++i) {
      f.send(i);
      if (i % 25 == 0) peak = std::max(peak, NamedThreads());
    }
  }
  // Every relay and every text for an unknown session answered, every forward published.
  ASSERT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() == 1 + 2 * n; }));
  ASSERT_TRUE(WaitPublishes(linked.mq, 77, n));
  peak = std::max(peak, NamedThreads());
  EXPECT_LE(peak, rest) << "threads at rest: " << rest;
}

// A join whose answer is withheld holds the client's event loop (and its lock): the
// handlers do not care, and answer their relay and tunnel requests at once.
TEST_F(CloudTest, HandlersAnswerWhileAJoinIsHeld) {
  OkRelay relay(handlers);
  proto.script.Push(mqlib::msg::IDJoinRequest,
                    {{}, 0, R"({"token":"tok-join","expire":7200})", "join"});
  Start();
  auto linked = ConnectCloud();
  ASSERT_TRUE(linked.c);
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDJoinRequest, 1));  // the join waits
  const mq::PeerInfo peer{"s/r/cloud1/", 5};
  linked.mq->Deliver("s", mqlib::msg::IDWSPing, "", peer);
  linked.mq->Deliver("s", mqlib::msg::IDWSTextMsg, "t", peer);
  linked.mq->Deliver("s", mqlib::msg::IDHTTPRequest, R"({"path":"/x"})", peer);
  EXPECT_TRUE(rec.WaitFor([&] { return linked.mq->responses.size() == 3; }));
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDJoinRequest), 1u);  // still the one join
  proto.script.Open("join");
}

}  // namespace
}  // namespace cloudtest

namespace cloudtest {
namespace {

// The thread IDs of this process's threads named `name`, sorted.
std::vector<std::string> ThreadsNamed(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path().string() + "/comm");
    std::string s;
    std::getline(f, s);
    // The kernel keeps 15 bytes of a thread's name.
    if (s == name.substr(0, 15)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of this process's threads, for a failure's message.
std::string ThreadList() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path().string() + "/comm");
    std::string s;
    std::getline(f, s);
    out += s + " ";
  }
  return out;
}

// Reconnection after reconnection, each followed by a token request: they all run on the
// client's strand, and no thread is started for any of them (the doubles' own threads keep
// the process's name).
TEST_F(CloudTest, ReconnectionsAndTokenRequestsStartNoThread) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  for (const char* gone : {"cloud-client", "cloud-reconnect", "cloud-request", "cloud-inbox",
                           "cloud-cmd-local", "cloud-cmd-broker", "cloud-upgrade"}) {
    EXPECT_TRUE(ThreadsNamed(gone).empty()) << gone;
  }
  // Process-wide threads that start with their first use (an earlier test's or this
  // one's) are not counted.
  auto counted = [] {
    size_t n = NamedThreads();
    for (const char* lazy : {"mq-reaper", "io", "http-pool", "ws-tunnel"}) {
      n -= ThreadsNamed(lazy).size();
    }
    return n;
  };
  const size_t rest = counted();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const size_t calls = proto.CallCount();
    const size_t infos = ws->Infos().size();
    linked.c->reConnect();
    auto mq = proto.WaitCall(calls + 1);
    ASSERT_TRUE(mq);
    ASSERT_TRUE(WaitOwns(linked.c, mq));
    mq->Fire(mq::Connecting);
    mq->Fire(mq::ConnectSuccess);
    ASSERT_TRUE(rec.WaitFor([&] {
      for (size_t k = infos; k < ws->infos.size(); ++k) {
        if (ws->infos[k].state == mqlib::ws_msg::ConnectSuccess) return true;
      }
      return false;
    }));
    linked.c->getTokenFromCloud();
    ASSERT_TRUE(WaitPublishes(mq, mqlib::msg::IDTokenRequest, 1));
    // (A detached thread of an earlier test may still be ending.)
    EXPECT_TRUE(rec.WaitUntil([&] { return counted() <= rest; })) << ThreadList();
  }
}

}  // namespace
}  // namespace cloudtest
