// The state machine of a cloud client: the usual course, the join and its answers, the
// join retry, a lost broker connection, the connection-state handler, and every branch of
// the state processing.

#include <gtest/gtest.h>

#include "proxy/cloud/state.h"
#include "tests/proxy/cloud/fakes.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::ConnectError;
using mqlib::ws_msg::ConnectSuccess;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;
using mqlib::ws_msg::Reconnect;

// What the local server is told on the way to the cloud's first join: no token yet, the
// joined token, then online.
std::vector<CloudInfoCall> JoinedInfos() {
  return {
      {PeerCloud, "", Reconnect},
      {PeerCloud, "tok-join", Reconnect},
      {PeerCloud, "tok-join", ConnectSuccess},
  };
}

TEST_F(CloudTest, UsualCourseJoinsAndReportsThreeUpdatesInOrder) {
  Start();
  svc->SchoolInfoChanged("u1", "2.10.2");
  auto mq = proto.WaitCall(1);
  ASSERT_TRUE(mq);
  auto call = proto.Call(1);
  EXPECT_FALSE(call.group);
  EXPECT_EQ(call.version, "1.3.6");
  EXPECT_EQ(call.uuid, "u1");
  ASSERT_EQ(call.subs.size(), 2u);
  EXPECT_EQ(call.subs[0].Topic, "s/i/u1/#");
  EXPECT_EQ(call.subs[0].Qos, 1);
  EXPECT_EQ(call.subs[1].Topic, "s/i/all/#");
  EXPECT_EQ(call.subs[1].Qos, 1);

  auto c = svc->getClientByPeer(PeerCloud);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getIP(), "cloud.example.net");
  EXPECT_EQ(clientTestAccess::sm(*c).curState.load(), MQConnectFailed);
  ASSERT_TRUE(WaitOwns(c, mq));
  EXPECT_TRUE(
      logs.WaitFor("new client sucess id:1 ip:cloud.example.net", 1, kWait, log::Level::Debug));

  mq->Fire(mq::Connecting);
  mq->Fire(mq::ConnectSuccess);
  ASSERT_TRUE(WaitInfos(3));
  EXPECT_EQ(ws->Infos(), JoinedInfos());
  EXPECT_EQ(clientTestAccess::sm(*c).curState.load(), Online);
  EXPECT_EQ(c->getToken(), "tok-join");
  EXPECT_EQ(c->getTokenExpire(), 7200);
  EXPECT_GT(c->getTokenTimeSec(), 0);

  auto joins = Publishes(mq, mqlib::msg::IDJoinRequest);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].topic, "s/o/u1/2");
  EXPECT_EQ(joins[0].qos, 1);
  EXPECT_TRUE(joins[0].sync);
  EXPECT_TRUE(joins[0].expectValid);
  EXPECT_EQ(joins[0].expect, 3u);
  EXPECT_EQ(joins[0].body,
            R"({"mac":["aa:bb:cc:dd:ee:ff"],"ip":["10.0.0.5","fe80::1"],"uuid":"u1",)"
            R"("broker":"","version":"2102","client_id":7})");
  // The join brought a token: no token request.
  EXPECT_EQ(PublishCount(mq, mqlib::msg::IDTokenRequest), 0u);
}

TEST_F(CloudTest, JoinBodyCarriesUnreadableAddressListsAsNullAndEmptyOnesAsEmpty) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> ip, mac;
    const char* want;
  } cases[] = {
      {"unreadable", std::nullopt, std::nullopt,
       R"({"mac":null,"ip":null,"uuid":"u1","broker":"","version":"135","client_id":7})"},
      {"empty", std::vector<std::string>{}, std::vector<std::string>{},
       R"({"mac":[],"ip":[],"uuid":"u1","broker":"","version":"135","client_id":7})"},
  };
  Start();
  size_t n = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      proto.hostIP = tc.ip;
      proto.hostMac = tc.mac;
    }
    ++n;
    auto linked = BringCloudOnline("u1", "1.3.5");
    ASSERT_TRUE(linked.c);
    auto joins = Publishes(linked.mq, mqlib::msg::IDJoinRequest);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].body, tc.want);
    // Next round starts from no UUID.
    svc->SchoolInfoChanged("", "1.3.5");
    ASSERT_TRUE(rec.WaitFor([&] { return ws->disconnected.size() >= n; }));
    ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  }
}

struct JoinCase {
  const char* name;
  Answer answer;
  std::string warning;
  bool retried;
};

