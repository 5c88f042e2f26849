/*
 * Hands out request numbers from a short and a long range and matches each response to the request
 * waiting on its number. A number leaves its range's free queue, optionally with a waiter stored
 * beside it, and goes back when an answer consumes it or its holder gives it up. One mutex guards
 * ranges and waiters, and answer callbacks run only after it is unlocked. The pool must be sized
 * before use: until then no number is free and every request for one fails.
 */
#include "lib/mq/sequence.h"

#include <mutex>
#include <optional>
#include <utility>

#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"

namespace mqlib::mq {
namespace {

constexpr uint32_t kMaxNumbers = 65534;  // every number and msgChanLen fit in 16 bits

// One range of sequence numbers.
struct queueInfo {
  uint16_t index = 0;
  uint16_t count = 0;
  std::unique_ptr<utils::Chan<uint16_t>> queue;  // free numbers, oldest first; none when count is 0
  std::vector<bool> used;                        // used[n - index]

  // Starts the range afresh with all its numbers free, whatever was handed out before. The queue
  // has one slot per number, so putting a number back always finds room as long as none is queued
  // twice.
  void init(uint16_t first, uint16_t n) {
    log::Infof("init queue begin:{} count:{}", first, n);
    index = first;
    count = n;
    used.clear();
    queue.reset();
    if (n == 0) return;
    queue = std::make_unique<utils::Chan<uint16_t>>(n);
    for (uint32_t i = 0; i < n; ++i) queue->TryPut(static_cast<uint16_t>(first + i));
    used.assign(n, false);
  }

  bool contains(uint16_t id) const {
    return id >= index && static_cast<uint32_t>(id) < static_cast<uint32_t>(index) + count;
  }

  // The oldest free number, or 0 when none is free.
  uint16_t getID() {
    // 0 can stand for "none free" because the ranges start at 1.
    std::optional<uint16_t> id;
    if (queue) id = queue->TryGet();
    if (!id) {
      log::Errorf("too many requests, request queue len:{} has full", count);
      return 0;
    }
    used[*id - index] = true;
    return *id;
  }

  bool freeID(uint16_t id) {
    if (!contains(id)) return false;
    // Freeing a number twice would queue it twice and later give it to two requests at once.
    if (!used[id - index]) {
      log::Errorf("id :{} has free, drop", id);
      return false;
    }
    used[id - index] = false;
    // It joins the back of the queue, so every other free number is handed out before it is used
    // again.
    queue->TryPut(id);
    return true;
  }
};

// The state of one number.
struct numberInfo {
  // Set without `waiting` for a plain number, whose message expects no answer.
  bool used = false;
  bool waiting = false;  // `waiter` holds the request that awaits the answer
  // Tells successive waiting holders of the same number apart.
  uint64_t ticket = 0;
  responseWaiter waiter;
};

std::string bodyText(const std::string& body) {
  return utils::MaskedForLog(body);
}

// Starts just past the largest 32-bit client ID, so the two kinds of owner cannot coincide.
std::atomic<uint64_t> gOwnerIDs{uint64_t{1} << 32};

}  // namespace

struct sequence::Impl {
  std::mutex lock;  // guards everything below
  queueInfo sortQueue;
  queueInfo longQueue;
  // One more than the largest number, as slot 0 exists but is never used: ranges of 10 and 5 give
  // 16.
  uint16_t msgChanLen = 0;
  std::vector<numberInfo> numbers;  // indexed by sequence number
  // Not reset when the pool is sized again, so a ticket from an earlier pool never matches a newer
  // hand-out.
  uint64_t tickets = 0;

  // Takes a number of the chosen range (under `lock`).
  utils::Error take(bool longRange, uint16_t& seqID) {
    queueInfo& q = longRange ? longQueue : sortQueue;
    uint16_t id = q.getID();
    if (id == 0) return utils::Error("seq id has empty");
    numbers[id].used = true;
    seqID = id;
    metrics::SequenceTaken();
    return {};
  }

  // Gives a number back (under `lock`); false when it was not handed out.
  bool giveBack(uint16_t seqID) {
    log::Debugf("free id :{} now", seqID);
    // With ranges of 10 and 5 the long one starts at 11, so 10 goes to the short range and 11 to
    // the long one. A number past both is refused by the long range, before `numbers` is indexed.
    bool ok = seqID < longQueue.index ? sortQueue.freeID(seqID) : longQueue.freeID(seqID);
    if (!ok) {
      log::Errorf("free id:{} failed", seqID);
      return false;
    }
    numberInfo& n = numbers[seqID];
    n.used = false;
    n.waiting = false;
    // Whatever the callback captured may be destroyed here, under the lock, so such a destructor
    // must not call back into the pool.
    n.waiter = responseWaiter{};
    metrics::SequenceFreed();
    return true;
  }
};

sequence gSequence;
std::atomic<uint32_t> gClientID{0};

sequence::sequence() : impl_(std::make_unique<Impl>()) {}

sequence::~sequence() = default;

uint64_t sequence::NewOwnerID() {
  return gOwnerIDs.fetch_add(1);
}

void sequence::init(uint16_t sortQueueLen, uint16_t longQueueLen) {
  uint32_t n = sortQueueLen;
  uint32_t m = longQueueLen;
  // The short range is served first: 40000 and 30000 become 40000 and 25534.
  if (n + m > kMaxNumbers) {
    uint32_t cutN = n > kMaxNumbers ? kMaxNumbers : n;
    uint32_t cutM = kMaxNumbers - cutN;
    log::Errorf("sequence pool too large, sort:{} long:{}, cut to sort:{} long:{}", n, m, cutN,
                cutM);
    n = cutN;
    m = cutM;
  }
  Impl& s = *impl_;
  uint16_t chanLen = static_cast<uint16_t>(n + m + 1);
  std::vector<numberInfo> old;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.sortQueue.init(1, static_cast<uint16_t>(n));
    s.longQueue.init(static_cast<uint16_t>(n + 1), static_cast<uint16_t>(m));
    s.msgChanLen = chanLen;
    log::Infof("sort index:{} count:{} long:{} {},  msgChanLen:{}", s.sortQueue.index,
               s.sortQueue.count, s.longQueue.index, s.longQueue.count, s.msgChanLen);
    // The old entries are moved out under the lock, so a waiter ended below can no longer be
    // reached by an arriving response.
    old.swap(s.numbers);
    s.numbers.assign(chanLen, numberInfo{});
  }
  // The waits of the pool before end here, outside the lock.
  for (numberInfo& e : old) {
    if (e.waiting && e.waiter.onAnswer) e.waiter.onAnswer(utils::Error("sequence pool closed"), {});
  }
}

