// Linked into every fuzzer: a sanitizer report ends the run with the input kept, also when a
// fuzzer is run by hand without any *SAN_OPTIONS (a report that only prints would pass).

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1";
}

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
