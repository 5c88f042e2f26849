// Tunnel sessions end to end inside the process: the real handlers, sessions and I/O
// context against a scripted local server (a real WebSocket server on a free port) and a
// recording messaging client; waits shortened.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/tunnel.h"
#include "tests/proxy/cloud/fakes.h"
#include "tests/testutil/local_server.h"
#include "tests/testutil/loopback.h"

namespace {

using namespace cloudtest;
using namespace std::chrono_literals;
namespace msg = mqlib::msg;
using proxy::cloud::mqWSClient;

const mq::PeerInfo kPeer{"s/o/cloud/42/", 7};
const std::string kKey = "s/o/cloud/42/7";  // as log lines show it
const std::string kMapKey = proxy::cloud::tunnelKey(kPeer);

class TunnelTest : public CloudTest {
 protected:
  std::unique_ptr<testws::LocalServer> srv;
  Linked link;
  // The settings of the sessions: read when a connect arrives, so a test may change them
  // before it opens a session.
  proxy::cloud::mqWSConfig cfg;

  void SetUp() override {
    CloudTest::SetUp();
    handlers = ProductHandlers();
    handlers.insert_or_assign(msg::IDWSConnect,
                              proxy::cloud::mqMsgEntry(
                                  [this](std::shared_ptr<const proxy::cloud::mqMsgRequest> req,
                                         proxy::cloud::mqMsgDone done) {
                                    proxy::cloud::newWSConnectHandler(cfg).handler(std::move(req),
                                                                                   std::move(done));
                                  },
                                  proxy::cloud::runOn::now));
    cfg.retryDelay = 50ms;
    cfg.readDeadline = 400ms;
    cfg.idleCheck = 50ms;
    cfg.idleLimit = 800ms;
    cfg.closeBound = 300ms;
    srv = std::make_unique<testws::LocalServer>();
    cfg.port = srv->Port();
    Start();
    link = BringCloudOnline();
    ASSERT_TRUE(link.c);
  }

  void TearDown() override {
    link = {};
    CloudTest::TearDown();  // ends the cloud client, which stops every session
    EXPECT_TRUE(rec.WaitUntil([] { return mqWSClient::liveSessions() == 0; }))
        << mqWSClient::liveSessions() << " sessions still alive";
    srv.reset();
  }

  void Deliver(msg::ID id, const std::string& body, std::optional<mq::PeerInfo> peer = kPeer) {
    link.mq->Deliver(mqlib::topic::kSchool, id, body, peer);
  }

  // Responses sent so far (replies and session messages) with `id`, to `peer`'s conversation.
  std::vector<FakeMQClient::Response> Sent(uint32_t id, const mq::PeerInfo& peer = kPeer) {
    std::lock_guard<std::mutex> lock(rec.mu);
    return SentLocked(id, peer);
  }
  std::vector<FakeMQClient::Response> SentLocked(uint32_t id, const mq::PeerInfo& peer) {
    std::vector<FakeMQClient::Response> out;
    for (auto& r : link.mq->responses) {
      if (r.id == id && r.peer && r.peer->responseTopic == peer.responseTopic &&
          r.peer->seqID == peer.seqID)
        out.push_back(r);
    }
    return out;
  }
  bool WaitSent(uint32_t id, size_t n, const mq::PeerInfo& peer = kPeer) {
    return rec.WaitFor([&] { return SentLocked(id, peer).size() >= n; });
  }
  bool InMap(const std::string& key) { return link.c->getMQWSClient(key) != nullptr; }

  // Connects kPeer's session and waits until the local server has its first message.
  void Open(const std::string& body = "hello") {
    Deliver(msg::IDWSConnect, body);
    ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1));
    auto m = srv->NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, body);
  }
};

