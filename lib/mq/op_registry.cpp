#include "lib/mq/op_registry.h"

#include <MQTTReasonCodes.h>
#include <fmt/format.h>

namespace mqlib::mq {

bool onPahoThread() {
  return tOnPahoThread;
}

opRegistry& registry() {
  // Never destroyed: Paho's threads may still call back while the process exits.
  static auto* r = new opRegistry;
  return *r;
}

void* idContext(uint64_t id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}
uint64_t contextID(void* ctx) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
}

std::string reasonText(int reason) {
  const char* s = MQTTReasonCode_toString(static_cast<enum MQTTReasonCodes>(reason));
  return s ? s : "unknown";
}

std::string callError(int rc) {
  const char* s = MQTTAsync_strerror(rc);
  return fmt::format("{} (rc {})", s ? s : "unknown error", rc);
}

opResult failureResult(MQTTAsync_failureData5* d) {
  opResult r;
  r.ok = false;
  if (d) {
    r.code = d->code;
    r.reason = d->reasonCode;
    if (d->message) r.message = d->message;
  }
  return r;
}

std::string failureText(const opResult& r) {
  std::string text;
  if (r.reason >= 0x80) {
    text = fmt::format("reason code 0x{:02x} ({})", r.reason, reasonText(r.reason));
  } else {
    text = callError(r.code);
  }
  if (!r.message.empty()) text += ": " + r.message;
  return text;
}

void onOpFailure(void* ctx, MQTTAsync_failureData5* d) {
  pahoScope scope;
  registry().Complete(contextID(ctx), failureResult(d));
}

void onPubSuccess(void* ctx, MQTTAsync_successData5* d) {
  pahoScope scope;
  opResult r;
  r.ok = true;
  if (d) r.reason = d->reasonCode;
  if (r.reason >= 0x80) r.ok = false;  // 0x10 (no matching subscribers) is a success
  registry().Complete(contextID(ctx), std::move(r));
}

// A SUBSCRIBE of one filter: Paho reports its reason code alone and leaves `alt` unset.
void onSubSuccessOne(void* ctx, MQTTAsync_successData5* d) {
  pahoScope scope;
  opResult r;
  r.ok = true;
  if (d) {
    r.reason = d->reasonCode;
    r.subReasons.push_back(d->reasonCode);
  }
  registry().Complete(contextID(ctx), std::move(r));
}

// A SUBSCRIBE of several filters: one reason code per filter in `alt.sub`.
void onSubSuccessMany(void* ctx, MQTTAsync_successData5* d) {
  pahoScope scope;
  opResult r;
  r.ok = true;
  if (d) {
    r.reason = d->reasonCode;
    if (d->alt.sub.reasonCodeCount > 0 && d->alt.sub.reasonCodes) {
      for (int i = 0; i < d->alt.sub.reasonCodeCount; ++i)
        r.subReasons.push_back(d->alt.sub.reasonCodes[i]);
    }
  }
  registry().Complete(contextID(ctx), std::move(r));
}

void onDiscSuccess(void* ctx, MQTTAsync_successData5*) {
  pahoScope scope;
  opResult r;
  r.ok = true;
  registry().Complete(contextID(ctx), std::move(r));
}

// Waits for a call's outcome; on time-out the entry is removed.
bool waitOp(uint64_t id, opChan& ch, std::chrono::steady_clock::time_point deadline,
            opResult& out) {
  auto r = ch.GetUntil(deadline);
  if (!r) {
    registry().Remove(id);
    r = ch.TryGet();  // completed between the time-out and the removal
    if (!r) return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace mqlib::mq
