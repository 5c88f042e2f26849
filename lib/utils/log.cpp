/*
 * Filters messages by a process-wide threshold, stamps them with local time and hands each
 * finished line to a replaceable sink or to standard error. The threshold is an atomic that is
 * read without a lock, while one mutex guards the sink and is held during the output itself. Write
 * is where these steps meet, and it also ends the process for the two gravest levels.
 */
#include "lib/utils/log.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/utils/text.h"

namespace mqlib::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mutex;
Sink g_sink;  // guarded by g_sink_mutex; empty means standard error

// Indexed by the numeric value of Level, so the order must follow the enumerators.
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                    "info",  "debug", "trace"};

}  // namespace

void SetLevel(Level level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}

Level ParseLevel(std::string_view name) {
  if (utils::EqualFold(name, "warn")) return Level::Warning;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (utils::EqualFold(name, kNames[i])) return static_cast<Level>(i);
  }
  return Level::Info;
}

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kNames.size() ? kNames[i] : "unknown";
}

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}
void ResetSink() {
  SetSink(nullptr);
}

std::string FormatLocalTime(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLine(long long unix_seconds, Level level, std::string_view message) {
  std::string line = FormatLocalTime(unix_seconds);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += message;
  return line;
}

void Write(Level level, std::string_view message) {
  // The second test lets a Fatal message through even under a Panic threshold, so the process does
  // not end without a line.
  if (Enabled(level) || level <= Level::Fatal) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string line = FormatLine(static_cast<long long>(now), level, message);
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink) {
      // Runs with g_sink_mutex held, so a sink must not call Write or SetSink: its thread would
      // lock a mutex it already owns.
      g_sink(level, line);
    } else {
      line += '\n';
      // One write per line so that lines of concurrent tasks never interleave.
      size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
  }
  // _Exit runs no destructors and no atexit handlers.
  if (level == Level::Panic) std::_Exit(2);
  if (level == Level::Fatal) std::_Exit(1);
}

}  // namespace mqlib::log