utils::Error sequence::getSeqID(bool longQueue, uint16_t& seqID) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  return s.take(longQueue, seqID);
}

utils::Error sequence::getSeqID(bool longQueue, responseWaiter w, uint16_t& seqID,
                                uint64_t& ticket) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  // Number and waiter are recorded under one hold of the lock, so no response can find the number
  // taken but its waiter missing.
  if (utils::Error err = s.take(longQueue, seqID)) return err;
  numberInfo& n = s.numbers[seqID];
  n.waiting = true;
  n.ticket = ++s.tickets;
  n.waiter = std::move(w);
  ticket = n.ticket;
  return {};
}

// No ticket is checked here, so only the current holder of the number may call this.
void sequence::freeSeqID(uint16_t seqID) {
  if (seqID == 0) {
    log::Errorf("seqID == 0, free failed");
    return;
  }
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  s.giveBack(seqID);
}

bool sequence::release(uint16_t seqID, uint64_t ticket) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  if (seqID == 0 || seqID >= s.numbers.size()) return false;
  numberInfo& n = s.numbers[seqID];
  // If number 5 was answered under ticket 8 and handed out again under ticket 9, a late release(5,
  // 8) fails here and leaves the new request alone.
  if (!n.used || !n.waiting || n.ticket != ticket) return false;
  return s.giveBack(seqID);
}

utils::Error sequence::sendToMsgChan(uint16_t seqID, uint64_t owner, ResMsg msg) {
  Impl& s = *impl_;
  answerCallback cb;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    if (seqID == 0 || seqID >= s.msgChanLen) {
      log::Errorf("invalid seqID:{} to msg chan, msg:{}", seqID, bodyText(msg.Msg));
      metrics::SequenceNoWaiter();
      return utils::Error("can not find seq msg chan");
    }
    numberInfo& n = s.numbers[seqID];
    // A number nobody waits on, or one that another connection's request holds: the answer
    // is not this connection's to give.
    if (!n.used || !n.waiting || n.waiter.owner != owner) {
      log::Warnf("msgChan of seqID:{} has free, drop msg: id:{}, code:{}, {}", seqID, msg.ID,
                 msg.Code, bodyText(msg.Msg));
      metrics::SequenceNoWaiter();
      return utils::Error("seq msg chan has free");
    }
    // The number stays taken and the waiter in place, so the right answer can still arrive.
    if (n.waiter.expect.Valid && msg.ID != n.waiter.expect.Value) {
      log::Warnf("recv un matched msg:{} , expect:{}", msg.ID, n.waiter.expect.Value);
      return utils::Error("un matched msg");
    }
    if (n.waiter.keep) {
      // Copied, not moved, because later answers under this number need the callback too.
      cb = n.waiter.onAnswer;
    } else {
      // The callback must be taken out before giveBack, which resets the waiter. The number may
      // already belong to another request by the time the callback runs.
      cb = std::move(n.waiter.onAnswer);
      s.giveBack(seqID);
    }
  }
  // The mutex is not recursive; calling without it lets the callback take or release numbers
  // itself.
  if (cb) cb(utils::Error(), std::move(msg));
  return {};
}

void Init(uint16_t sortQueueLen, uint16_t longQueueLen) {
  gSequence.init(sortQueueLen, longQueueLen);
  clientIDInit();
}

namespace {

payload requestPayload(uint16_t seqID) {
  payload p;
  p.version = v1Version;
  p.isReq = true;
  p.seqID = seqID;
  return p;
}

}  // namespace

utils::Error newPayloadWithSeq(bool longQueue, payload& out) {
  uint16_t seqID = 0;
  if (utils::Error err = gSequence.getSeqID(longQueue, seqID)) {
    log::Warnf("newPayloadWithSeq failed, get seq ID fail :{}", err.Text());
    return err;
  }
  out = requestPayload(seqID);
  return {};
}

utils::Error newPayloadWithSeq(bool longQueue, responseWaiter w, payload& out, uint64_t& ticket) {
  uint16_t seqID = 0;
  // The waiter is in place before the caller has a payload to send, so even an immediate answer
  // finds it. On failure `out` is left as it was.
  if (utils::Error err = gSequence.getSeqID(longQueue, std::move(w), seqID, ticket)) {
    log::Warnf("newPayloadWithSeq failed, get seq ID fail :{}", err.Text());
    return err;
  }
  out = requestPayload(seqID);
  return {};
}

void clientIDInit() {
  gClientID.store(0);
}

uint32_t nextClientID() {
  // fetch_add returns the value before the addition, so each caller gets its own ID. After
  // 4294967295 the sum wraps to 0, which equals kNobody and must not become a client's ID.
  uint32_t id = gClientID.fetch_add(1) + 1;
  if (id == 0) log::Panicf("client has flip, panic now");
  return id;
}

}  // namespace mqlib::mq
