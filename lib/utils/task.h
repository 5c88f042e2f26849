#pragma once
// Owned tasks (threads) with a name. A Task is joined by its owner (at the latest when the
// Task is destroyed). A TaskGroup owns tasks started one per event (a re-subscription, a
// cloud client's run; never one per message): finished ones are reaped as new ones start,
// and the group's owner joins the rest.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mqlib::utils {

// Names the calling thread (the system keeps 15 characters).
void SetThreadName(const std::string& name);

// The whole of a small file whose size is not known beforehand (a /proc entry); empty when
// it cannot be read.
std::string ReadSmallFile(const std::string& path);

// One thread of this process as the system lists it (/proc/self/task).
struct ThreadEntry {
  long tid = 0;
  std::string name;  // at most 15 characters
  char state = '?';  // R running, S sleeping, D waiting on a disk, ...
};
// The threads of this process, ordered by thread ID; one that ends while they are read is
// left out.
std::vector<ThreadEntry> ProcessThreads();
// How many threads of this process are named `name` (a library's threads that we cannot
// join are known by their names).
size_t ThreadsNamed(std::string_view name);

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> fn);
  ~Task();
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool Joinable() const { return thread_.joinable(); }
  // Waits for the task's end; a task never joins itself.
  void Join();

 private:
  std::thread thread_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> fn);
  // Number of tasks still running.
  size_t Running();
  // Waits for every task started so far.
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Entry>& finished);

  std::mutex mutex_;
  std::list<Entry> tasks_;
};

}  // namespace mqlib::utils
