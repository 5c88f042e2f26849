/*
 * Waits on several sources with one Waiter that is registered at all of them.
 */
#include "lib/utils/chan.h"

namespace mqlib::utils {

int WaitAny(const std::vector<Waitable*>& sources, std::optional<Clock::time_point> deadline) {
  Waiter waiter;
  // Registered before the first scan: an item that arrives between scan and sleep sets the flag,
  // so its wake-up is kept.
  for (auto* s : sources) s->AddWaiter(&waiter);
  int found = -1;
  for (;;) {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->Ready()) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found >= 0) break;
    if (!waiter.WaitUntil(deadline) && deadline && Clock::now() >= *deadline) break;
  }
  for (auto* s : sources) s->RemoveWaiter(&waiter);
  return found;
}

int WaitAny(std::initializer_list<Waitable*> sources, std::optional<Clock::time_point> deadline) {
  return WaitAny(std::vector<Waitable*>(sources), deadline);
}

}  // namespace mqlib::utils
