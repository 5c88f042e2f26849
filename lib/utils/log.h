#pragma once
// The process-wide levelled logger. Seven levels, a threshold, one line per message on
// standard error: "YYYY-MM-DD HH:MM:SS level message". A panic-level message ends the
// process after it is written.
//
// What the box's journal gets is bounded whatever a message holds:
//   - a line is one line: a control byte in a message (a line break of a program's output,
//     a byte of outside text a caller did not escape) is written as \xNN, as are bytes that
//     are not valid UTF-8; the message is cut at kMaxMessageBytes, with "...(<n> more
//     bytes)" (outside text is cut much earlier, by PrintableForLog: text.h);
//   - a message's own line break at its end (a format ending in "\n") is its line's end;
//   - once LimitRepeats is on (the daemon turns it on at start-up), a call site (one format
//     text) writes at most that many lines a minute at the levels error, warning and info: the rest
//     are counted and summed up, once the minute is over, in one line at the same level: "<n> more
//     like this in <s> s: <format>". The summary is written with the site's next line, or with any
//     line after the minute, or by FlushRepeats (the daemon calls it when its inbound path has gone
//     quiet). Panic, fatal, debug and trace lines are never held back.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace mqlib::log {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Threshold: messages above it (more verbose) are not written. Starts at Info.
void SetLevel(Level level);
Level GetLevel();
// Reads a level name without regard to case ("panic", "fatal", "error", "warn",
// "warning", "info", "debug", "trace"); any other text gives Info.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(GetLevel());
}

// Where lines go; standard error by default. Tests may capture them. The sink gets the
// whole line without its trailing line break.
using Sink = std::function<void(Level, std::string_view line)>;
void SetSink(Sink sink);
void ResetSink();

inline constexpr size_t kMaxMessageBytes = 16384;
inline constexpr unsigned kRepeatsPerMinute = 20;

// Holds back the lines of a call site past `perMinute` a minute (see above); 0 (the
// default) writes every line.
void LimitRepeats(unsigned perMinute);

// Writes the summaries of the call sites whose minute is over (see above).
void FlushRepeats();

namespace detail {
// Whether a line of call site `site` (its format text) may be written now; counts it.
bool AdmitRepeat(Level level, std::string_view site);
}  // namespace detail

// For tests: the clock of the repeat bound (seconds; the steady clock when null), and a
// clean slate of its counts.
void SetRepeatClockForTest(long long (*now)());
void ResetRepeatsForTest();

// Writes one message (already formatted) at the given level. Panic ends the process with
// exit status 2; Fatal with exit status 1.
void Write(Level level, std::string_view message);
// The line as it is written, for a given time (Unix seconds), level and message (escaped
// and bounded as above).
std::string FormatLine(long long unix_seconds, Level level, std::string_view message);
// A message as a line shows it (escaped, bounded, without a line break at its end).
std::string MessageAsWritten(std::string_view message);
// "YYYY-MM-DD HH:MM:SS" in local time.
std::string FormatLocalTime(long long unix_seconds);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  const fmt::string_view site = f;
  if (!detail::AdmitRepeat(level, std::string_view(site.data(), site.size()))) return;
  Write(level, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Panic, fmt::format(f, std::forward<Args>(args)...));
  __builtin_unreachable();
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::Error, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::Warning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Tracef(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::Trace, f, std::forward<Args>(args)...);
}

}  // namespace mqlib::log
