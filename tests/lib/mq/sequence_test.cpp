#include "lib/mq/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "lib/utils/task.h"
#include "testutil/log_capture.h"

namespace mqlib::mq {
namespace {

using namespace std::chrono_literals;
using log::Level;

ResMsg Res(uint32_t id, std::string body = "", uint8_t code = 0) {
  ResMsg m;
  m.ID = id;
  m.Code = code;
  m.Msg = std::move(body);
  return m;
}

uint16_t MustGet(sequence& s, resMsgChan** ch = nullptr) {
  uint16_t id = 0;
  resMsgChan* c = nullptr;
  utils::Error err = s.getSeqID(false, id, c);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(c, nullptr);
  if (ch) *ch = c;
  return id;
}

size_t ThreadCount() {
  return utils::ProcessThreads().size();
}

// The count of threads named `name` once it is `want`, or the last one seen within 5 s: a
// joined thread may leave the list a moment after its join returned.
size_t NamedThreadsSettled(const std::string& name, size_t want) {
  size_t n = utils::ThreadsNamed(name);
  for (auto end = std::chrono::steady_clock::now() + 5s;
       n != want && std::chrono::steady_clock::now() < end; n = utils::ThreadsNamed(name)) {
    std::this_thread::sleep_for(10ms);
  }
  return n;
}

TEST(Sequence, InitLogsRangesAndSizes) {
  testutil::LogCapture logs;
  sequence s;
  s.init(1000, 0);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (testutil::LogCapture::Line{Level::Info, "init queue begin:1 count:1000"}));
  EXPECT_EQ(lines[1], (testutil::LogCapture::Line{Level::Info, "init queue begin:1001 count:0"}));
  EXPECT_EQ(lines[2], (testutil::LogCapture::Line{
                          Level::Info, "sort index:1 count:1000 long:1001 0,  msgChanLen:1001"}));
}

TEST(Sequence, HandsOutNumbersInOrderUntilExhausted) {
  sequence s;
  s.init(1000, 0);
  for (uint16_t want = 1; want <= 1000; ++want) ASSERT_EQ(MustGet(s), want);
  testutil::LogCapture logs;
  uint16_t id = 99;
  resMsgChan* ch = nullptr;
  utils::Error err = s.getSeqID(false, id, ch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "seq id has empty");
  EXPECT_TRUE(logs.Has(Level::Error, "too many requests, request queue len:1000 has full"));
}

TEST(Sequence, GivenBackNumberComesLast) {
  sequence s;
  s.init(1000, 0);
  ASSERT_EQ(MustGet(s), 1);
  s.freeSeqID(1);
  for (uint16_t want = 2; want <= 1000; ++want) ASSERT_EQ(MustGet(s), want);
  EXPECT_EQ(MustGet(s), 1);
}

TEST(Sequence, LongRangeEmptyAfterStartUpSizes) {
  sequence s;
  s.init(1000, 0);
  testutil::LogCapture logs;
  uint16_t id = 0;
  resMsgChan* ch = nullptr;
  utils::Error err = s.getSeqID(true, id, ch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "seq id has empty");
  EXPECT_TRUE(logs.Has(Level::Error, "too many requests, request queue len:0 has full"));
}

TEST(Sequence, LongRangeNumbersAndQueues) {
  sequence s;
  s.init(2, 3);
  uint16_t id = 0;
  resMsgChan* ch = nullptr;
  ASSERT_FALSE(s.getSeqID(true, id, ch));
  EXPECT_EQ(id, 3);
  EXPECT_EQ(ch->Capacity(), 30u);
  ASSERT_FALSE(s.getSeqID(false, id, ch));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(ch->Capacity(), 2u);
  s.freeSeqID(3);
  ASSERT_FALSE(s.getSeqID(true, id, ch));
  EXPECT_EQ(id, 4);
}

TEST(Sequence, FreeRefusals) {
  sequence s;
  s.init(1000, 0);
  struct Case {
    const char* name;
    uint16_t id;
    std::vector<testutil::LogCapture::Line> want;
  };
  ASSERT_EQ(MustGet(s), 1);
  ASSERT_EQ(MustGet(s), 2);
  s.freeSeqID(2);
  const Case cases[] = {
      {"zero", 0, {{Level::Error, "seqID == 0, free failed"}}},
      {"twice",
       2,
       {{Level::Debug, "free id :2 now"},
        {Level::Error, "id :2 has free, drop"},
        {Level::Error, "free id:2 failed"}}},
      {"never handed out",
       500,
       {{Level::Debug, "free id :500 now"},
        {Level::Error, "id :500 has free, drop"},
        {Level::Error, "free id:500 failed"}}},
      {"outside the pool",
       1001,
       {{Level::Debug, "free id :1001 now"}, {Level::Error, "free id:1001 failed"}}},
      {"far outside",
       65535,
       {{Level::Debug, "free id :65535 now"}, {Level::Error, "free id:65535 failed"}}},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    s.freeSeqID(c.id);
    EXPECT_EQ(logs.Lines(), c.want) << c.name;
  }
  // The pool is unchanged: 2 comes back once, after the numbers never handed out.
  std::vector<uint16_t> order;
  for (int i = 0; i < 999; ++i) order.push_back(MustGet(s));
  EXPECT_EQ(order.front(), 3);
  EXPECT_EQ(order.back(), 2);
  EXPECT_EQ(std::set<uint16_t>(order.begin(), order.end()).size(), 999u);
  uint16_t id = 0;
  resMsgChan* ch = nullptr;
  EXPECT_TRUE(s.getSeqID(false, id, ch));
}

TEST(Sequence, DeliveryRefusals) {
  sequence s;
  s.init(1000, 0);
  ASSERT_EQ(MustGet(s), 1);
  struct Case {
    uint16_t id;
    const char* err;
    testutil::LogCapture::Line log;
  };
  const Case cases[] = {
      {0, "can not find seq msg chan", {Level::Error, "invalid seqID:0 to msg chan, msg:body"}},
      {1001,
       "can not find seq msg chan",
       {Level::Error, "invalid seqID:1001 to msg chan, msg:body"}},
      {65535,
       "can not find seq msg chan",
       {Level::Error, "invalid seqID:65535 to msg chan, msg:body"}},
      {3,
       "seq msg chan has free",
       {Level::Warning, "msgChan of seqID:3 has free, drop msg: id:101, code:12, body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seqID " + std::to_string(c.id));
    testutil::LogCapture logs;
    utils::Error err = s.sendToMsgChan(c.id, Res(101, "body", 12));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(logs.Lines(), std::vector<testutil::LogCapture::Line>{c.log});
  }
  // A free number drops the response: the next holder finds nothing.
  testutil::LogCapture logs;
  s.freeSeqID(1);
  EXPECT_TRUE(s.sendToMsgChan(1, Res(3, "late")));
  for (int i = 0; i < 999; ++i) MustGet(s);
  resMsgChan* ch = nullptr;
  EXPECT_EQ(MustGet(s, &ch), 1);
  EXPECT_EQ(ch->TryGet(), std::nullopt);
}

TEST(Sequence, TokenInDroppedBodyIsMasked) {
  sequence s;
  s.init(10, 0);
  testutil::LogCapture logs;
  s.sendToMsgChan(5, Res(101, R"({"token":"abcdefghijklmnopq","expire":1})"));
  EXPECT_EQ(
      logs.Messages(),
      std::vector<std::string>{
          R"(msgChan of seqID:5 has free, drop msg: id:101, code:0, {"token":"***","expire":1})"});
}

TEST(Sequence, ResponsesReachTheirQueue) {
  sequence s;
  s.init(1000, 0);
  resMsgChan* ch = nullptr;
  uint16_t id = MustGet(s, &ch);
  ASSERT_FALSE(s.sendToMsgChan(id, Res(3, "{\"token\":\"t\"}", 0)));
  auto m = ch->TryGet();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 3u);
  EXPECT_EQ(m->Code, 0);
  EXPECT_EQ(m->Msg, "{\"token\":\"t\"}");
}

TEST(Sequence, ThirdResponseWaitsThenIsDropped) {
  sequence s;
  s.init(1000, 0);
  testutil::LogCapture logs;
  resMsgChan* ch = nullptr;
  uint16_t id = MustGet(s, &ch);
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_FALSE(s.sendToMsgChan(id, Res(i)));
  // Nobody reads: after a second the third is dropped.
  ASSERT_TRUE(logs.WaitFor("send msg to msg chan time out, len:2"));
  EXPECT_TRUE(logs.Has(Level::Error, "send msg to msg chan time out, len:2"));
  EXPECT_EQ(ch->TryGet()->ID, 1u);
  EXPECT_EQ(ch->TryGet()->ID, 2u);
  EXPECT_EQ(ch->TryGet(), std::nullopt);
}

TEST(Sequence, WaitingResponseGoesInWhenTheRequesterReads) {
  sequence s;
  s.init(1000, 0);
  testutil::LogCapture logs;
  resMsgChan* ch = nullptr;
  uint16_t id = MustGet(s, &ch);
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_FALSE(s.sendToMsgChan(id, Res(i)));
  // Reading makes room; the waiting ones follow in order (or are dropped after their second
  // on a very slow machine, never reordered or duplicated).
  std::vector<uint32_t> got;
  for (;;) {
    auto m = ch->GetFor(3s);
    if (!m) break;
    got.push_back(m->ID);
    if (got.size() + logs.Count("send msg to msg chan time out, len:2") == 4) break;
  }
  ASSERT_GE(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(got.size() + logs.Count("send msg to msg chan time out, len:2"), 4u);
}

TEST(Sequence, NewResponsesQueueBehindWaitingOnes) {
  sequence s;
  s.init(10, 0);
  resMsgChan* ch = nullptr;
  uint16_t id = MustGet(s, &ch);
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_FALSE(s.sendToMsgChan(id, Res(i)));
  ASSERT_EQ(ch->TryGet()->ID, 1u);
  // 3 waits for room (or has just been moved in); 4 must not pass it.
  ASSERT_FALSE(s.sendToMsgChan(id, Res(4)));
  testutil::LogCapture logs;
  std::vector<uint32_t> got;
  while (auto m = ch->GetFor(3s)) {
    got.push_back(m->ID);
    if (got.size() + logs.Count("send msg to msg chan time out, len:2") == 3) break;
  }
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  EXPECT_EQ(got.front(), 2u);
}

TEST(Sequence, StaleResponsesDrainedWhenNumberIsHandedOutAgain) {
  sequence s;
  s.init(1, 0);
  resMsgChan* ch = nullptr;
  ASSERT_EQ(MustGet(s, &ch), 1);
  ASSERT_FALSE(s.sendToMsgChan(1, Res(101, "old")));
  s.freeSeqID(1);
  testutil::LogCapture logs;
  ASSERT_EQ(MustGet(s, &ch), 1);
  EXPECT_EQ(logs.Lines(),
            (std::vector<testutil::LogCapture::Line>{
                {Level::Error, "drop msg from msg chan of seqID:1, len:2, m.id:101 data:old"}}));
  EXPECT_EQ(ch->TryGet(), std::nullopt);
}

TEST(Sequence, WaitingStaleResponsesAreDroppedToo) {
  sequence s;
  s.init(1, 0);
  testutil::LogCapture logs;
  ASSERT_EQ(MustGet(s), 1);
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_FALSE(s.sendToMsgChan(1, Res(i, "x")));
  s.freeSeqID(1);
  resMsgChan* ch = nullptr;
  ASSERT_EQ(MustGet(s, &ch), 1);
  EXPECT_TRUE(logs.Has(Level::Error, "drop msg from msg chan of seqID:1, len:2, m.id:1 data:x"));
  EXPECT_TRUE(logs.Has(Level::Error, "drop msg from msg chan of seqID:1, len:2, m.id:2 data:x"));
  // The third was still waiting for room (dropped here), or its second was over already.
  EXPECT_EQ(logs.Count("drop msg from msg chan of seqID:1, len:2, m.id:3 data:x") +
                logs.Count("send msg to msg chan time out, len:2"),
            1u);
  EXPECT_EQ(ch->GetFor(50ms), std::nullopt);
}

TEST(Sequence, WaitingRoomIsBoundedByCount) {
  sequence s;
  s.init(1, 0);
  testutil::LogCapture logs;
  resMsgChan* ch = nullptr;
  ASSERT_EQ(MustGet(s, &ch), 1);
  const uint32_t total = 2 + sequence::kMaxPendingDeliveries + 1;
  for (uint32_t i = 1; i <= total; ++i) ASSERT_FALSE(s.sendToMsgChan(1, Res(i)));
  // The last one found no room to wait: dropped at once.
  EXPECT_GE(logs.Count("send msg to msg chan time out, len:2"), 1u);
  std::vector<uint32_t> got;
  while (got.size() + logs.Count("send msg to msg chan time out, len:2") < total) {
    auto m = ch->GetFor(3s);
    if (!m) break;
    got.push_back(m->ID);
  }
  EXPECT_EQ(got.size() + logs.Count("send msg to msg chan time out, len:2"), total);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  EXPECT_TRUE(got.empty() || got.back() != total);
}

TEST(Sequence, WaitingRoomIsBoundedByBytes) {
  sequence s;
  s.init(1, 0);
  testutil::LogCapture logs;
  resMsgChan* ch = nullptr;
  ASSERT_EQ(MustGet(s, &ch), 1);
  ASSERT_FALSE(s.sendToMsgChan(1, Res(1)));
  ASSERT_FALSE(s.sendToMsgChan(1, Res(2)));
  std::string big(sequence::kMaxPendingBytes / 2 + 1, 'x');
  ASSERT_FALSE(s.sendToMsgChan(1, Res(3, big)));
  ASSERT_FALSE(s.sendToMsgChan(1, Res(4, big)));  // over the byte bound: dropped at once
  EXPECT_GE(logs.Count("send msg to msg chan time out, len:2"), 1u);
  std::vector<uint32_t> got;
  while (auto m = ch->GetFor(500ms)) got.push_back(m->ID);
  EXPECT_EQ(std::count(got.begin(), got.end(), 4u), 0);
}

TEST(Sequence, WaitingResponsesNeedNoThreads) {
  testutil::LogCapture quiet(Level::Panic);
  sequence s;
  s.init(1000, 0);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(MustGet(s));
  size_t before = ThreadCount();
  for (uint16_t id : ids) {
    for (uint32_t k = 0; k < 4; ++k) ASSERT_FALSE(s.sendToMsgChan(id, Res(k)));
  }
  EXPECT_LE(ThreadCount(), before);
}

TEST(Sequence, DestroyWithWaitingResponsesStopsTheTask) {
  testutil::LogCapture logs;
  const size_t before = utils::ThreadsNamed("seq-deliver");
  {
    sequence s;
    s.init(4, 0);
    // The delivery task (named by itself once it runs).
    EXPECT_EQ(NamedThreadsSettled("seq-deliver", before + 1), before + 1);
    uint16_t id = MustGet(s);
    // Two fit the number's queue; three wait for room when the pool goes.
    for (uint32_t k = 0; k < 5; ++k) ASSERT_FALSE(s.sendToMsgChan(id, Res(k)));
  }
  // The task ended with the pool: joined, not left waiting for a second on freed memory.
  EXPECT_EQ(NamedThreadsSettled("seq-deliver", before), before);
  EXPECT_FALSE(logs.Has(Level::Error, "send msg to msg chan time out, len:2"));
}

TEST(Sequence, ReInitClosesEarlierQueues) {
  sequence s;
  s.init(4, 0);
  resMsgChan* old = nullptr;
  MustGet(s, &old);
  s.init(4, 0);
  EXPECT_TRUE(old->Closed());
  EXPECT_EQ(MustGet(s), 1);
}

TEST(Sequence, OversizedPoolIsCut) {
  testutil::LogCapture logs;
  sequence s;
  s.init(65000, 1000);
  EXPECT_TRUE(logs.Has(
      Level::Error, "sequence pool too large, sort:65000 long:1000, cut to sort:65000 long:534"));
  EXPECT_TRUE(logs.Has(Level::Info, "sort index:1 count:65000 long:65001 534,  msgChanLen:65535"));
  uint16_t id = 0;
  resMsgChan* ch = nullptr;
  for (int i = 0; i < 534; ++i) ASSERT_FALSE(s.getSeqID(true, id, ch));
  EXPECT_EQ(id, 65534);
  EXPECT_TRUE(s.getSeqID(true, id, ch));
  ASSERT_FALSE(s.sendToMsgChan(65534, Res(1)));
  EXPECT_TRUE(s.sendToMsgChan(65535, Res(1)));
}

TEST(Sequence, ConcurrentRequestersAndDeliveries) {
  testutil::LogCapture quiet(Level::Panic);
  sequence s;
  s.init(64, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  auto requester = [&] {
    for (int i = 0; i < 2000; ++i) {
      uint16_t id = 0;
      resMsgChan* ch = nullptr;
      if (s.getSeqID(false, id, ch)) continue;
      s.sendToMsgChan(id, Res(i));
      if (ch->GetFor(2s)) ++served;
      s.freeSeqID(id);
    }
  };
  std::thread noise([&] {
    uint16_t n = 1;
    while (!stop) {
      s.sendToMsgChan(n, Res(999));
      n = static_cast<uint16_t>(n % 64 + 1);
      std::this_thread::yield();
    }
  });
  {
    std::thread a(requester), b(requester);
    a.join();
    b.join();
  }
  stop = true;
  noise.join();
  EXPECT_EQ(served, 4000);
  // Every number is free again, once.
  std::set<uint16_t> all;
  for (int i = 0; i < 64; ++i) all.insert(MustGet(s));
  EXPECT_EQ(all.size(), 64u);
}

TEST(Sequence, StartUpInitResetsPoolAndClientCounter) {
  gClientID = 41;
  Init(1000, 0);
  EXPECT_EQ(nextClientID(), 1u);
  EXPECT_EQ(nextClientID(), 2u);
  payload p;
  resMsgChan* ch = nullptr;
  ASSERT_FALSE(newPayloadWithSeq(false, p, ch));
  EXPECT_TRUE(p.isReq);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.seqID, 1);
  EXPECT_NE(ch, nullptr);
  EXPECT_EQ(p.pack(""), "060001");
  gSequence.freeSeqID(p.seqID);

  testutil::LogCapture logs;
  EXPECT_TRUE(newPayloadWithSeq(true, p, ch));
  EXPECT_TRUE(
      logs.Has(Level::Warning, "newPayloadWithSeq failed, get seq ID fail :seq id has empty"));
}

TEST(SequenceDeathTest, ClientCounterWrapEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gClientID = UINT32_MAX;
  EXPECT_EXIT(nextClientID(), testing::ExitedWithCode(2), "client has flip, panic now");
  gClientID = 0;
}

}  // namespace
}  // namespace mqlib::mq
