/*
 * Formats log messages into single lines, writes them to a sink or standard error, and limits how
 * often one call site may repeat itself. Logf checks the threshold, asks AdmitRepeat, and then
 * calls Write, which first writes any summaries that are due. Repeat counts sit in a fixed table
 * under one mutex, the sink under another. Summaries are collected while the table is locked but
 * written after it is released, because Write can come back to the same table.
 */
#include "lib/utils/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/utils/text.h"

namespace mqlib::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mutex;
Sink g_sink;  // guarded by g_sink_mutex; empty means standard error

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                    "info",  "debug", "trace"};

// ---- the repeat bound ----

constexpr long long kRepeatWindow = 60;  // seconds
constexpr size_t kRepeatSlots = 512;     // call sites followed; more are not held back

long long (*g_repeat_clock)() = nullptr;
std::atomic<unsigned> g_repeat_limit{0};

// Uses the steady clock, so setting the system time neither stretches nor cuts a window. The time
// printed in a line comes from the system clock instead.
long long repeatNow() {
  if (g_repeat_clock) return g_repeat_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A slot is free while site is null, and once taken it stays with its site until
// ResetRepeatsForTest. site points at the caller's text without copying it, so that text must
// outlive the slot, as a string literal does.
struct repeatSlot {
  const char* site = nullptr;  // the format text's address: one per call site
  size_t siteLen = 0;
  Level level = Level::Info;
  long long windowStart = 0;
  unsigned count = 0;           // lines of this window, written or not
  unsigned long long held = 0;  // lines of this window not written
};

struct summary {
  Level level;
  std::string text;
};

std::mutex g_repeat_mutex;
std::array<repeatSlot, kRepeatSlots> g_repeats;  // guarded by g_repeat_mutex
// The earliest end of a window with lines held back; LLONG_MAX when none.
std::atomic<long long> g_repeat_due{LLONG_MAX};

// Must run before the slot is reset, since it reads held and windowStart. With a limit of 20, a
// site that logs 35 lines in one window gets "15 more like this in 60 s: ..." if the summary is
// taken right at the end; taken later, it shows the longer time.
summary summaryOf(const repeatSlot& r, long long now) {
  return {r.level, fmt::format("{} more like this in {} s: {}", r.held, now - r.windowStart,
                               utils::PrintableForLog(std::string_view(r.site, r.siteLen)))};
}

// Under g_repeat_mutex: the next end of a window with lines held back.
void recomputeDue() {
  long long due = LLONG_MAX;
  for (const auto& r : g_repeats) {
    // Windows with nothing held back need no wake-up; AdmitRepeat restarts them when their site
    // logs again.
    if (r.site && r.held) due = std::min(due, r.windowStart + kRepeatWindow);
  }
  g_repeat_due.store(due, std::memory_order_relaxed);
}

// Under g_repeat_mutex: takes the summaries of the windows that are over.
void takeDue(long long now, std::vector<summary>& out) {
  for (auto& r : g_repeats) {
    if (r.site && r.held && now - r.windowStart >= kRepeatWindow) {
      out.push_back(summaryOf(r, now));
      // The next window starts now, not at the end of the old one, so a long quiet spell does not
      // leave a window that is already over.
      r.windowStart = now;
      r.count = 0;
      r.held = 0;
    }
  }
  recomputeDue();
}

// Call without g_repeat_mutex held: Write may reach FlushRepeats, which locks it. Going through
// Write rather than Logf also keeps summaries from being counted as repeats.
void writeSummaries(const std::vector<summary>& out) {
  for (const auto& s : out) Write(s.level, s.text);
}

// Any line may carry the summaries that are due: cheap when none is.
void flushIfDue() {
  // The usual path costs a clock reading and one atomic load, with no lock. Write calls this again
  // for each summary, but takeDue has by then moved g_repeat_due past the windows just taken, so
  // the nesting ends.
  if (repeatNow() < g_repeat_due.load(std::memory_order_relaxed)) return;
  FlushRepeats();
}

// The message part of a line: one line, valid UTF-8, at most kMaxMessageBytes.
void appendMessage(std::string& line, std::string_view m) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  const size_t start = line.size();
  for (size_t i = 0; i < m.size();) {
    // Counts output bytes after escaping and leaves out the line's prefix. The test comes before
    // each character, so none is split, and an escape begun at byte 16383 ends at 16387. The
    // number in the suffix counts input bytes left.
    if (line.size() - start >= kMaxMessageBytes) {
      line += "...(" + std::to_string(m.size() - i) + " more bytes)";
      return;
    }
    const auto c = static_cast<unsigned char>(m[i]);
    if (c >= 0x20 && c < 0x7f) {
      line += static_cast<char>(c);
      ++i;
      continue;
    }
    // Control bytes and 0x7f get length 0 and so fall through to the escape, like invalid UTF-8: a
    // line break inside a message becomes \x0a.
    const size_t len = c >= 0x80 ? utils::Utf8SeqLen(m, i) : 0;
    if (len > 0) {
      line.append(m.substr(i, len));
      i += len;
      continue;
    }
    line += "\\x";
    line += kHex[c >> 4];
    line += kHex[c & 15];
    ++i;
  }
}

}  // namespace

