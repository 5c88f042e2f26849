#pragma once
// The registry of Paho calls in flight (publish, subscribe, disconnect) and the C callbacks
// that report their outcome.
//
// Why it exists: Paho reports the outcome of a call on one of its own threads, through a C
// callback that gets back one `void*` context. A caller that waits for that outcome may give
// up first (its deadline), and an asynchronous caller's connection may be destroyed before
// Paho answers. The context is therefore a process-unique number, never a pointer: the
// number names an entry here, a caller that stops waiting removes its entry, and a late
// callback finds nothing and touches no freed memory.
//
// What it may touch: its own map under its own lock, and what an entry holds (a waiting
// caller's one-slot channel, or an asynchronous call's function, run outside the lock). It
// never calls Paho and knows a connection only as an opaque owner pointer.
//
// Threads: entries are added, removed and waited for on the caller's thread; the completion
// callbacks (on*) run on Paho's threads and mark them (pahoScope, onPahoThread); FailAll runs
// in a connection's destructor. The registry is never destroyed: Paho's threads may still
// call back while the process exits.

#include <MQTTAsync.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/utils/chan.h"
#include "lib/utils/reaper.h"

namespace mqlib::mq {

// Set while the calling thread runs one of Paho's callbacks (pahoScope).
inline thread_local bool tOnPahoThread = false;

// True while the calling thread runs one of Paho's callbacks (through this layer).
bool onPahoThread();

// Marks the calling thread as one of Paho's while a callback runs; no owner of threads may
// be destroyed there (the connection's destructor waits for Paho's threads).
struct pahoScope {
  bool prev;
  utils::ReleaseScope release;
  pahoScope() : prev(tOnPahoThread) { tOnPahoThread = true; }
  ~pahoScope() { tOnPahoThread = prev; }
};

// The outcome of one Paho call (publish, subscribe, disconnect).
struct opResult {
  bool ok = false;
  int code = 0;
  int reason = 0;
  std::string message;
  std::vector<int> subReasons;
};
using opChan = utils::Chan<opResult>;

// Calls in flight, by a process-unique number that is passed to Paho as the callback
// context. Each entry holds what to do with the outcome: hand it to a waiting caller's
// channel, or run the callback of an asynchronous call. A caller that stops waiting removes
// its entry, so a late callback finds nothing and touches no freed memory. Asynchronous
// calls are recorded with their connection: when it is destroyed, the ones Paho never
// answered are failed then, so every callback runs exactly once.
class opRegistry {
 public:
  using doneFn = std::function<void(opResult)>;

  std::pair<uint64_t, std::shared_ptr<opChan>> Add() {
    auto ch = std::make_shared<opChan>(1);
    uint64_t id = AddCallback(nullptr, [ch](opResult r) { ch->TryPut(std::move(r)); });
    return {id, ch};
  }
  uint64_t AddCallback(const void* owner, doneFn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_++;
    ops_.emplace(id, entry{owner, std::move(fn)});
    return id;
  }
  void Complete(uint64_t id, opResult r) {
    doneFn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = ops_.find(id);
      if (it == ops_.end()) return;
      fn = std::move(it->second.fn);
      ops_.erase(it);
    }
    fn(std::move(r));
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.erase(id);
  }
  // Fails every call still recorded for `owner`.
  void FailAll(const void* owner, const opResult& r) {
    std::vector<doneFn> fns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = ops_.begin(); it != ops_.end();) {
        if (owner && it->second.owner == owner) {
          fns.push_back(std::move(it->second.fn));
          it = ops_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : fns) fn(r);
  }

 private:
  struct entry {
    const void* owner;
    doneFn fn;
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, entry> ops_;
  uint64_t next_ = 1;
};

// The process's registry.
opRegistry& registry();

// A registry number as Paho's callback context, and back.
void* idContext(uint64_t id);
uint64_t contextID(void* ctx);

// Paho's name of an MQTT reason code ("unknown" for none).
std::string reasonText(int reason);
// A failed Paho call as text: Paho's words and the return code.
std::string callError(int rc);
opResult failureResult(MQTTAsync_failureData5* d);
// A failed call's outcome as text: the broker's reason code (>= 0x80) or Paho's error, then
// Paho's message.
std::string failureText(const opResult& r);

// Completion callbacks, each with a registry number as context.
void onOpFailure(void* ctx, MQTTAsync_failureData5* d);
void onPubSuccess(void* ctx, MQTTAsync_successData5* d);
// A SUBSCRIBE of one filter: Paho reports its reason code alone and leaves `alt` unset.
void onSubSuccessOne(void* ctx, MQTTAsync_successData5* d);
// A SUBSCRIBE of several filters: one reason code per filter in `alt.sub`.
void onSubSuccessMany(void* ctx, MQTTAsync_successData5* d);
void onDiscSuccess(void* ctx, MQTTAsync_successData5*);

// Waits for a call's outcome; on time-out the entry is removed.
bool waitOp(uint64_t id, opChan& ch, std::chrono::steady_clock::time_point deadline, opResult& out);

}  // namespace mqlib::mq
