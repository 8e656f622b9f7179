// RingScope.cpp - linked into every test program (tests/CMakeLists.txt): a
// ring scope of the program's own, "t<pid>-<microseconds, hex>", set before
// any static object of the program can open a trace. A scope inherited from
// the shell is replaced: two suites run from one shell stay apart too.
//
// Nothing else ever traces in the scope, so no later trace open removes the
// rings that the program's crashed or _exit()ed children leave in it: on
// POSIX the program removes every object of its scope, and of the scopes
// named after it, as it exits (not a forked child that calls exit()). On
// Windows a mapping goes with its last handle.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

char g_scope[64];

#if !defined(_WIN32)
pid_t g_owner = -1;

void removeScopeObjects() {
  if (getpid() != g_owner) return;
  // Its own scope, and the scopes named after it ("<scope>-...") that its
  // tests give their children.
  const std::string stem = std::string("plwrt-") + g_scope;
  DIR* dir = opendir("/dev/shm");
  if (!dir) return;
  while (dirent* entry = readdir(dir))
    if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) == 0 &&
        (entry->d_name[stem.size()] == '.' || entry->d_name[stem.size()] == '-'))
      shm_unlink(("/" + std::string(entry->d_name)).c_str());
  closedir(dir);
}
#endif

__attribute__((constructor(101))) void scopeRings() {
#if defined(_WIN32)
  const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  const unsigned long long now =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::snprintf(g_scope, sizeof g_scope, "t%lu-%llx", pid, now);
#if defined(_WIN32)
  _putenv_s("PLWRT_RING_SCOPE", g_scope);
#else
  setenv("PLWRT_RING_SCOPE", g_scope, 1);
  g_owner = getpid();
  std::atexit(removeScopeObjects);
#endif
}

}  // namespace