class JoinAnswerTest : public CloudTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinAnswerTest, LogsTheCodeAndRetriesWhileRefused) {
  const auto& tc = GetParam();
  Start();
  proto.script.Push(mqlib::msg::IDJoinRequest, tc.answer);
  auto [c, mq] = ConnectCloud();
  ASSERT_TRUE(c);
  ASSERT_TRUE(logs.WaitFor(tc.warning, 1, kWait, log::Level::Warning)) << tc.warning;
  if (tc.retried) {
    // JoinFailed, then after the retry wait the default answer brings it online.
    ASSERT_TRUE(WaitPublishes(mq, mqlib::msg::IDJoinRequest, 2));
    ASSERT_TRUE(WaitInfos(3));
    EXPECT_EQ(ws->Infos(), JoinedInfos());
  } else {
    ASSERT_TRUE(rec.WaitUntil([&] { return clientTestAccess::sm(*c).curState.load() == Upgrade; }));
    bool scheduled;
    {
      std::lock_guard<std::mutex> lock(clientTestAccess::sm(*c).mutex);
      scheduled = clientTestAccess::sm(*c).timer != nullptr;
    }
    EXPECT_FALSE(scheduled) << "no join is scheduled in Upgrade";
    EXPECT_EQ(PublishCount(mq, mqlib::msg::IDJoinRequest), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, JoinAnswerTest,
    ::testing::Values(
        JoinCase{"upgrade", {{}, 4, "", ""}, "upgrade proxy", false},
        JoinCase{"notFindUUID",
                 {{}, 10, "", ""},
                 "get join reponse failed, can not find uuid:u1, retry next minutes",
                 true},
        JoinCase{"uuidIsOnline", {{}, 11, "", ""}, "uuid:u1 is online in cloud", true},
        JoinCase{"macValidate",
                 {{}, 13, "", ""},
                 "get join reponse failed, mac validate failed, ret code :13,uuid:u1, retry "
                 "next minutes",
                 true},
        JoinCase{"otherCode",
                 {{}, 9, "", ""},
                 "get join reponse failed, ret code :9, retry next minutes",
                 true},
        JoinCase{"timeout",
                 {Error("wait response payload time out"), 0, "", ""},
                 "send join request failed:wait response payload time out",
                 true}),
    [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.name); });

// The local server's identity in the daemon's own log lines is escaped: a UUID with a
// line break cannot write a line that looks like one of the daemon's.
TEST_F(CloudTest, LocalServerTextInLogLinesIsEscaped) {
  const std::string forged = "u1\n2027-01-05 00:00:00 [info] forged";
  const std::string shown = "u1\\x0a2027-01-05 00:00:00 [info] forged";
  Start();
  proto.script.Push(mqlib::msg::IDJoinRequest, {{}, 13, "", ""});
  auto [c, mq] = ConnectCloud(forged);
  ASSERT_TRUE(c);
  ASSERT_TRUE(logs.WaitFor("get join reponse failed, mac validate failed, ret code :13,uuid:" +
                           shown + ", retry next minutes"));
  EXPECT_EQ(logs.CountContaining("\n2027-01-05"), 0u);
}

TEST_F(CloudTest, JoinAnswerWithoutUsableTokenAsksForOne) {
  struct Case {
    const char* name;
    const char* body;
    std::string log;
  } cases[] = {
      {"not json", "not json", "get response msg failed, get token now"},
      {"no token", "{}", "get token schoolInfo empty"},
  };
  Start();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    proto.script.Push(mqlib::msg::IDJoinRequest, {{}, 0, tc.body, ""});
    auto linked = BringCloudOnline();
    ASSERT_TRUE(linked.c);
    EXPECT_GE(logs.Count(tc.log), 1u) << tc.log;
    // getTokenNow: the token comes from a token request.
    ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 1));
    ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getToken() == "tok-fresh"; }));
    svc->SchoolInfoChanged("", "x");
    ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  }
}

