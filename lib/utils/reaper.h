#pragma once
// Releases that must not run on the thread that lets go of the last reference.
//
// An object whose destructor waits for its own threads (a messaging client joins its
// connection tasks and closes its MQTT handle; a cloud client joins its reconnection and
// token tasks) must not be destroyed on one of those threads, nor on the MQTT library's
// callback thread that the destructor waits on. Code that runs on such a thread marks it
// (ReleaseScope); a deleter that finds the mark hands the destruction to the reaper, a
// process-wide task that runs it a moment later, and otherwise destroys at once.
//
// The reaper's list holds one entry per object released on a marked thread; such releases
// are rare (one per messaging client or cloud client at most), so the list is not bounded.
// Its task starts at the first hand-over and is joined when the process ends.

#include <functional>
#include <memory>

namespace mqlib::utils {

// Marks the calling thread, for the scope's lifetime, as one on which no owner of threads
// may be destroyed. Scopes nest.
class ReleaseScope {
 public:
  ReleaseScope();
  ~ReleaseScope();
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;

 private:
  bool prev_;
};

// True inside a ReleaseScope.
bool InReleaseScope();

// Runs `release` at once, or on the reaper's task when called inside a ReleaseScope.
void ReleaseOffThread(std::function<void()> release);

// Waits until every release handed to the reaper so far has run (for an owner that must
// know that nothing it created is still being destroyed, e.g. before it ends). Must not be
// called on the reaper's task.
void FlushReleases();

// A shared_ptr whose object is destroyed through ReleaseOffThread.
template <typename T>
std::shared_ptr<T> MakeReleasedOffThread(T* p) {
  return std::shared_ptr<T>(p, [](T* q) { ReleaseOffThread([q] { delete q; }); });
}

}  // namespace mqlib::utils