TEST(CloudHandlerTable, TunnelRequestsHaveTheirHandlers) {
  const auto table = ProductHandlers();
  for (msg::ID id : {msg::IDWSConnect, msg::IDWSClose, msg::IDWSTextMsg, msg::IDWSPing}) {
    EXPECT_EQ(table.count(id), 1u) << id;
  }
  // Their answers and notices are never requests.
  for (msg::ID id :
       {msg::IDWSConnectRes, msg::IDWSCloseRes, msg::IDWSTextMsgRes, msg::IDWSPingRes}) {
    EXPECT_EQ(table.count(id), 0u) << id;
  }
}

// Connect, text, a frame back, close: the message sequence of a whole session.
TEST_F(TunnelTest, ConnectTextCloseGivesTheWholeSequence) {
  Open("hello");
  auto h = srv->NextHandshake();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->target, "/wss");
  EXPECT_EQ(h->origin, fmt::format("http://127.0.0.1:{}/wss", srv->Port()));
  EXPECT_EQ(h->protocol, "");
  EXPECT_EQ(h->version, "13");
  EXPECT_EQ(Sent(msg::IDWSConnectRes).at(0).code, msg::ReturnSuccess);

  Deliver(msg::IDWSTextMsg, "t1");
  auto m = srv->NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "t1");
  EXPECT_FALSE(m->binary);

  srv->Send("back");
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 1));
  EXPECT_EQ(Sent(msg::IDWSTextMsgRes).at(0).body, "back");
  EXPECT_TRUE(Sent(msg::IDWSPingRes).empty());  // a queued text is not answered

  Deliver(msg::IDWSClose, "");
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 2));  // the reply and the end notice
  for (auto& r : Sent(msg::IDWSCloseRes)) {
    EXPECT_EQ(r.code, msg::ReturnSuccess);
    EXPECT_EQ(r.body, "");
  }
  auto e = srv->NextEnded();
  ASSERT_TRUE(e);
  EXPECT_NE(e->error.find("closed"), std::string::npos) << e->error;  // a close frame came
  EXPECT_TRUE(rec.WaitUntil([&] { return !InMap(kMapKey); }));
  EXPECT_TRUE(logs.WaitFor("mq ws client recv routing stop"));
  EXPECT_EQ(logs.Count("stop now"), 1u);
  EXPECT_EQ(logs.Count("mq ws client run stop now"), 1u);
  EXPECT_EQ(logs.Count("new fram reader failed, err:i/o timeout"), 0u);
  // The session key is gone: the next text is answered like one for an unknown session.
  Deliver(msg::IDWSTextMsg, "late");
  EXPECT_TRUE(WaitSent(msg::IDWSPingRes, 1));
}

TEST_F(TunnelTest, DuplicateKeyIsRefusedAndAnotherSequenceIsAnotherSession) {
  Open("first");
  Deliver(msg::IDWSConnect, "second");
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 2));
  EXPECT_EQ(Sent(msg::IDWSConnectRes).at(1).code, msg::ReturnWSKeyExist);
  Deliver(msg::IDWSTextMsg, "still here");
  auto m = srv->NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "still here");
  EXPECT_EQ(srv->Connections(), 1);

  const mq::PeerInfo other{kPeer.responseTopic, 8};
  Deliver(msg::IDWSConnect, "other", other);
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1, other));
  EXPECT_EQ(Sent(msg::IDWSConnectRes, other).at(0).code, msg::ReturnSuccess);
  m = srv->NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "other");
  EXPECT_TRUE(rec.WaitUntil([&] { return srv->Connections() == 2; }));
}

