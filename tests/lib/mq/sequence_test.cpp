/*
 * Checks the pool of request sequence numbers and the way answers find their requests. getSeqID
 * takes a number from the short or the long range, optionally together with a waiter;
 * sendToMsgChan hands an answer to that waiter if the connection and the expected ID match. The
 * number then becomes free, unless the waiter keeps it until release is called with its ticket.
 * init has to come before any of this. A waiter is called before sendToMsgChan returns, so the
 * tests can look at the result at once. The last two tests work on state shared by the process and
 * set it themselves.
 */
#include "lib/mq/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "lib/utils/task.h"
#include "testutil/log_capture.h"

namespace mqlib::mq {
namespace {

using namespace std::chrono_literals;
using log::Level;

// The code is the last parameter here, although the log prints it before the body: Res(101,
// "body", 12) appears as "id:101, code:12, body".
ResMsg Res(uint32_t id, std::string body = "", uint8_t code = 0) {
  ResMsg m;
  m.ID = id;
  m.Code = code;
  m.Msg = std::move(body);
  return m;
}

// A number taken this way has no waiter, so an answer to it is refused as if it were free. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value; id
// starts at 0, a number the pool does not hand out.
uint16_t MustGet(sequence& s) {
  uint16_t id = 0;
  utils::Error err = s.getSeqID(false, id);
  EXPECT_FALSE(err) << err.Text();
  return id;
}

// What a waiter was handed, in order.
struct answers {
  // Guards `got`, because a waiter may be called on whichever thread delivers the answer.
  std::mutex mu;
  std::vector<std::pair<std::string, ResMsg>> got;  // error text, answer
  // The callback holds a bare pointer to this object, which therefore has to stay alive and in
  // place for as long as the callback may run.
  answerCallback cb() {
    return [this](const utils::Error& err, ResMsg m) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(err.Text(), std::move(m));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

// By default the waiter takes an answer with any ID and is done after the first one. An `expect`
// value limits it to that ID, and `keep` leaves it in place after an answer.
responseWaiter Waiter(uint64_t owner, answers& a, utils::U32 expect = {}, bool keep = false) {
  responseWaiter w;
  w.owner = owner;
  w.expect = expect;
  w.keep = keep;
  w.onAnswer = a.cb();
  return w;
}

// Numbers are reused, so a number alone does not tell one hand-out from the next. The ticket does,
// and a test that wants to call release has to ask for it here.
uint16_t MustWait(sequence& s, responseWaiter w, uint64_t* ticket = nullptr) {
  uint16_t id = 0;
  uint64_t t = 0;
  utils::Error err = s.getSeqID(false, std::move(w), id, t);
  EXPECT_FALSE(err) << err.Text();
  if (ticket) *ticket = t;
  return id;
}

size_t ThreadCount() {
  return utils::ProcessThreads().size();
}

// The long range starts right after the short one, at 1000 + 1 = 1001, even when it is empty.
// msgChanLen is one more than the sum of both counts: 1000 + 0 + 1 = 1001.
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
  utils::Error err = s.getSeqID(false, id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "seq id has empty");
  EXPECT_TRUE(logs.Has(Level::Error, "too many requests, request queue len:1000 has full"));
}

// Free numbers form a queue and a returned one goes to its end. 1 therefore comes back only after
// 2 to 1000, which keeps a late answer away from a new request for as long as possible.
TEST(Sequence, GivenBackNumberComesLast) {
  sequence s;
  s.init(1000, 0);
  ASSERT_EQ(MustGet(s), 1);
  s.freeSeqID(1);
  for (uint16_t want = 2; want <= 1000; ++want) ASSERT_EQ(MustGet(s), want);
  EXPECT_EQ(MustGet(s), 1);
}

// The ranges do not lend to each other: the request for a long number fails although all 1000
// short ones are free.
TEST(Sequence, LongRangeEmptyAfterStartUpSizes) {
  sequence s;
  s.init(1000, 0);
  testutil::LogCapture logs;
  uint16_t id = 0;
  utils::Error err = s.getSeqID(true, id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "seq id has empty");
  EXPECT_TRUE(logs.Has(Level::Error, "too many requests, request queue len:0 has full"));
}

// With init(2, 3) the short range is 1 to 2 and the long one 3 to 5. After 3 is given back it
// stands behind 4 and 5, so the next long number is 4.
TEST(Sequence, LongRangeNumbers) {
  sequence s;
  s.init(2, 3);
  uint16_t id = 0;
  ASSERT_FALSE(s.getSeqID(true, id));
  EXPECT_EQ(id, 3);
  ASSERT_FALSE(s.getSeqID(false, id));
  EXPECT_EQ(id, 1);
  s.freeSeqID(3);
  ASSERT_FALSE(s.getSeqID(true, id));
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
  // This leaves 1 handed out, 2 given back, and 3 to 1000 never used, which is the state that the
  // cases below rely on.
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
  // 3 to 1000 are 998 numbers, and with 2 at the end that makes 999. Number 1 is still held, so
  // the request after this loop has to fail. A second entry for 2 in the queue would let it
  // succeed.
  for (int i = 0; i < 999; ++i) order.push_back(MustGet(s));
  EXPECT_EQ(order.front(), 3);
  EXPECT_EQ(order.back(), 2);
  EXPECT_EQ(std::set<uint16_t>(order.begin(), order.end()).size(), 999u);
  uint16_t id = 0;
  EXPECT_TRUE(s.getSeqID(false, id));
}

TEST(Sequence, DeliveryRefusals) {
  sequence s;
  s.init(1000, 0);
  answers a;
  // Three states matter below: 1 has a waiter, 2 is handed out without one, and 3 is free. The
  // last two are refused alike with a warning, while 0 and numbers past the end of the pool are
  // logged as errors.
  ASSERT_EQ(MustWait(s, Waiter(7, a)), 1);
  ASSERT_EQ(MustGet(s), 2);  // awaits no answer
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
      {2,
       "seq msg chan has free",
       {Level::Warning, "msgChan of seqID:2 has free, drop msg: id:101, code:12, body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seqID " + std::to_string(c.id));
    testutil::LogCapture logs;
    // The sender is connection 7, the same as the waiter's owner, so none of these refusals is due
    // to a wrong connection.
    utils::Error err = s.sendToMsgChan(c.id, 7, Res(101, "body", 12));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(logs.Lines(), std::vector<testutil::LogCapture::Line>{c.log});
  }
  EXPECT_EQ(a.size(), 0u);
}

TEST(Sequence, TokenInDroppedBodyIsMasked) {
  sequence s;
  s.init(10, 0);
  testutil::LogCapture logs;
  // Number 5 is not handed out, so the answer is dropped and its body goes to the log. The token
  // must not appear there, while the rest of the body stays readable.
  s.sendToMsgChan(5, 1, Res(101, R"({"token":"abcdefghijklmnopq","expire":1})"));
  EXPECT_EQ(
      logs.Messages(),
      std::vector<std::string>{
          R"(msgChan of seqID:5 has free, drop msg: id:101, code:0, {"token":"***","expire":1})"});
}

TEST(Sequence, AnswerReachesItsWaiterOnceAndFreesTheNumber) {
  sequence s;
  s.init(1000, 0);
  answers a;
  uint64_t ticket = 0;
  uint16_t id = MustWait(s, Waiter(7, a), &ticket);
  ASSERT_FALSE(s.sendToMsgChan(id, 7, Res(3, "{\"token\":\"t\"}", 0)));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.got[0].first, "");
  EXPECT_EQ(a.got[0].second.ID, 3u);
  EXPECT_EQ(a.got[0].second.Msg, "{\"token\":\"t\"}");
  // The number is free at once: a second answer is nobody's, and a release comes too late.
  testutil::LogCapture logs;
  EXPECT_EQ(s.sendToMsgChan(id, 7, Res(3, "again")).Text(), "seq msg chan has free");
  // The answer has already ended this hand-out, so its ticket no longer frees anything. A caller
  // can read false as "the answer came first".
  EXPECT_FALSE(s.release(id, ticket));
  EXPECT_EQ(a.size(), 1u);
  // The freed number went to the end of the queue, so the other 999 come out before it.
  for (int i = 0; i < 999; ++i) MustGet(s);
  EXPECT_EQ(MustGet(s), id);
}

// The group server's broker sees which numbers come next and "answers" them: a response is
// accepted only from the connection that sent the request.
TEST(Sequence, OnlyTheOwnerCanAnswer) {
  sequence s;
  s.init(1000, 0);
  answers cloud;
  const uint64_t kCloud = 1, kGroup = 2;
  uint16_t id = MustWait(s, Waiter(kCloud, cloud, utils::SomeU32(101)));
  testutil::LogCapture logs;
  // Only the first of these three numbers has a waiter. The wrong connection gets the same error
  // for it as for the two free ones, so the reply does not tell which number is in use.
  for (uint16_t n = id; n < id + 3; ++n) {
    EXPECT_EQ(s.sendToMsgChan(n, kGroup, Res(101, "FORGED-BY-GROUP")).Text(),
              "seq msg chan has free");
  }
  EXPECT_EQ(s.sendToMsgChan(id, sequence::kNobody, Res(101, "FORGED-BY-GROUP")).Text(),
            "seq msg chan has free");
  // Two lines name this number: one from the loop, one from the call with kNobody. The loop's
  // other two lines name other numbers.
  EXPECT_EQ(logs.Count("msgChan of seqID:" + std::to_string(id) +
                       " has free, drop msg: id:101, code:0, FORGED-BY-GROUP"),
            2u);
  EXPECT_EQ(cloud.size(), 0u);
  ASSERT_FALSE(s.sendToMsgChan(id, kCloud, Res(101, "REAL")));
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud.got[0].second.Msg, "REAL");
}

TEST(Sequence, UnexpectedIDIsSkippedAndTheWaitGoesOn) {
  sequence s;
  s.init(10, 0);
  answers a;
  uint16_t id = MustWait(s, Waiter(4, a, utils::SomeU32(101)));
  testutil::LogCapture logs;
  // An answer from the right connection but with another ID is an error for the sender only. The
  // number stays taken and the waiter stays in place, which the accepted 101 below proves.
  EXPECT_EQ(s.sendToMsgChan(id, 4, Res(5)).Text(), "un matched msg");
  EXPECT_EQ(logs.Lines(), (std::vector<testutil::LogCapture::Line>{
                              {Level::Warning, "recv un matched msg:5 , expect:101"}}));
  EXPECT_EQ(a.size(), 0u);
  ASSERT_FALSE(s.sendToMsgChan(id, 4, Res(101)));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.got[0].second.ID, 101u);
}

