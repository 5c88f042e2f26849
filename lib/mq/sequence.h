#pragma once
// The process-wide pool of request sequence numbers, and the matching of every received
// response to the request that waits for it.
//
// A number is handed out either plain (a message that awaits no answer: it only marks the
// message) or with a waiter: the connection that sends the request (its owner), the answer's
// message ID when one is expected, and a callback. A response is handed to the pool by the
// connection it arrived on; it reaches the waiter only when that connection is the owner
// and the ID is the expected one. Nothing is queued: a response is given to its waiter at
// once, on the delivering thread and outside the pool's lock, or dropped with a log line.
// A waiter that takes one answer ends with it, and its number is free again at that
// moment; one that keeps its number (a conversation of many answers) gets each of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/mq/payload.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"
#include "lib/utils/optional_int.h"

namespace mqlib::mq {

// One received response.
struct ResMsg {
  uint32_t ID = 0;
  uint8_t Code = 0;
  std::string Msg;
};

// A queue of answers, for a requester that reads them on a thread of its own.
using resMsgChan = utils::Chan<ResMsg>;

// How a wait for an answer ended: the answer, or the error "sequence pool closed" when the
// pool was sized again meanwhile.
using answerCallback = std::function<void(const utils::Error&, ResMsg)>;

// Who waits for the answer to a number.
struct responseWaiter {
  // The connection that sent the request: only a response that arrives on it counts
  // (Client::GetClientID for a messaging client, NewOwnerID for any other connection).
  uint64_t owner = 0;
  // The answer's message ID; a response with another ID is logged and skipped.
  utils::U32 expect;
  // Keeps the number after an answer, for every further answer under it, until released.
  bool keep = false;
  // Called once per accepted answer (once in all unless `keep`), on the delivering thread,
  // without the pool's lock: it must be short and must not wait.
  answerCallback onAnswer;
};

class sequence {
 public:
  sequence();
  ~sequence();
  sequence(const sequence&) = delete;
  sequence& operator=(const sequence&) = delete;

  // Builds both ranges (short: 1..N, long: N+1..N+M). Meant to be called once, before any
  // client exists; a later call replaces the pool and ends the waits of the one before with
  // "sequence pool closed". N + M is cut to 65534 at most.
  void init(uint16_t sortQueueLen, uint16_t longQueueLen);
  // Takes a free number for a message that awaits no answer.
  utils::Error getSeqID(bool longQueue, uint16_t& seqID);
  // Takes a free number whose answer `w` waits for; `ticket` names this hand-out (release).
  utils::Error getSeqID(bool longQueue, responseWaiter w, uint16_t& seqID, uint64_t& ticket);
  // Gives a number back (and drops its waiter, if any).
  void freeSeqID(uint16_t seqID);
  // Ends the wait of hand-out `ticket` and gives its number back; false when it had ended
  // already (an answer took it, or the pool was sized again). Whoever gets true, or the
  // answer, is the one that finishes the request: never both.
  bool release(uint16_t seqID, uint64_t ticket);
  // Delivers a response that arrived on connection `owner` to the waiter of its number;
  // never blocks. Refused (logged, dropped): a number outside the pool ("can not find seq
  // msg chan"); a number that is free, awaits no answer or is another connection's ("seq
  // msg chan has free"); an unexpected message ID ("un matched msg", the wait goes on).
  utils::Error sendToMsgChan(uint16_t seqID, uint64_t owner, ResMsg msg);

  // An owner that no waiter has: a response delivered for it is always dropped.
  static constexpr uint64_t kNobody = 0;
  // A fresh owner ID for a connection that is not a messaging client (those use their
  // client ID, below 2^32).
  static uint64_t NewOwnerID();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

extern sequence gSequence;

// Sizes gSequence and resets the messaging client counter (first client gets ID 1).
void Init(uint16_t sortQueueLen, uint16_t longQueueLen);

// A request payload with a fresh number (no body yet), plain or with a waiter.
utils::Error newPayloadWithSeq(bool longQueue, payload& out);
utils::Error newPayloadWithSeq(bool longQueue, responseWaiter w, payload& out, uint64_t& ticket);

// The messaging client ID counter.
extern std::atomic<uint32_t> gClientID;
void clientIDInit();
// Next client ID (atomic); a wrap to 0 ends the process ("client has flip, panic now").
uint32_t nextClientID();

}  // namespace mqlib::mq