TEST_F(TunnelTest, RequestsForUnknownSessionsOrWithoutResponseTopic) {
  struct Case {
    msg::ID req;
    msg::ID answer;
    std::string log;
  };
  const std::vector<Case> cases = {
      {msg::IDWSTextMsg, msg::IDWSPingRes, ""},
      {msg::IDWSPing, msg::IDWSPingRes, "ws :" + kKey + " has closed "},
      {msg::IDWSClose, msg::IDWSCloseRes, "can not find peer :" + kKey},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req);
    Deliver(c.req, "x");
    ASSERT_TRUE(WaitSent(c.answer, 1));
    auto r = Sent(c.answer).back();
    EXPECT_EQ(r.code, msg::ReturnWSUnConnected);
    EXPECT_EQ(r.body, "");
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log, log::Level::Warning), 1u);
    }
    std::lock_guard<std::mutex> lock(rec.mu);
    link.mq->responses.clear();
  }
  for (msg::ID id : {msg::IDWSConnect, msg::IDWSTextMsg, msg::IDWSPing, msg::IDWSClose}) {
    Deliver(id, "x", std::nullopt);
  }
  EXPECT_TRUE(logs.WaitFor("recv invaild ws msg with out response topic", 4));
  EXPECT_EQ(srv->Connections(), 0);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_TRUE(link.mq->responses.empty());
}

TEST_F(TunnelTest, LocalServerNotListeningEndsAfterFiveAttempts) {
  srv->StopListening();
  Deliver(msg::IDWSConnect, "hello");
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1));
  EXPECT_EQ(Sent(msg::IDWSConnectRes).at(0).code, msg::ReturnSuccess);  // at once
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1));
  EXPECT_EQ(logs.CountContaining("init websocket client failed, err:dial ws://127.0.0.1:"), 5u);
  EXPECT_TRUE(rec.WaitUntil([&] { return !InMap(kMapKey); }));
  EXPECT_EQ(logs.Count("stop now"), 0u);  // the writer loop never ran
}

// A local server that accepts TCP but never answers the opening handshake: every attempt
// is cut at the deadline. Meanwhile the queue takes 20 messages and drops the rest, and
// surplus stop requests close the stop queue.
TEST_F(TunnelTest, SilentHandshakeFloodAndStopOverflow) {
  uint16_t port = 0;
  int fd = testutil::BindLoopback(port, 64);
  ASSERT_GE(fd, 0);
  cfg.port = port;
  cfg.waitingCapacity = 0;         // no waiting room: the queue alone
  Deliver(msg::IDWSConnect, "c");  // the first queued message
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1));
  auto s = link.c->getMQWSClient(kMapKey);
  ASSERT_TRUE(s);
  for (int i = 0; i < 25; ++i) Deliver(msg::IDWSTextMsg, fmt::format("m{}", i));
  // The connect body and 19 texts are queued, 6 texts dropped.
  EXPECT_TRUE(rec.WaitUntil(
      [&] { return logs.CountContaining("ws msg queue of :" + kKey + " is full") >= 6; }));
  EXPECT_EQ(s->stopped(), false);
  for (int i = 0; i < 4; ++i) s->stopNow();
  EXPECT_EQ(logs.Count("stop chan len =3, error, close it now"), 1u);
  s->stopNow();
  EXPECT_EQ(logs.Count("stop mq websocket now chan is nil"), 1u);
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1));
  EXPECT_EQ(logs.CountContaining("init websocket client failed"), 5u);
  ::close(fd);
}

