// ChildProcess.h - runs a helper program of the tests and waits for it.
#ifndef OXAPLW_TESTS_CHILD_PROCESS_H
#define OXAPLW_TESTS_CHILD_PROCESS_H

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>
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
// `out` and `err`, when not empty, are files that the child's stdout and
// stderr go to (made anew).
inline int run(const char* program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& out = std::string(),
               const std::string& err = std::string()) {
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
  // The child inherits descriptors 1 and 2: pointed at the files while it
  // starts, then back.
  struct Redirect {
    int fd, saved = -1;
    Redirect(int which, const std::string& path) : fd(which) {
      if (path.empty()) return;
      const int file =
          _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
      if (file < 0) return;
      saved = _dup(fd);
      _dup2(file, fd);
      _close(file);
    }
    ~Redirect() {
      if (saved < 0) return;
      _dup2(saved, fd);
      _close(saved);
    }
  };
  std::fflush(stdout);
  std::fflush(stderr);
  int status = -1;
  {
    Redirect toOut(1, out), toErr(2, err);
    status = static_cast<int>(_spawnve(_P_WAIT, program, argv.data(), envp.data()));
  }
  return status;
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv.data()),
                                  const_cast<char**>(envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace childprocess

#endif  // OXAPLW_TESTS_CHILD_PROCESS_H
