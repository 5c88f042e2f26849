// The registry of Paho calls in flight without a broker: every outcome reaches its caller
// once, a late outcome finds nothing, a connection's end fails only its own calls, and the
// completion callbacks read Paho's answers as the broker gave them.

#include "lib/mq/op_registry.h"

#include <MQTTAsync.h>
#include <MQTTReasonCodes.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace mqlib::mq {
namespace {

using Clock = std::chrono::steady_clock;

opResult okResult(int reason = 0) {
  opResult r;
  r.ok = true;
  r.reason = reason;
  return r;
}

TEST(OpRegistry, AnOutcomeReachesItsWaiterOnce) {
  opRegistry reg;
  auto [id, ch] = reg.Add();
  reg.Complete(id, okResult(0x10));
  reg.Complete(id, okResult(0x11));  // a second report for the same call finds nothing
  ASSERT_TRUE(ch->GetUntil(Clock::now() + std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(ch->TryGet().has_value());
}

TEST(OpRegistry, AnOutcomeAfterTheWaiterGaveUpTouchesNothing) {
  auto [id, ch] = registry().Add();
  opResult out;
  EXPECT_FALSE(waitOp(id, *ch, Clock::now(), out));  // deadline passed: the entry goes
  registry().Complete(id, okResult());
  EXPECT_FALSE(ch->TryGet().has_value());
}

TEST(OpRegistry, AnOutcomeThatArrivedBeforeTheDeadlineIsKept) {
  auto [id, ch] = registry().Add();
  registry().Complete(id, okResult(0x10));
  opResult out;
  ASSERT_TRUE(waitOp(id, *ch, Clock::now(), out));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.reason, 0x10);
}

TEST(OpRegistry, FailAllEndsOnlyTheOwnersCallsEachOnce) {
  opRegistry reg;
  int ownerA = 0, ownerB = 0;
  std::vector<std::string> a, b;
  uint64_t a1 = reg.AddCallback(&ownerA, [&](opResult r) { a.push_back(r.message); });
  reg.AddCallback(&ownerA, [&](opResult r) { a.push_back(r.message); });
  uint64_t b1 = reg.AddCallback(&ownerB, [&](opResult r) { b.push_back(r.message); });
  auto [w, ch] = reg.Add();  // a waiting caller has no owner

  opResult gone;
  gone.message = "connection closed";
  reg.FailAll(nullptr, gone);  // no owner: nothing
  EXPECT_TRUE(a.empty());
  reg.FailAll(&ownerA, gone);
  EXPECT_EQ(a, (std::vector<std::string>{"connection closed", "connection closed"}));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(ch->TryGet().has_value());

  reg.Complete(a1, okResult());  // already failed: not run again
  EXPECT_EQ(a.size(), 2u);
  reg.Complete(b1, okResult());
  reg.Complete(w, okResult());
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(ch->TryGet().has_value());
}

// Runs a completion callback for a fresh entry of the process's registry and returns what
// reached the caller, and whether the callback ran marked as one of Paho's threads.
template <typename Data>
opResult complete(void (*cb)(void*, Data*), Data* d, bool& onPaho) {
  opResult got;
  bool ran = false;
  uint64_t id = registry().AddCallback(nullptr, [&](opResult r) {
    got = std::move(r);
    onPaho = onPahoThread();
    ran = true;
  });
  cb(idContext(id), d);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(onPahoThread());  // the mark ends with the callback
  return got;
}

TEST(OpRegistry, PublishOutcomesByReasonCode) {
  struct tc {
    int reason;
    bool ok;
  };
  // 0x10 (no matching subscribers) is a success; 0x80 and above are refusals.
  for (auto c : {tc{0x00, true}, tc{0x10, true}, tc{0x80, false}, tc{0x87, false}}) {
    MQTTAsync_successData5 d = MQTTAsync_successData5_initializer;
    d.reasonCode = static_cast<enum MQTTReasonCodes>(c.reason);
    bool onPaho = false;
    opResult r = complete(&onPubSuccess, &d, onPaho);
    EXPECT_TRUE(onPaho);
    EXPECT_EQ(r.ok, c.ok) << c.reason;
    if (!c.ok) {
      EXPECT_EQ(failureText(r),
                fmt::format("reason code 0x{:02x} ({})", c.reason, reasonText(c.reason)));
    }
  }
}

TEST(OpRegistry, SubscribeReasonCodesOfOneAndOfSeveralFilters) {
  bool onPaho = false;
  MQTTAsync_successData5 one = MQTTAsync_successData5_initializer;
  one.reasonCode = MQTTREASONCODE_GRANTED_QOS_1;
  EXPECT_EQ(complete(&onSubSuccessOne, &one, onPaho).subReasons, std::vector<int>{1});

  enum MQTTReasonCodes codes[] = {MQTTREASONCODE_GRANTED_QOS_0, MQTTREASONCODE_GRANTED_QOS_1,
                                  MQTTREASONCODE_NOT_AUTHORIZED};
  MQTTAsync_successData5 many = MQTTAsync_successData5_initializer;
  many.alt.sub.reasonCodeCount = 3;
  many.alt.sub.reasonCodes = codes;
  opResult r = complete(&onSubSuccessMany, &many, onPaho);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.subReasons, (std::vector<int>{0, 1, 0x87}));

  // Paho without the list (or without any data) reports no filter at all.
  MQTTAsync_successData5 none = MQTTAsync_successData5_initializer;
  EXPECT_TRUE(complete(&onSubSuccessMany, &none, onPaho).subReasons.empty());
  EXPECT_TRUE(
      complete(&onSubSuccessMany, static_cast<MQTTAsync_successData5*>(nullptr), onPaho).ok);
}

TEST(OpRegistry, FailureTextNamesTheBrokerOrPaho) {
  bool onPaho = false;
  MQTTAsync_failureData5 byPaho = MQTTAsync_failureData5_initializer;
  byPaho.code = MQTTASYNC_DISCONNECTED;
  byPaho.message = "link down";
  opResult r = complete(&onOpFailure, &byPaho, onPaho);
  EXPECT_TRUE(onPaho);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, MQTTASYNC_DISCONNECTED);
  EXPECT_EQ(failureText(r), callError(MQTTASYNC_DISCONNECTED) + ": link down");
  EXPECT_NE(callError(MQTTASYNC_DISCONNECTED).find("(rc -3)"), std::string::npos);

  MQTTAsync_failureData5 byBroker = MQTTAsync_failureData5_initializer;
  byBroker.code = MQTTASYNC_FAILURE;
  byBroker.reasonCode = MQTTREASONCODE_QUOTA_EXCEEDED;
  r = complete(&onOpFailure, &byBroker, onPaho);
  EXPECT_EQ(failureText(r), "reason code 0x97 (" + reasonText(0x97) + ")");

  // No data at all: a failure with nothing to say.
  r = complete(&onOpFailure, static_cast<MQTTAsync_failureData5*>(nullptr), onPaho);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(failureText(r), callError(0));
}

}  // namespace
}  // namespace mqlib::mq