// The queue towards the local server is bounded in bytes beside its count: a peer's large
// messages for a session that does not move cannot make the box hold 20 of them.
TEST_F(TunnelTest, QueueFromTheCloudIsBoundedInBytes) {
  uint16_t port = 0;
  int fd = testutil::BindLoopback(port, 64);
  ASSERT_GE(fd, 0);
  cfg.port = port;
  cfg.waitingCapacity = 0;  // no waiting room: the queue alone
  cfg.queueBytes = 1000;
  // A message larger than the bound still goes into the empty queue.
  Deliver(msg::IDWSConnect, std::string(1500, 'c'));
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1));
  auto s = link.c->getMQWSClient(kMapKey);
  ASSERT_TRUE(s);
  Deliver(msg::IDWSTextMsg, std::string(10, 'a'));  // dropped: 1,510 bytes
  EXPECT_EQ(logs.Count("ws msg queue of :" + kKey + " is full, drop msg len:10"), 1u);
  ::close(fd);
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1));

  // In a session whose first message is small, texts are queued up to the bound.
  fd = testutil::BindLoopback(port, 64);
  ASSERT_GE(fd, 0);
  cfg.port = port;
  const mq::PeerInfo other{"s/o/cloud/42/", 8};
  link.mq->Deliver(mqlib::topic::kSchool, msg::IDWSConnect, "c", other);
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1, other));
  for (int i = 0; i < 4; ++i) {
    link.mq->Deliver(mqlib::topic::kSchool, msg::IDWSTextMsg, std::string(400, 'a'), other);
  }
  // 1 + 400 + 400 bytes are queued; the other two do not fit.
  EXPECT_EQ(logs.Count("ws msg queue of :s/o/cloud/42/8 is full, drop msg len:400"), 2u);
  ::close(fd);
}

TEST_F(TunnelTest, IdleLimitEndsASessionEvenWhileTheLocalServerTalks) {
  Open();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    while (talking) {
      srv->Send("tick");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(WaitSent(msg::IDWSCloseRes, 1));
  talking = false;
  talker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_EQ(logs.Count("mq websocket is time out, close now", log::Level::Warning), 1u);
  EXPECT_FALSE(Sent(msg::IDWSTextMsgRes).empty());
}

TEST_F(TunnelTest, PingsKeepASessionOpen) {
  Open();
  for (int i = 0; i < 8; ++i) {  // three idle limits
    Deliver(msg::IDWSPing, "");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(logs.Count("mq websocket is time out, close now"), 0u);
  EXPECT_TRUE(Sent(msg::IDWSCloseRes).empty());
  ASSERT_GE(Sent(msg::IDWSPingRes).size(), 8u);
  for (auto& r : Sent(msg::IDWSPingRes)) EXPECT_EQ(r.code, msg::ReturnSuccess);
  EXPECT_GE(logs.Count("new fram reader failed, err:i/o timeout", log::Level::Warning), 3u);
}

TEST_F(TunnelTest, BinaryAndLargeFramesArriveByteForByteAndPingsStayLocal) {
  Open();
  std::string bin("\x00\x01\xff\xfe\r\n", 6);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  srv->Ping("p");
  ASSERT_TRUE(srv->WaitPongs(1));
  srv->SendBinary(bin);
  srv->Send(big);
  srv->SendFragments({"frag", "ment"});
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 3)) << [&] {
    std::string all;
    for (auto& l : logs.Messages()) all += l.substr(0, 200) + "\n";
    return all;
  }();
  auto got = Sent(msg::IDWSTextMsgRes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, bin);
  EXPECT_EQ(got[1].body, big);
  EXPECT_EQ(got[2].body, "fragment");  // one message, joined
  for (auto& r : got) EXPECT_EQ(r.code, msg::ReturnSuccess);
}

// A broker that does not acknowledge: the session stops reading once 32 frames are on
// their way, and reads on when they are acknowledged.
TEST_F(TunnelTest, FramesTowardsASlowBrokerAreBounded) {
  Open();
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    link.mq->holdAsync = true;
  }
  auto frame = [](int i) { return fmt::format("f{}", i); };
  for (int i = 0; i < 100; ++i) srv->Send(frame(i));
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 32));
  // Nothing more while none is acknowledged.
  EXPECT_FALSE(rec.WaitFor([&] { return SentLocked(msg::IDWSTextMsgRes, kPeer).size() > 32; },
                           std::chrono::milliseconds(300)));
  Deliver(msg::IDWSPing, "");  // the session is alive, just not reading
  ASSERT_TRUE(WaitSent(msg::IDWSPingRes, 1));
  link.mq->ReleaseAsync();
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 100));
  auto got = Sent(msg::IDWSTextMsgRes);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].body, frame(i));
  EXPECT_EQ(logs.Count("new fram reader failed, err:i/o timeout"), 0u);
}