TEST_F(CloudTest, LostConnectionTearsDownReportsErrorAndReconnectsWithNewClient) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto t1 = std::make_shared<FakeTunnel>("s/r/x/41");
  auto t2 = std::make_shared<FakeTunnel>("s/r/x/42");
  linked.c->saveMQWSClient(t1->key(), t1);
  linked.c->saveMQWSClient(t2->key(), t2);
  const size_t infosBefore = ws->Infos().size();

  linked.mq->Fire(mq::Disconnect);
  auto mq2 = proto.WaitCall(2);
  ASSERT_TRUE(mq2);
  ASSERT_TRUE(WaitOwns(linked.c, mq2));
  EXPECT_EQ(mq2->GetClientID(), 2u);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(linked.mq->disconnects, 1);
  }
  EXPECT_EQ(logs.Count("stop ws client:s/r/x/41 of cloud by mqtt client is disconnect"), 1u);
  EXPECT_EQ(logs.Count("stop ws client:s/r/x/42 of cloud by mqtt client is disconnect"), 1u);
  EXPECT_EQ(t1->stops.load(), 1);
  EXPECT_EQ(t2->stops.load(), 1);
  EXPECT_FALSE(linked.c->getMQWSClient("s/r/x/41"));
  auto infos = ws->Infos();
  ASSERT_EQ(infos.size(), infosBefore + 1);
  EXPECT_EQ(infos.back(), (CloudInfoCall{PeerCloud, "tok-join", ConnectError}));

  // A second loss before the new connection is up: the same state, no second reconnection.
  mq2->Fire(mq::Disconnect);
  ASSERT_TRUE(logs.WaitFor("state is the same :0", 1, kWait, log::Level::Warning));
  // The old messaging client is no longer anyone's: its link was retired, so its report is
  // dropped at once, with no lookup and no wait.
  linked.mq->Fire(mq::ConnectSuccess);
  EXPECT_EQ(logs.Count("client:1 has destroy", log::Level::Warning), 1u);
  EXPECT_EQ(logs.Count("get client:1 failed"), 0u);

  // The new connection comes up: join again, online again.
  mq2->Fire(mq::Connecting);
  mq2->Fire(mq::ConnectSuccess);
  ASSERT_TRUE(WaitPublishes(mq2, mqlib::msg::IDJoinRequest, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getCloudConnectState() == ConnectSuccess; }));
  EXPECT_EQ(proto.CallCount(), 2u);
}

TEST_F(CloudTest, ConnectDoneReconnects) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  linked.mq->Fire(mq::ConnectDone);
  EXPECT_EQ(logs.Count("client :1 has done, re connect:cloud.example.net now"), 1u);
  auto mq2 = proto.WaitCall(2);
  ASSERT_TRUE(mq2);
  ASSERT_TRUE(WaitOwns(linked.c, mq2));
}

TEST_F(CloudTest, ConnectStateOfMessagingClientWithoutCloudClientIsDropped) {
  Start();
  FakeMQClient orphan(rec, proto.script, 99, 0);
  // A link whose cloud client is gone, and a retired link of a live one.
  auto gone = proxy::cloud::mqLink::New(*svc, {}, mqlib::ws_msg::PeerCloud);
  mqConnectStatusProcess(*gone, &orphan, mq::ConnectSuccess);
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto retired = proxy::cloud::mqLink::New(*svc, linked.c, mqlib::ws_msg::PeerCloud);
  retired->Retire();
  mqConnectStatusProcess(*retired, &orphan, mq::Disconnect);
  EXPECT_EQ(logs.Count("client:99 has destroy", log::Level::Warning), 2u);
  EXPECT_EQ(clientTestAccess::sm(*linked.c).curState.load(), Online);
}

TEST_F(CloudTest, FirstConnectionStatesArriveBeforeTheClientRecordsItsMessagingClient) {
  // The messaging client reports Connecting and ConnectSuccess from its own tasks while
  // the factory has not returned yet: the link already knows its cloud client, and the
  // join follows.
  proto.beforeReturn = [](FakeMQClient& m) {
    m.Fire(mq::Connecting);
    m.Fire(mq::ConnectSuccess);
  };
  Start();
  svc->SchoolInfoChanged("u1", "2.10.2");
  auto m = proto.WaitCall(1);
  ASSERT_TRUE(m);
  ASSERT_TRUE(WaitPublishes(m, mqlib::msg::IDJoinRequest, 1));
  EXPECT_EQ(logs.Count("client:1 has destroy"), 0u);
}

TEST_F(CloudTest, UnknownConnectStateIsLogged) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  linked.mq->Fire(static_cast<mq::ConnectState>(9));
  EXPECT_EQ(logs.Count("unknown connect state:9", log::Level::Error), 1u);
}

TEST_F(CloudTest, UnknownStateIsKeptButNotReported) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  const size_t infos = ws->Infos().size();
  linked.c->setState(9);
  ASSERT_TRUE(logs.WaitFor("unknown state :9", 1, kWait, log::Level::Error));
  ASSERT_TRUE(rec.WaitUntil([&] { return clientTestAccess::sm(*linked.c).curState.load() == 9; }));
  linked.c->setState(MQConnected);
  ASSERT_TRUE(logs.WaitFor("cur state is :9, do nothing", 1, kWait, log::Level::Warning));
  EXPECT_EQ(ws->Infos().size(), infos);
}

// ---- every branch of stateProcess, on a client without a task ----

