#pragma once
// The process-wide levelled logger. Seven levels, a threshold, one line per message on
// standard error: "YYYY-MM-DD HH:MM:SS level message". A panic-level message ends the
// process after it is written.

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

// Writes one message (already formatted) at the given level. Panic ends the process with
// exit status 2; Fatal with exit status 1.
void Write(Level level, std::string_view message);
// The line as it is written, for a given time (Unix seconds), level and message.
std::string FormatLine(long long unix_seconds, Level level, std::string_view message);
// "YYYY-MM-DD HH:MM:SS" in local time.
std::string FormatLocalTime(long long unix_seconds);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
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
