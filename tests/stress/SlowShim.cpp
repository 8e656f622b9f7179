// SlowShim.cpp - an LD_PRELOAD library for the stress table: it slows the
// clock and the disk as a loaded machine or a slow device would.
//
//   OXAPLW_SHIM_CLOCK_EVERY=N, OXAPLW_SHIM_CLOCK_US=U: every Nth
//       clock_gettime of a thread sleeps U microseconds after reading the
//       clock (a put preempted between its clock and its claim).
//   OXAPLW_SHIM_WRITE_MS=M, OXAPLW_SHIM_WRITE_MATCH=TEXT: a write() to a
//       regular file whose path holds TEXT sleeps M milliseconds first.
//   OXAPLW_SHIM_WRITE_HOLD=PATH (with OXAPLW_SHIM_WRITE_MATCH): such a
//       write() waits while PATH exists (a disk that hangs until told).
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

long number(const char* name) {
  const char* text = getenv(name);
  return text ? atol(text) : 0;
}

void sleepMicros(long micros) {
  struct timespec ts = {micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

thread_local unsigned long t_clockCalls = 0;

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const long every = number("OXAPLW_SHIM_CLOCK_EVERY");
  static const long micros = number("OXAPLW_SHIM_CLOCK_US");
  const int result = real(clock, ts);
  if (every > 0 && clock == CLOCK_REALTIME &&
      ++t_clockCalls % static_cast<unsigned long>(every) == 0)
    sleepMicros(micros);
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  using Real = ssize_t (*)(int, const void*, size_t);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
  static const long millis = number("OXAPLW_SHIM_WRITE_MS");
  static const char* match = getenv("OXAPLW_SHIM_WRITE_MATCH");
  static const char* hold = getenv("OXAPLW_SHIM_WRITE_HOLD");
  if ((millis > 0 || hold) && fd > 2) {
    struct stat info;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      path[n] = 0;
      if (!match || strstr(path, match)) {
        if (millis > 0) sleepMicros(millis * 1000);
        struct stat held;
        while (hold && stat(hold, &held) == 0) sleepMicros(1000);
      }
    }
  }
  return real(fd, data, size);
}

}  // extern "C"