// A request that gave up (its time-out) releases its number; an answer that comes later
// finds it free and is dropped.
TEST(Sequence, LateAnswerAfterReleaseIsDropped) {
  sequence s;
  s.init(2, 0);
  answers a;
  uint64_t ticket = 0;
  uint16_t id = MustWait(s, Waiter(1, a), &ticket);
  // A release ends the wait silently: the waiter is not called, so the count is still 0 at the
  // end. A new init, in contrast, calls it with an error.
  EXPECT_TRUE(s.release(id, ticket));
  EXPECT_FALSE(s.release(id, ticket));  // once
  testutil::LogCapture logs;
  EXPECT_EQ(s.sendToMsgChan(id, 1, Res(3, "late")).Text(), "seq msg chan has free");
  EXPECT_TRUE(
      logs.Has(Level::Warning, "msgChan of seqID:1 has free, drop msg: id:3, code:0, late"));
  EXPECT_EQ(a.size(), 0u);
}

// A release with the ticket of an earlier hand-out never frees the number's next holder.
TEST(Sequence, StaleReleaseLeavesTheNextHolderAlone) {
  sequence s;
  // With a single number in the pool the second request is bound to get number 1 again, so the two
  // hand-outs differ only in their tickets.
  s.init(1, 0);
  answers first, second;
  uint64_t t1 = 0, t2 = 0;
  ASSERT_EQ(MustWait(s, Waiter(1, first), &t1), 1);
  ASSERT_FALSE(s.sendToMsgChan(1, 1, Res(3)));
  ASSERT_EQ(MustWait(s, Waiter(1, second), &t2), 1);
  // If the old ticket were accepted here, number 1 would be free and the answer with ID 4 would be
  // refused instead of reaching the second waiter.
  EXPECT_FALSE(s.release(1, t1));
  ASSERT_FALSE(s.sendToMsgChan(1, 1, Res(4)));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.got[0].second.ID, 4u);
  EXPECT_EQ(first.size(), 1u);
}

