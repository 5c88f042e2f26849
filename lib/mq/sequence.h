#pragma once
// The process-wide pool of request sequence numbers, one bounded response queue per
// number, and delivery of received responses to the waiting requester.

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

  // Builds both ranges (short: 1..N, long: N+1..N+M) and all response queues.
  void init(uint16_t sortQueueLen, uint16_t longQueueLen);
  // Takes a free number; its queue is drained of stale responses first.
  utils::Error getSeqID(bool longQueue, uint16_t& seqID, resMsgChan*& ch);
  void freeSeqID(uint16_t seqID);
  // Delivers a response to its number's queue; never blocks the caller.
  utils::Error sendToMsgChan(uint16_t seqID, ResMsg msg);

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
void clientIDInit();
// Next client ID (atomic); a wrap to 0 ends the process ("client has flip, panic now").
uint32_t nextClientID();

}  // namespace mqlib::mq
