#include "lib/utils/task.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mqlib::utils {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<ThreadEntry> ProcessThreads() {
  std::vector<ThreadEntry> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return threads;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string stat = ReadSmallFile(base + "/stat");
    if (stat.empty()) continue;  // ended meanwhile
    ThreadEntry t;
    t.tid = tid;
    t.name = ReadSmallFile(base + "/comm");
    while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == '\r')) t.name.pop_back();
    // "tid (comm) S ...": the name may hold blanks and parentheses, the state follows the
    // last ')'.
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) t.state = stat[paren + 2];
    threads.push_back(std::move(t));
  }
  ::closedir(dir);
  std::sort(threads.begin(), threads.end(),
            [](const ThreadEntry& a, const ThreadEntry& b) { return a.tid < b.tid; });
  return threads;
}

size_t ThreadsNamed(std::string_view name) {
  size_t n = 0;
  for (const auto& t : ProcessThreads()) n += t.name == name ? 1 : 0;
  return n;
}

void SetThreadName(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

Task::Task(std::string name, std::function<void()> fn)
    : thread_([name = std::move(name), fn = std::move(fn)] {
        SetThreadName(name);
        fn();
      }) {}

Task::~Task() {
  Join();
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Join() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the task's own end: nothing to wait for
    } else {
      thread_.join();
    }
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Entry> finished;
  {
    // The task is started and registered under the lock, so a JoinAll running at the same
    // time either sees it or runs after it is in the list.
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked(finished);
    std::thread t([name = std::move(name), fn = std::move(fn), done] {
      SetThreadName(name);
      fn();
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back(Entry{std::move(t), std::move(done)});
  }
  for (auto& e : finished) e.thread.join();
}

void TaskGroup::ReapLocked(std::list<Entry>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (auto& e : tasks_) n += e.done->load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

void TaskGroup::JoinAll() {
  // Tasks may start more tasks in the group while we wait: repeat until none is left.
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& e : all) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();
      } else {
        e.thread.join();
      }
    }
  }
}

}  // namespace mqlib::utils
