#include "lib/mq/sequence.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/task.h"
#include "lib/utils/text.h"

namespace mqlib::mq {
namespace {

using utils::Clock;

constexpr int kShortChanLen = 2;
constexpr int kLongChanLen = 30;
constexpr auto kDeliveryWait = std::chrono::seconds(1);
constexpr uint32_t kMaxNumbers = 65534;  // every number and msgChanLen fit in 16 bits
constexpr int32_t kNone = -1;

// One range of sequence numbers.
struct queueInfo {
  uint16_t index = 0;
  uint16_t count = 0;
  std::unique_ptr<utils::Chan<uint16_t>> queue;  // free numbers, oldest first; none when count is 0
  std::vector<bool> used;                        // used[n - index]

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
    if (!used[id - index]) {
      log::Errorf("id :{} has free, drop", id);
      return false;
    }
    used[id - index] = false;
    queue->TryPut(id);
    return true;
  }
};

// The response queue of one number.
struct resMsgChanInfo {
  int chanLen = 0;
  std::unique_ptr<resMsgChan> msgChan;
  bool used = false;
};

// A response waiting for room in a full response queue.
struct pendingDelivery {
  uint16_t seqID = 0;
  ResMsg msg;
  Clock::time_point deadline;
  int32_t prev = kNone;  // list of all waiting responses, oldest first
  int32_t next = kNone;
  int32_t nextSame = kNone;  // list of the waiting responses of the same number
};

}  // namespace

struct sequence::Impl {
  // --- guarded by `lock` ---
  std::mutex lock;
  queueInfo sortQueue;
  queueInfo longQueue;
  uint16_t msgChanLen = 0;
  std::vector<resMsgChanInfo> msgChan;
  // Queues of an earlier init: closed, kept so that holders never see them vanish.
  std::vector<std::vector<resMsgChanInfo>> retired;

  // Responses waiting for room: a fixed pool of slots, one list of all of them in deadline
  // order (every one waits the same time, so arrival order is deadline order) and one list
  // per number. Every operation on them is constant-time.
  std::vector<pendingDelivery> slots;
  std::vector<int32_t> freeSlots;
  int32_t oldest = kNone;
  int32_t newest = kNone;
  std::vector<int32_t> sameHead;
  std::vector<int32_t> sameTail;
  size_t pendingBytes = 0;
  std::atomic<size_t> pendingCount{0};

  // --- guarded by `wakeMu` (taken last: nothing is locked while it is held) ---
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool stop = false;
  bool wake = false;
  std::vector<uint16_t> kicked;  // numbers whose queue may have room
  std::vector<char> kickedFlag;  // per number: already in `kicked`