struct StepCase {
  state old;
  state s;
  std::vector<state> queued;  // what the step queues
  std::string log;            // a line it writes ("" for none checked)
  bool reported;              // whether the local link is told
};

TEST_F(CloudTest, StateProcessBranches) {
  auto noJoinFor = [&](state old) {
    return "cur state is:" + std::to_string(old) + " err, can not send join cloud, wait";
  };
  const std::string joinNil = "send join request failed:mqtt client is nil";
  std::vector<StepCase> cases = {
      // MQConnected
      {MQConnectFailed, MQConnected, {JoinRequest}, "", true},
      {MQReconnecting, MQConnected, {JoinRequest}, "", false},
      {JoinRequest, MQConnected, {}, "", false},
      {JoinFailed, MQConnected, {}, "", false},
      {Upgrade, MQConnected, {}, "", false},
      {Online, MQConnected, {}, "", true},
      {9, MQConnected, {}, "cur state is :9, do nothing", false},
      // JoinRequest
      {MQConnectFailed, JoinRequest, {}, noJoinFor(MQConnectFailed), false},
      {MQReconnecting, JoinRequest, {}, noJoinFor(MQReconnecting), false},
      {MQConnected, JoinRequest, {JoinFailed}, joinNil, false},
      {JoinFailed, JoinRequest, {JoinFailed}, joinNil, false},
      {Online, JoinRequest, {JoinFailed}, joinNil, true},
      {Upgrade, JoinRequest, {}, "", false},
      {9, JoinRequest, {}, "cur state is :9, do nothing", false},
      // Online
      {MQConnectFailed, Online, {}, noJoinFor(MQConnectFailed), false},
      {MQConnected, Online, {}, noJoinFor(MQConnected), false},
      {MQReconnecting, Online, {}, noJoinFor(MQReconnecting), false},
      {JoinRequest, Online, {}, "", true},
      {JoinFailed, Online, {}, "", true},
      {Upgrade, Online, {}, "", true},
      {9, Online, {}, "cur state is :9, do nothing", false},
      // the rest
      {MQConnectFailed, MQReconnecting, {}, "", true},
      {Online, MQReconnecting, {}, "", true},
      {JoinRequest, Upgrade, {}, "", false},
      {Online, Upgrade, {}, "", true},
      {Online, Online, {}, "state is the same :6", false},
      {Online, 9, {}, "unknown state :9", false},
  };
  Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "old " << int(tc.old) << " -> " << int(tc.s));
    auto c = std::make_shared<client>(*svc, PeerCloud, "h");
    c->running = true;
    clientTestAccess::sm(*c).curState = tc.old;
    clientTestAccess::sm(*c).cloudState = cloudStateOf(tc.old);
    const size_t infos = ws->Infos().size();
    const size_t logged = tc.log.empty() ? 0 : logs.Count(tc.log);

    c->stateProcess(tc.s);

    const state want = (tc.old == tc.s) ? tc.old : tc.s;
    EXPECT_EQ(clientTestAccess::sm(*c).curState.load(), want);
    std::vector<state> queued;
    while (auto q = clientTestAccess::sm(*c).stateChan.TryGet()) queued.push_back(*q);
    EXPECT_EQ(queued, tc.queued);
    if (!tc.log.empty()) {
      EXPECT_EQ(logs.Count(tc.log), logged + 1) << tc.log;
    }
    auto now = ws->Infos();
    if (tc.reported) {
      ASSERT_EQ(now.size(), infos + 1);
      EXPECT_EQ(now.back(), (CloudInfoCall{PeerCloud, "", cloudStateOf(tc.s)}));
      EXPECT_EQ(c->getCloudConnectState(), cloudStateOf(tc.s));
    } else {
      EXPECT_EQ(now.size(), infos);
    }
  }
}

