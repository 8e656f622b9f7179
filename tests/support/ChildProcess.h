// ChildProcess.h - runs a helper program of the tests and waits for it.
#ifndef OXAPLW_TESTS_CHILD_PROCESS_H
#define OXAPLW_TESTS_CHILD_PROCESS_H

#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <stdlib.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace childprocess {

// Runs `program` with `args` and waits for it; returns its exit status (128 +
// the signal when a signal ended it), or -1 when it could not be run. The
// child gets this process's environment with `env` ("NAME=value" each) in
// place of the variables of those names. On Windows the arguments must hold
// no blanks or quotes: they are not quoted.
inline int run(const char* program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  std::vector<const char*> argv{program};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
#if defined(_WIN32)
  char** const inherited = _environ;
#else
  char** const inherited = environ;
#endif
  std::vector<const char*> envp;
  for (char** e = inherited; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& mine : env)
      replaced = replaced || entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& mine : env) envp.push_back(mine.c_str());
  envp.push_back(nullptr);
#if defined(_WIN32)
  return static_cast<int>(_spawnve(_P_WAIT, program, argv.data(), envp.data()));
#else
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(argv.data()),
                  const_cast<char**>(envp.data())) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace childprocess

#endif  // OXAPLW_TESTS_CHILD_PROCESS_H