TEST(Sequence, KeepingWaiterGetsEveryAnswerUntilReleased) {
  sequence s;
  s.init(1, 2);
  answers a;
  uint16_t id = 0;
  uint64_t ticket = 0;
  ASSERT_FALSE(s.getSeqID(true, Waiter(9, a, {}, true), id, ticket));
  EXPECT_EQ(id, 2);
  // The waiter was registered with `keep`, so an answer does not free the number, and all 40
  // arrive in the order they were sent.
  for (uint32_t i = 1; i <= 40; ++i) ASSERT_FALSE(s.sendToMsgChan(id, 9, Res(i)));
  ASSERT_EQ(a.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(a.got[i].second.ID, i + 1);
  EXPECT_TRUE(s.release(id, ticket));
  EXPECT_TRUE(s.sendToMsgChan(id, 9, Res(41)));
  EXPECT_EQ(a.size(), 40u);
}

// Nothing waits for room any more: delivery needs no thread of the pool's.
TEST(Sequence, DeliveryNeedsNoThreads) {
  testutil::LogCapture quiet(Level::Panic);
  // Counted before the pool exists, so that a thread started by init or by a delivery would raise
  // the later count.
  const size_t before = ThreadCount();
  sequence s;
  s.init(1000, 0);
  answers a;
  std::vector<uint16_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(MustWait(s, Waiter(1, a, {}, true)));
  for (uint16_t id : ids) {
    // 50 waiters with 4 answers each make the 200 calls expected below. Without `keep` the second
    // answer to each number would be refused.
    for (uint32_t k = 0; k < 4; ++k) ASSERT_FALSE(s.sendToMsgChan(id, 1, Res(k)));
  }
  EXPECT_EQ(a.size(), 200u);
  EXPECT_LE(ThreadCount(), before);
  EXPECT_EQ(utils::ThreadsNamed("seq-deliver"), 0u);
}

TEST(Sequence, ReInitEndsEarlierWaits) {
  sequence s;
  s.init(4, 0);
  answers a;
  uint64_t ticket = 0;
  uint16_t id = MustWait(s, Waiter(1, a), &ticket);
  s.init(4, 0);
  // Starting the pool again calls the open waiter with an error, so the request is not left
  // hanging, and makes its ticket worthless. Numbering restarts as well: the next one is 1, not 2.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.got[0].first, "sequence pool closed");
  EXPECT_FALSE(s.release(id, ticket));
  EXPECT_EQ(MustGet(s), 1);
}

TEST(Sequence, OversizedPoolIsCut) {
  testutil::LogCapture logs;
  sequence s;
  // Both ranges together may hold 65534 numbers. The short one keeps its 65000, which leaves 534
  // for the long one, 65001 to 65534. 65535 stays out of the pool; it is the number in the head of
  // unsolicited messages.
  s.init(65000, 1000);
  EXPECT_TRUE(logs.Has(
      Level::Error, "sequence pool too large, sort:65000 long:1000, cut to sort:65000 long:534"));
  EXPECT_TRUE(logs.Has(Level::Info, "sort index:1 count:65000 long:65001 534,  msgChanLen:65535"));
  uint16_t id = 0;
  // 533 numbers go first, so that the waiter gets the last one, 65001 + 533 = 65534.
  for (int i = 0; i < 533; ++i) ASSERT_FALSE(s.getSeqID(true, id));
  answers a;
  uint64_t ticket = 0;
  ASSERT_FALSE(s.getSeqID(true, Waiter(1, a), id, ticket));
  EXPECT_EQ(id, 65534);
  EXPECT_TRUE(s.getSeqID(true, id));
  ASSERT_FALSE(s.sendToMsgChan(65534, 1, Res(1)));
  EXPECT_TRUE(s.sendToMsgChan(65535, 1, Res(1)));
}

TEST(Sequence, ConcurrentRequestersAndDeliveries) {
  testutil::LogCapture quiet(Level::Panic);
  sequence s;
  s.init(64, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  auto requester = [&](uint64_t owner) {
    for (int i = 0; i < 2000; ++i) {
      std::atomic<int> got{0};
      responseWaiter w;
      w.owner = owner;
      w.expect = utils::SomeU32(static_cast<uint32_t>(i));
      w.onAnswer = [&got](const utils::Error& err, ResMsg) {
        if (!err) ++got;
      };
      uint16_t id = 0;
      uint64_t ticket = 0;
      // At most two numbers are held at a time out of 64, so this is not expected to fail. If it
      // did, the skipped round would be missing from the 4000 at the end.
      if (s.getSeqID(false, std::move(w), id, ticket)) continue;
      s.sendToMsgChan(id, owner, Res(static_cast<uint32_t>(i)));
      if (got.load() == 1) ++served;
      EXPECT_FALSE(s.release(id, ticket));  // the answer took it
    }
  };
  std::thread noise([&] {
    uint16_t n = 1;
    while (!stop) {
      // These answers hit numbers that are free, held by the other connection, or waiting for a
      // different ID, and must not disturb them.
      s.sendToMsgChan(n, 1, Res(999));
      // Walks through 1 to 64 and starts over: 64 % 64 + 1 = 1.
      n = static_cast<uint16_t>(n % 64 + 1);
      std::this_thread::yield();
    }
  });
  {
    std::thread a(requester, 1), b(requester, 2);
    a.join();
    b.join();
  }
  // Set only after both requesters have finished, so the stray answers go on during all their
  // rounds.
  stop = true;
  noise.join();
  EXPECT_EQ(served, 4000);
  // Every number is free again, once.
  std::set<uint16_t> all;
  // 64 successful requests with 64 different numbers mean that none was lost and none was put back
  // twice.
  for (int i = 0; i < 64; ++i) all.insert(MustGet(s));
  EXPECT_EQ(all.size(), 64u);
}

TEST(Sequence, StartUpInitResetsPoolAndClientCounter) {
  // A start value other than 0 shows that Init resets the counter. nextClientID adds one before it
  // returns, so the first value is 1.
  gClientID = 41;
  Init(1000, 0);
  EXPECT_EQ(nextClientID(), 1u);
  EXPECT_EQ(nextClientID(), 2u);
  payload p;
  ASSERT_FALSE(newPayloadWithSeq(false, p));
  EXPECT_TRUE(p.isReq);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.seqID, 1);
  EXPECT_EQ(p.pack(""), "060001");
  // The pool belongs to the process, so the number is given back rather than left taken.
  gSequence.freeSeqID(p.seqID);

  testutil::LogCapture logs;
  // Init gave the long range no numbers, so the request for a long one fails, and the payload
  // helper passes the error on.
  EXPECT_TRUE(newPayloadWithSeq(true, p));
  EXPECT_TRUE(
      logs.Has(Level::Warning, "newPayloadWithSeq failed, get seq ID fail :seq id has empty"));
}

TEST(SequenceDeathTest, ClientCounterWrapEndsProcess) {
  // In this style the test binary is started again for the death test, which avoids a plain fork
  // in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gClientID = UINT32_MAX;
  EXPECT_EXIT(nextClientID(), testing::ExitedWithCode(2), "client has flip, panic now");
  // The exit happened in the child process. Here the counter still holds its maximum, and the next
  // caller in this process would end it.
  gClientID = 0;
}

}  // namespace
}  // namespace mqlib::mq