TEST_F(TunnelTest, LocalResetEndsTheSessionAtOnce) {
  Open();
  srv->Reset();
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1));
  EXPECT_EQ(logs.CountContaining(", websocket is closed"), 1u);
  EXPECT_EQ(logs.CountContaining("new frame reader err "), 1u);
  EXPECT_EQ(logs.Count("new fram reader failed, err:i/o timeout"), 0u);
  EXPECT_EQ(logs.Count("mq websocket is time out, close now"), 0u);
  EXPECT_TRUE(rec.WaitUntil([&] { return !InMap(kMapKey); }));
}

TEST_F(TunnelTest, TextForAStoppedSessionIsDropped) {
  srv->StopListening();
  Deliver(msg::IDWSConnect, "c");
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 1));
  auto stopped = link.c->getMQWSClient(kMapKey);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return !InMap(kMapKey); }));
  // A message that finds the session still in the map after its teardown.
  link.c->saveMQWSClient(kMapKey, stopped);
  Deliver(msg::IDWSTextMsg, "late");
  EXPECT_TRUE(logs.WaitFor("client has stopped, recv msg:late from peer:" + kKey));
  EXPECT_TRUE(Sent(msg::IDWSPingRes).empty());
  link.c->deleteMQWSClient(kMapKey);
  stopped.reset();
}

TEST_F(TunnelTest, CloudClientTeardownEndsEverySession) {
  std::vector<mq::PeerInfo> peers;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    peers.push_back({kPeer.responseTopic, seq});
    Deliver(msg::IDWSConnect, "s", peers.back());
    ASSERT_TRUE(srv->NextMessage());
  }
  link.c->reConnect();  // loses the broker connection: every tunnel is told to stop
  for (auto& p : peers) EXPECT_TRUE(WaitSent(msg::IDWSCloseRes, 1, p));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(srv->NextEnded());
  EXPECT_TRUE(rec.WaitUntil([] { return mqWSClient::liveSessions() == 0; }));
}

// Connect, texts and close sent back to back: the local server gets every message, in
// order, and then the close, whether the stop comes after the connection is made or
// while it is still being dialled.
TEST_F(TunnelTest, QueuedMessagesAreWrittenBeforeTheClose) {
  const struct {
    const char* name;
    bool dialLate;  // the first dial is refused: the close arrives while connecting
    int runs;
  } cases[] = {{"connection made", false, 200}, {"close while connecting", true, 5}};
  uint16_t seq = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int run = 0; run < tc.runs; ++run) {
      SCOPED_TRACE(run);
      const mq::PeerInfo p{kPeer.responseTopic, ++seq};
      if (tc.dialLate) srv->StopListening();
      Deliver(msg::IDWSConnect, "c", p);
      Deliver(msg::IDWSTextMsg, "t1", p);
      Deliver(msg::IDWSTextMsg, "t2", p);
      Deliver(msg::IDWSClose, "", p);
      if (tc.dialLate) {
        ASSERT_TRUE(logs.WaitFor(fmt::format("init websocket client failed, err:dial "
                                             "ws://127.0.0.1:{}/wss: Connection refused, retry",
                                             srv->Port()),
                                 static_cast<size_t>(run + 1)));
        srv->Listen();
      }
      for (const char* want : {"c", "t1", "t2"}) {
        auto m = srv->NextMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text, want);
      }
      auto e = srv->NextEnded();
      ASSERT_TRUE(e);
      EXPECT_NE(e->error.find("closed"), std::string::npos) << e->error;  // a close frame came
      ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 2, p));  // the reply and the end notice
      EXPECT_EQ(Sent(msg::IDWSConnectRes, p).at(0).code, msg::ReturnSuccess);
    }
  }
  EXPECT_EQ(logs.CountContaining("can not find peer"), 0u);
  // A normal end: the reader's failure after our close, then the stop that finds no queue.
  EXPECT_GE(logs.CountContaining("new fram reader failed, err:"), 1u);
}

