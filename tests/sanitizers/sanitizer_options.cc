// The sanitizer options of every program a sanitizer build makes (scripts/build.sh asan|tsan),
// whatever environment a test starts it with: reports go to files in the build's report folder,
// on any of which scripts/test.sh fails the run. Options in the environment come after these.
// Thread leaks are not reported and nothing waits at exit: the programs end with _exit while
// conversion threads are left unjoined, by design, and a test checks that they end at once.

#define KALVORO_REPORTS "log_path=" KALVORO_SANITIZER_REPORTS

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:" KALVORO_REPORTS
         "/asan";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:" KALVORO_REPORTS "/ubsan";
}

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:report_thread_leaks=0:atexit_sleep_ms=0:"
         "suppressions=" KALVORO_TSAN_SUPPRESSIONS ":" KALVORO_REPORTS "/tsan";
}