  utils::Task worker;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(wakeMu);
      stop = true;
    }
    wakeCv.notify_one();
    worker.Join();
  }

  // Called by a response queue after every take (under that queue's lock).
  void onTake(uint16_t n) {
    if (pendingCount.load() == 0) return;
    kick(n);
  }

  void kick(uint16_t n) {
    bool notify = false;
    {
      std::lock_guard<std::mutex> lk(wakeMu);
      if (n < kickedFlag.size() && !kickedFlag[n]) {
        kickedFlag[n] = 1;
        kicked.push_back(n);
        notify = true;
      }
    }
    if (notify) wakeCv.notify_one();
  }

  void startWorker() {
    if (worker.Joinable()) return;
    worker = utils::Task("seq-deliver", [this] { run(); });
  }

  // --- pending list operations (under `lock`) ---

  void resetPending(size_t numbers) {
    slots.assign(sequence::kMaxPendingDeliveries, pendingDelivery{});
    freeSlots.clear();
    for (size_t i = slots.size(); i > 0; --i) freeSlots.push_back(static_cast<int32_t>(i - 1));
    oldest = newest = kNone;
    sameHead.assign(numbers, kNone);
    sameTail.assign(numbers, kNone);
    pendingBytes = 0;
    pendingCount.store(0);
  }

  bool hasPending(uint16_t n) const { return n < sameHead.size() && sameHead[n] != kNone; }

  // Keeps `msg` for number n; false when the bounds leave no room.
  bool addPending(uint16_t n, ResMsg&& msg) {
    size_t size = msg.Msg.size();
    if (freeSlots.empty()) return false;
    if (pendingCount.load() > 0 && pendingBytes + size > sequence::kMaxPendingBytes) return false;
    int32_t i = freeSlots.back();
    freeSlots.pop_back();
    pendingDelivery& p = slots[i];
    p.seqID = n;
    p.msg = std::move(msg);
    p.deadline = Clock::now() + kDeliveryWait;
    p.prev = newest;
    p.next = kNone;
    p.nextSame = kNone;
    if (newest != kNone) slots[newest].next = i;
    newest = i;
    if (oldest == kNone) oldest = i;
    if (sameTail[n] != kNone) slots[sameTail[n]].nextSame = i;
    sameTail[n] = i;
    if (sameHead[n] == kNone) sameHead[n] = i;
    pendingBytes += size;
    pendingCount.fetch_add(1);
    return true;
  }

  // Removes the oldest waiting response of number n and returns its message.
  ResMsg popSame(uint16_t n) {
    int32_t i = sameHead[n];
    pendingDelivery& p = slots[i];
    sameHead[n] = p.nextSame;
    if (sameHead[n] == kNone) sameTail[n] = kNone;
    if (p.prev != kNone)
      slots[p.prev].next = p.next;
    else
      oldest = p.next;
    if (p.next != kNone)
      slots[p.next].prev = p.prev;
    else
      newest = p.prev;
    ResMsg m = std::move(p.msg);
    p.msg = ResMsg{};
    pendingBytes -= m.Msg.size();
    pendingCount.fetch_sub(1);
    freeSlots.push_back(i);
    return m;
  }

  // Moves waiting responses of number n into its queue while there is room.
  void deliver(uint16_t n) {
    if (n >= msgChan.size()) return;
    resMsgChan& ch = *msgChan[n].msgChan;
    while (hasPending(n) && ch.Size() < ch.Capacity()) {
      // All puts into response queues happen under `lock`: the room seen is still there.
      ch.TryPut(popSame(n));
    }
  }

  // Drops every waiting response whose second is over; returns the capacities to log.
  void expire(Clock::time_point now, std::vector<int>& dropped) {
    while (oldest != kNone && slots[oldest].deadline <= now) {
      uint16_t n = slots[oldest].seqID;
      // The oldest waiting response overall is also the oldest of its number.
      popSame(n);
      dropped.push_back(msgChan[n].chanLen);
    }
  }

  // The delivery task: waits for room signals and deadlines, never polls.
  void run() {
    bool hasNext = false;
    Clock::time_point next{};
    std::vector<uint16_t> todo;
    std::vector<int> dropped;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(wakeMu);
        auto ready = [&] { return stop || wake || !kicked.empty(); };
        if (hasNext) {
          wakeCv.wait_until(lk, next, ready);
        } else {
          wakeCv.wait(lk, ready);
        }
        if (stop) return;
        wake = false;
        todo.swap(kicked);
        for (uint16_t n : todo) {
          if (n < kickedFlag.size()) kickedFlag[n] = 0;
        }
      }
      {
        std::lock_guard<std::mutex> lk(lock);
        for (uint16_t n : todo) deliver(n);
        expire(Clock::now(), dropped);
        hasNext = oldest != kNone;
        if (hasNext) next = slots[oldest].deadline;
      }
      todo.clear();
      for (int len : dropped) log::Errorf("send msg to msg chan time out, len:{}", len);
      dropped.clear();
    }
  }
};

sequence gSequence;
std::atomic<uint32_t> gClientID{0};

sequence::sequence() : impl_(std::make_unique<Impl>()) {}

sequence::~sequence() = default;

void sequence::init(uint16_t sortQueueLen, uint16_t longQueueLen) {
  uint32_t n = sortQueueLen;
  uint32_t m = longQueueLen;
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
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.sortQueue.init(1, static_cast<uint16_t>(n));
    s.longQueue.init(static_cast<uint16_t>(n + 1), static_cast<uint16_t>(m));
    s.msgChanLen = chanLen;
    log::Infof("sort index:{} count:{} long:{} {},  msgChanLen:{}", s.sortQueue.index,
               s.sortQueue.count, s.longQueue.index, s.longQueue.count, s.msgChanLen);

    if (!s.msgChan.empty()) {
      for (auto& c : s.msgChan) c.msgChan->Close();
      s.retired.push_back(std::move(s.msgChan));
    }
    s.msgChan = std::vector<resMsgChanInfo>(chanLen);
    for (uint32_t i = 0; i < chanLen; ++i) {
      resMsgChanInfo& c = s.msgChan[i];
      c.chanLen = i <= n ? kShortChanLen : kLongChanLen;
      c.msgChan = std::make_unique<resMsgChan>(static_cast<size_t>(c.chanLen));
      uint16_t seq = static_cast<uint16_t>(i);
      Impl* impl = &s;
      c.msgChan->SetOnTake([impl, seq] { impl->onTake(seq); });
      c.used = false;
    }
    s.resetPending(chanLen);
    {
      std::lock_guard<std::mutex> wk(s.wakeMu);
      s.kicked.clear();
      s.kickedFlag.assign(chanLen, 0);
    }
  }
  s.startWorker();
}