// 200 texts of one session sent back to back reach the local server whole and in order:
// what finds the queue full waits for room without holding a thread.
TEST_F(TunnelTest, BurstOfTextsKeepsItsOrder) {
  Open();
  constexpr int n = 200;
  for (int i = 0; i < n; ++i) Deliver(msg::IDWSTextMsg, fmt::format("m{}", i));
  for (int i = 0; i < n; ++i) {
    auto m = srv->NextMessage();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->text, fmt::format("m{}", i));
  }
  EXPECT_EQ(logs.CountContaining("is full, drop msg"), 0u);
}

// The end notice goes out as soon as the close frame is sent: a local server that never
// answers the close is not waited for and is not a failure.
TEST_F(TunnelTest, EndNoticeDoesNotWaitForTheLocalServer) {
  cfg.closeBound = 5s;
  Open();
  srv->PauseReading();  // our close frame stays unread and unanswered
  Deliver(msg::IDWSClose, "");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the notice waited for the close";
  ASSERT_TRUE(rec.WaitUntil([&] { return !InMap(kMapKey); }));
  // The key is free again at once: a new session under it is accepted.
  Deliver(msg::IDWSConnect, "again");
  ASSERT_TRUE(WaitSent(msg::IDWSConnectRes, 2));
  EXPECT_EQ(Sent(msg::IDWSConnectRes).at(1).code, msg::ReturnSuccess);
  srv->ResumeReading();
  EXPECT_EQ(logs.CountContaining("destroy client failed"), 0u);
}

// A local message is limited only by what the broker takes from us.
TEST_F(TunnelTest, LargeLocalMessagesUpToTheBrokersLimit) {
  const struct {
    const char* name;
    uint32_t brokerMax;  // 0: the broker names none
    size_t size;
    bool delivered;
  } cases[] = {{"20 MiB, no broker limit", 0, 20u << 20, true},
               {"2 MiB past a 1 MiB broker limit", 1u << 20, 2u << 20, false}};
  cfg.idleLimit = 30s;  // a large frame takes a while under sanitizers
  uint16_t seq = 300;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    link.mq->maxPacket = tc.brokerMax;
    const mq::PeerInfo p{kPeer.responseTopic, ++seq};
    Deliver(msg::IDWSConnect, "c", p);
    ASSERT_TRUE(srv->NextMessage());
    srv->Send(std::string(tc.size, 'x'));
    if (tc.delivered) {
      ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 1, p));
      EXPECT_EQ(Sent(msg::IDWSTextMsgRes, p).at(0).body.size(), tc.size);
      Deliver(msg::IDWSClose, "", p);
    } else {
      ASSERT_TRUE(logs.WaitFor(fmt::format(
          "message of the local server is larger than the limit of {} bytes, end session:{}{}",
          tc.brokerMax - 64 - p.responseTopic.size(), p.responseTopic, p.seqID)));
      EXPECT_TRUE(Sent(msg::IDWSTextMsgRes, p).empty());
    }
    ASSERT_TRUE(WaitSent(msg::IDWSCloseRes, 1, p));
    ASSERT_TRUE(srv->NextEnded());
  }
  link.mq->maxPacket = 0;
}