TEST_F(CloudTest, JoinFailedSchedulesRetryThatAnyLaterStateCancels) {
  Start();
  {
    auto c = std::make_shared<client>(*svc, PeerCloud, "h");
    c->running = true;
    clientTestAccess::sm(*c).curState = JoinRequest;
    c->stateProcess(JoinFailed);
    // The retry queues JoinRequest once the wait has passed.
    ASSERT_TRUE(rec.WaitUntil([&] { return clientTestAccess::sm(*c).stateChan.Size() == 1; }));
    EXPECT_EQ(clientTestAccess::sm(*c).stateChan.TryGet(), std::optional<state>(JoinRequest));
    std::lock_guard<std::mutex> lock(clientTestAccess::sm(*c).mutex);
    EXPECT_FALSE(clientTestAccess::sm(*c).timer) << "the timer forgot itself";
  }

  // A long retry wait, then another state: the timer is stopped and forgotten.
  timing.joinRetry = std::chrono::hours(1);
  svc.reset();
  proxy::cloud::gService.reset();
  Start();
  auto c2 = std::make_shared<client>(*svc, PeerCloud, "h");
  c2->running = true;
  clientTestAccess::sm(*c2).curState = JoinRequest;
  c2->stateProcess(JoinFailed);
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(clientTestAccess::sm(*c2).mutex);
    ASSERT_TRUE(clientTestAccess::sm(*c2).timer);
    gen = clientTestAccess::sm(*c2).timerGen;
  }
  c2->stateProcess(MQReconnecting);
  {
    std::lock_guard<std::mutex> lock(clientTestAccess::sm(*c2).mutex);
    EXPECT_FALSE(clientTestAccess::sm(*c2).timer);
  }
  // A callback of the stopped timer that was already running finds another number.
  EXPECT_FALSE(clientTestAccess::sm(*c2).freeTimer(gen));
}

TEST_F(CloudTest, SetStateOnStoppedClientIsDropped) {
  Start();
  auto c = std::make_shared<client>(*svc, PeerCloud, "h");
  c->setState(JoinRequest);
  c->setStateNoWait(MQConnected);
  EXPECT_EQ(logs.Count("set state :3 failed, client is stop", log::Level::Error), 1u);
  EXPECT_EQ(logs.Count("set state :1 failed, client is stop", log::Level::Error), 1u);
  EXPECT_EQ(clientTestAccess::sm(*c).stateChan.Size(), 0u);
}

// ---- full queues ----

// A strand that falls behind (held here by a stuck handler) never makes a producer wait
// and never loses what it is given: past the queues' nominal capacities a warning says so,
// and everything is taken in order once the strand turns again.
TEST_F(CloudTest, FullStateQueueNeverStallsTheConnectionHandlerNorLosesAState) {
  Start();
  proto.script.Push(mqlib::msg::IDJoinRequest, {{}, 0, R"({"token":"tok-join"})", "join"});
  auto [c, mq] = ConnectCloud();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitPublishes(mq, mqlib::msg::IDJoinRequest, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return clientTestAccess::sm(*c).stateChan.Size() == 0; }));
  auto hold = HoldStrand(*c);
  for (int i = 0; i < 5; ++i) c->setStateNoWait(JoinRequest);
  // The connection-state handler does not wait either: a lost connection and its return
  // are kept, in order, behind the full queue.
  mq->Fire(mq::Disconnect);
  mq->Fire(mq::Connecting);
  EXPECT_EQ(logs.Count("state queue of client:1 is full, keep state:0 for the next turn",
                       log::Level::Warning),
            1u);
  EXPECT_EQ(logs.Count("drop state"), 0u);
  // Every state then reaches the state machine in order: the five joins (the same state),
  // the lost connection (a reconnection) and the reconnecting state.
  hold->Release();
  ASSERT_TRUE(logs.WaitFor("state is the same :3", 5));
  auto mq2 = proto.WaitCall(2);
  ASSERT_TRUE(mq2) << "the kept MQConnectFailed started a reconnection";
  // The join's answer comes for a connection that is gone: it is dropped.
  proto.script.Open("join");
  ASSERT_TRUE(rec.WaitUntil([&] {
    return logs.CountContaining("join answer of a replaced connection of client:") == 1;
  }));
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(mq->disconnects, 1);
}

TEST_F(CloudTest, TokenRequestThatDoesNotFitTheFullInnerQueueIsKept) {
  Start();
  proto.script.Push(mqlib::msg::IDTokenRequest, {{}, 0, R"({"token":"tok-fresh"})", "token"});
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  auto& c = linked.c;
  auto hold = HoldStrand(*c);
  for (size_t i = 0; i <= client::kInnerMsgChanCapacity; ++i) c->getTokenFromCloud();
  // The last one finds the queue past its capacity: it is kept for the next turn.
  EXPECT_EQ(logs.Count("inner msg queue of client:1 is full, keep inner msg:1 for the next turn"),
            1u);
  hold->Release();
  // The first one schedules the request, the other 20 find it pending.
  ASSERT_TRUE(logs.WaitFor("token request of client:1 is pending", client::kInnerMsgChanCapacity));
  proto.script.Open("token");
  ASSERT_TRUE(rec.WaitUntil([&] { return c->getToken() == "tok-fresh"; }));
  EXPECT_EQ(PublishCount(linked.mq, mqlib::msg::IDTokenRequest), 1u);
}

}  // namespace
}  // namespace cloudtest