utils::Error sequence::getSeqID(bool longQueue, uint16_t& seqID, resMsgChan*& ch) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  queueInfo& q = longQueue ? s.longQueue : s.sortQueue;
  uint16_t id = q.getID();
  if (id == 0) return utils::Error("seq id has empty");
  resMsgChanInfo& c = s.msgChan[id];
  c.used = true;
  // Late answers to an earlier holder of this number, queued or still waiting for room.
  while (auto m = c.msgChan->TryGet()) {
    log::Errorf("drop msg from msg chan of seqID:{}, len:{}, m.id:{} data:{}", id, c.chanLen, m->ID,
                utils::PrintableForLog(utils::MaskJsonTokens(m->Msg)));
  }
  while (s.hasPending(id)) {
    ResMsg m = s.popSame(id);
    log::Errorf("drop msg from msg chan of seqID:{}, len:{}, m.id:{} data:{}", id, c.chanLen, m.ID,
                utils::PrintableForLog(utils::MaskJsonTokens(m.Msg)));
  }
  seqID = id;
  ch = c.msgChan.get();
  metrics::SequenceTaken();
  return {};
}

void sequence::freeSeqID(uint16_t seqID) {
  if (seqID == 0) {
    log::Errorf("seqID == 0, free failed");
    return;
  }
  log::Debugf("free id :{} now", seqID);
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.lock);
  bool ok = seqID < s.longQueue.index ? s.sortQueue.freeID(seqID) : s.longQueue.freeID(seqID);
  if (ok) {
    s.msgChan[seqID].used = false;
    metrics::SequenceFreed();
  } else {
    log::Errorf("free id:{} failed", seqID);
  }
}

utils::Error sequence::sendToMsgChan(uint16_t seqID, ResMsg msg) {
  Impl& s = *impl_;
  int droppedLen = -1;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    if (seqID == 0 || seqID >= s.msgChanLen) {
      log::Errorf("invalid seqID:{} to msg chan, msg:{}", seqID,
                  utils::PrintableForLog(utils::MaskJsonTokens(msg.Msg)));
      metrics::SequenceNoWaiter();
      return utils::Error("can not find seq msg chan");
    }
    resMsgChanInfo& c = s.msgChan[seqID];
    if (!c.used) {
      log::Warnf("msgChan of seqID:{} has free, drop msg: id:{}, code:{}, {}", seqID, msg.ID,
                 msg.Code, utils::PrintableForLog(utils::MaskJsonTokens(msg.Msg)));
      metrics::SequenceNoWaiter();
      return utils::Error("seq msg chan has free");
    }
    // Responses already waiting for room go first.
    if (!s.hasPending(seqID) && c.msgChan->Size() < c.msgChan->Capacity()) {
      c.msgChan->TryPut(std::move(msg));
      return {};
    }
    if (!s.addPending(seqID, std::move(msg))) droppedLen = c.chanLen;
  }
  if (droppedLen >= 0) {
    log::Errorf("send msg to msg chan time out, len:{}", droppedLen);
  } else {
    // The task tries at once (room may have been made meanwhile) and learns the deadline.
    s.kick(seqID);
  }
  return {};
}

void Init(uint16_t sortQueueLen, uint16_t longQueueLen) {
  gSequence.init(sortQueueLen, longQueueLen);
  clientIDInit();
}

utils::Error newPayloadWithSeq(bool longQueue, payload& out, resMsgChan*& ch) {
  uint16_t seqID = 0;
  resMsgChan* c = nullptr;
  utils::Error err = gSequence.getSeqID(longQueue, seqID, c);
  if (err) {
    log::Warnf("newPayloadWithSeq failed, get seq ID fail :{}", err.Text());
    return err;
  }
  payload p;
  p.version = v1Version;
  p.isReq = true;
  p.seqID = seqID;
  out = p;
  ch = c;
  return {};
}

void clientIDInit() {
  gClientID.store(0);
}

uint32_t nextClientID() {
  uint32_t id = gClientID.fetch_add(1) + 1;
  if (id == 0) log::Panicf("client has flip, panic now");
  return id;
}

}  // namespace mqlib::mq