// "t/1" with 23 and "t/12" with 3 spell the same text: they are still two sessions, each
// with its own frames.
TEST_F(TunnelTest, CollidingKeysAreTwoSessions) {
  const mq::PeerInfo a{"t/1", 23}, b{"t/12", 3};
  ASSERT_EQ(a.GetPeerID(), b.GetPeerID());
  Deliver(msg::IDWSConnect, "a0", a);
  auto ma = srv->NextMessage();
  ASSERT_TRUE(ma);
  srv->Send("to a");  // the newest connection: a's
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 1, a));
  Deliver(msg::IDWSConnect, "b0", b);
  auto mb = srv->NextMessage();
  ASSERT_TRUE(mb);
  EXPECT_NE(ma->conn, mb->conn);
  EXPECT_EQ(Sent(msg::IDWSConnectRes, b).at(0).code, msg::ReturnSuccess);
  srv->Send("to b");  // now b's
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 1, b));
  Deliver(msg::IDWSTextMsg, "a1", a);
  Deliver(msg::IDWSTextMsg, "b1", b);
  for (int i = 0; i < 2; ++i) {
    auto m = srv->NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->conn, m->text == "a1" ? ma->conn : mb->conn) << m->text;
  }
  EXPECT_EQ(Sent(msg::IDWSTextMsgRes, a).at(0).body, "to a");
  EXPECT_EQ(Sent(msg::IDWSTextMsgRes, b).at(0).body, "to b");
  EXPECT_EQ(Sent(msg::IDWSTextMsgRes, a).size(), 1u);
  EXPECT_EQ(Sent(msg::IDWSTextMsgRes, b).size(), 1u);
}

// The teardown of a cloud client (a stop, not a lost connection) lets every session's end
// notice out before the messaging client is disconnected.
TEST_F(TunnelTest, TeardownSendsEveryEndNoticeBeforeDisconnecting) {
  std::vector<mq::PeerInfo> peers;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    peers.push_back({kPeer.responseTopic, seq});
    Deliver(msg::IDWSConnect, "s", peers.back());
    ASSERT_TRUE(srv->NextMessage());
  }
  link.c->stop();
  ASSERT_TRUE(rec.WaitFor([&] { return link.mq->disconnects > 0; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  size_t notices = 0;
  for (size_t i = 0; i < link.mq->responsesAtDisconnect; ++i) {
    notices += link.mq->responses[i].id == msg::IDWSCloseRes ? 1 : 0;
  }
  EXPECT_EQ(notices, 3u);
}

// While the cloud's broker acknowledges nothing, its sessions stop reading; the group
// server's sessions, on another connection, go on.
TEST_F(TunnelTest, StalledBrokerPausesOnlyItsOwnSessions) {
  const size_t before = proto.CallCount();
  svc->UpdateGroupServerInfo("10.9.8.7");
  auto group = proto.WaitCall(before + 1);
  ASSERT_TRUE(group);
  group->Fire(mq::Connecting);
  group->Fire(mq::ConnectSuccess);
  ASSERT_TRUE(WaitInfos(1, mqlib::ws_msg::PeerGroup));

  {
    std::lock_guard<std::mutex> lock(rec.mu);
    link.mq->holdAsync = true;  // the cloud's broker stalls
  }
  Open();
  for (int i = 0; i < 40; ++i) srv->Send(fmt::format("f{}", i));
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 32));
  EXPECT_FALSE(rec.WaitFor([&] { return SentLocked(msg::IDWSTextMsgRes, kPeer).size() > 32; },
                           std::chrono::milliseconds(200)));

  const mq::PeerInfo g{"s/o/group/1/", 9};
  group->Deliver(mqlib::topic::kSchool, msg::IDWSConnect, "g", g);
  auto m = srv->NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "g");
  for (int i = 0; i < 3; ++i) {
    srv->Send(fmt::format("echo{}", i));  // the newest connection: the group's session
    ASSERT_TRUE(rec.WaitFor([&] {
      size_t n = 0;
      for (auto& r : group->responses) n += r.id == msg::IDWSTextMsgRes ? 1 : 0;
      return n >= static_cast<size_t>(i + 1);
    })) << i;
  }
  link.mq->ReleaseAsync();
  ASSERT_TRUE(WaitSent(msg::IDWSTextMsgRes, 40));
}

}  // namespace
