#pragma once
// What the fuzzers share: a check that stops the run, silent logs, and the round trip of a
// message record.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/utils/log.h"

namespace fuzzsupport {

// A failed property is a crash for the fuzzer, with the input kept; the line of the
// property is printed first.
inline void Check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d\n", file, line);
  std::abort();
}

// For LLVMFuzzerInitialize: the code under test logs a lot about bad input.
inline void QuietLogs() {
  mqlib::log::SetSink([](mqlib::log::Level, std::string_view) {});
}

// A record read from `in`, if accepted, packs to bytes that read back and pack the same.
template <typename T>
void RoundTrip(std::string_view in) {
  T first;
  if (first.UnPackMessage(in)) return;
  std::string packed;
  Check(!first.PackMessage(packed));
  T second;
  Check(!second.UnPackMessage(packed));
  std::string again;
  Check(!second.PackMessage(again));
  Check(again == packed);
}

}  // namespace fuzzsupport