namespace detail {

bool AdmitRepeat(Level level, std::string_view site) {
  // Relies on the enum order, in which Error, Warning and Info are neighbours.
  if (level < Level::Error || level > Level::Info) return true;
  const unsigned limit = g_repeat_limit.load(std::memory_order_relaxed);
  if (limit == 0) return true;
  const long long now = repeatNow();
  std::vector<summary> due;
  bool admit = true;
  {
    std::lock_guard<std::mutex> lock(g_repeat_mutex);
    // Sites are told apart by the address of their format text, not by its content, so no string
    // is hashed or compared.
    const auto p = reinterpret_cast<uintptr_t>(site.data());
    const size_t h = static_cast<size_t>((p >> 4) ^ (p >> 13)) % kRepeatSlots;
    repeatSlot* r = nullptr;
    // The probe wraps at the table's end: from 510 it visits 510, 511 and then 0 to 5. Stopping at
    // the first free slot is correct because slots are never freed one by one, so a site cannot
    // sit behind a gap. If no slot is found, r stays null and the line is admitted uncounted.
    for (size_t k = 0; k < 8; ++k) {  // a short probe; a full neighbourhood is not followed
      repeatSlot& s = g_repeats[(h + k) % kRepeatSlots];
      if (s.site == site.data() || !s.site) {
        r = &s;
        break;
      }
    }
    if (r) {
      if (!r->site) {
        r->site = site.data();
        r->siteLen = site.size();
        r->level = level;
        r->windowStart = now;
      }
      if (now - r->windowStart >= kRepeatWindow) {
        if (r->held) due.push_back(summaryOf(*r, now));
        r->windowStart = now;
        r->count = 0;
        r->held = 0;
        // This slot may have held the earliest due time, which is now out of date.
        recomputeDue();
      }
      // With a limit of 20 the 20th line of a window passes and the 21st is the first held back.
      if (++r->count > limit) {
        // Only the first held line can bring the due time forward, as the window's end does not
        // move afterwards.
        if (r->held++ == 0) {
          const long long end = r->windowStart + kRepeatWindow;
          if (end < g_repeat_due.load(std::memory_order_relaxed))
            g_repeat_due.store(end, std::memory_order_relaxed);
        }
        admit = false;
      }
    }
  }
  // The lock is released by now, and the caller has not yet written its own line, so the summary
  // of the old window comes first.
  writeSummaries(due);
  return admit;
}

}  // namespace detail

void LimitRepeats(unsigned perMinute) {
  g_repeat_limit.store(perMinute, std::memory_order_relaxed);
}

void FlushRepeats() {
  std::vector<summary> due;
  {
    std::lock_guard<std::mutex> lock(g_repeat_mutex);
    takeDue(repeatNow(), due);
  }
  writeSummaries(due);
}

void SetRepeatClockForTest(long long (*now)()) {
  std::lock_guard<std::mutex> lock(g_repeat_mutex);
  g_repeat_clock = now;
}

void ResetRepeatsForTest() {
  std::lock_guard<std::mutex> lock(g_repeat_mutex);
  g_repeats = {};
  g_repeat_due.store(LLONG_MAX);
}

void SetLevel(Level level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}

Level ParseLevel(std::string_view name) {
  // "warn" is an alias missing from kNames, so it needs its own test.
  if (utils::EqualFold(name, "warn")) return Level::Warning;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (utils::EqualFold(name, kNames[i])) return static_cast<Level>(i);
  }
  return Level::Info;
}

std::string_view LevelName(Level level) {
  // A negative value turns into a huge size_t, so this one comparison catches values out of range
  // on both sides.
  auto i = static_cast<size_t>(level);
  return i < kNames.size() ? kNames[i] : "unknown";
}

void SetSink(Sink sink) {
  // Write holds the same mutex while it calls the sink. Once this returns, the old sink is no
  // longer running; a sink must not log or change the sink itself, as it would lock the mutex
  // twice.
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
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string MessageAsWritten(std::string_view message) {
  std::string out;
  appendMessage(out, message);
  return out;
}

std::string FormatLine(long long unix_seconds, Level level, std::string_view message) {
  std::string line = FormatLocalTime(unix_seconds);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  appendMessage(line, message);
  return line;
}

void Write(Level level, std::string_view message) {
  // Runs before the sink lock is taken, because the summaries go through Write too and need that
  // lock. Panic and Fatal skip it and go straight to their own line.
  if (level > Level::Fatal) flushIfDue();
  // Panic and Fatal are written even when the threshold is set below them, so the process does not
  // end without its reason.
  if (Enabled(level) || level <= Level::Fatal) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string line = FormatLine(static_cast<long long>(now), level, message);
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink) {
      g_sink(level, line);
    } else {
      line += '\n';
      // One write per line so that lines of concurrent tasks never interleave.
      size_t off = 0;
      // write may accept only part of the line, so the rest is sent again from off. An error gives
      // up on the remainder instead of retrying.
      while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
  }
  // _Exit ends the process without running static destructors or atexit handlers, which other
  // threads could still depend on.
  if (level == Level::Panic) std::_Exit(2);
  if (level == Level::Fatal) std::_Exit(1);
}

}  // namespace mqlib::log
