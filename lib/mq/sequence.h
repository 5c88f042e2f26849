#pragma once
// The process-wide pool of request sequence numbers, one bounded response queue per
// number, and delivery of received responses to the waiting requester.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/mq/payload.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"

namespace mqlib::mq {

// One received response.
struct ResMsg {
  uint32_t ID = 0;
  uint8_t Code = 0;
  std::string Msg;
};

using resMsgChan = utils::Chan<ResMsg>;

class sequence {
 public:
  sequence();
  ~sequence();
  sequence(const sequence&) = delete;
  sequence& operator=(const sequence&) = delete;

  // Builds both ranges (short: 1..N, long: N+1..N+M) and all response queues. Meant to be
  // called once, before any client exists; a later call replaces the pool and closes the
  // response queues handed out before. N + M is cut to 65534 at most.
  void init(uint16_t sortQueueLen, uint16_t longQueueLen);
  // Takes a free number; its queue is drained of stale responses first.
  utils::Error getSeqID(bool longQueue, uint16_t& seqID, resMsgChan*& ch);
  void freeSeqID(uint16_t seqID);
  // Delivers a response to its number's queue; never blocks the caller. When the queue is
  // full, the pool's delivery task keeps the response for up to 1 s until there is room
  // (at most kMaxPendingDeliveries responses, kMaxPendingBytes of bodies, at a time) and
  // then drops it.
  utils::Error sendToMsgChan(uint16_t seqID, ResMsg msg);

  static constexpr size_t kMaxPendingDeliveries = 128;
  static constexpr size_t kMaxPendingBytes = 16u << 20;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

extern sequence gSequence;

// Sizes gSequence and resets the messaging client counter (first client gets ID 1).
void Init(uint16_t sortQueueLen, uint16_t longQueueLen);

// A request payload with a fresh number (no body yet) and that number's response queue.
utils::Error newPayloadWithSeq(bool longQueue, payload& out, resMsgChan*& ch);

// The messaging client ID counter.
extern std::atomic<uint32_t> gClientID;
void clientIDInit();
// Next client ID (atomic); a wrap to 0 ends the process ("client has flip, panic now").
uint32_t nextClientID();

}  // namespace mqlib::mq
