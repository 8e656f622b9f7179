// Recovery on a folder shared with others: it reads journals and appends to
// trace files only when they are our own regular files within their mode.
// Each hostile entry in the place of a killed trace's file or journal is
// passed by, untouched, with one "plwrt: " line; a trace file's recovered
// lines go into the next file instead. The row of another user's file needs
// a second user (ForeignOwner.h) and is skipped where there is none; FIFOs,
// links and modes are POSIX rows.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ForeignOwner.h"
#include "RuntimeFixture.h"

namespace {

using runtimetest::readFile;
using runtimetest::record;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;

namespace fs = std::filesystem;

using OwnFilesTest = RuntimeTest;

// Everything about an entry that a write through it would change.
std::string fingerprint(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return "missing";
  std::string print = std::to_string(static_cast<int>(status.type())) + " " +
                      std::to_string(static_cast<unsigned>(status.permissions()));
#if !defined(_WIN32)
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) print += " uid " + std::to_string(info.st_uid);
#endif
  if (fs::is_regular_file(status)) print += " " + readFile(path);
  if (fs::is_symlink(status))
    print += " -> " + fs::read_symlink(path).string() + " " +
             fingerprint(fs::read_symlink(path).string());
  return print;
}

// The one entry of `folder` that matches `pattern` (journals included);
// empty when not exactly one.
std::string onlyMatch(const std::string& folder, const std::regex& pattern) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (std::regex_match(entry.path().filename().string(), pattern))
      found.push_back(entry.path().filename().string());
  return found.size() == 1 ? found[0] : std::string();
}

// What the next trace opened in `folder` writes to stderr: its start
// recovers the folder.
std::string recoverByStart(const std::string& folder) {
  const PlwrInitRecord r = record("probe");
  PlwrHandle h = 0;
  testing::internal::CaptureStderr();
  const int made = PLWR_CreateInstance(&h, &r, folder.c_str());
  if (made == 1) PLWR_DeleteInstance(h);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, made);
  return err;
}

TEST_F(OwnFilesTest, HostileEntriesAreNeverReadNorWrittenAndEachGetsOneLine) {
  const std::string planted = path("planted.txt");
  std::ofstream(planted) << "planted\n";
  // Each kind puts a hostile entry at `at`; `real` is a regular file of the
  // right sort (a trace file's content or a dead journal) to copy or link.
  struct Kind {
    const char* what;
    const char* problem;  // as the line says it
    bool foreign;         // needs a second user
    std::function<void(const std::string& at, const std::string& real)> plant;
  };
  std::string whyNot;
  const bool secondUser = [&] {
    const std::string probe = path("probe.txt");
    std::ofstream(probe) << "probe\n";
    return foreignowner::give(probe, whyNot);
  }();
  const Kind kinds[] = {
    {"another user's file", "owned by another user", true,
     [](const std::string& at, const std::string& real) {
       fs::copy_file(real, at);
       std::string why;
       ASSERT_TRUE(foreignowner::give(at, why)) << why;
#if !defined(_WIN32)
       // As "nobody" would plant it for root's recovery to write into.
       ASSERT_EQ(0, chmod(at.c_str(), 0666));
#endif
     }},
    {"a folder", "a folder", false,
     [](const std::string& at, const std::string&) { fs::create_directory(at); }},
#if !defined(_WIN32)
    {"a FIFO", "not a regular file", false,
     [](const std::string& at, const std::string&) { ASSERT_EQ(0, mkfifo(at.c_str(), 0600)); }},
    {"a link to a file", "a link", false,
     [](const std::string& at, const std::string& real) { fs::create_symlink(real, at); }},
    {"a file wider than its mode", "its mode gives more than", false,
     [](const std::string& at, const std::string& real) {
       fs::copy_file(real, at);
       ASSERT_EQ(0, chmod(at.c_str(), 0666));
     }},
#endif
  };
  const std::vector<std::string> pending = [] {
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back("pending " + std::to_string(i));
    return texts;
  }();
  const std::regex firstFile(R"(hostile_\d{8}-\d{6}_\d+_000001\.log)");
  const std::regex journal(R"(\.hostile_\d+\.plwrt-journal)");
  int round = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    if (kind.foreign && !secondUser) {
      std::printf("skipped: %s: %s\n", kind.what, whyNot.c_str());
      continue;
    }
    const std::string n = std::to_string(round++);
    // A killed trace whose last ten lines are only in its journal.
    const std::string source = path("source" + n);
    ASSERT_EQ(128 + 9, childprocess::run(OXAPLW_RUNTIME_CHILD, {"die-pending", source, "hostile"},
                                         {"PLWRT_FLUSH_MS=60000"}));
    const std::string fileName = onlyMatch(source, firstFile);
    const std::string journalName = onlyMatch(source, journal);
    ASSERT_FALSE(fileName.empty());
    ASSERT_FALSE(journalName.empty());

    {
      SCOPED_TRACE("in the trace file's place");
      const std::string folder = path("file" + n);
      fs::create_directory(folder);
      fs::copy_file(source + "/" + journalName, folder + "/" + journalName);
      const std::string at = folder + "/" + fileName;
      kind.plant(at, planted);
      const std::string before = fingerprint(at);
      const std::vector<std::string> err = splitLines(recoverByStart(folder));
      EXPECT_EQ(before, fingerprint(at));
      ASSERT_EQ(1u, err.size());
      EXPECT_EQ(0u, err[0].find("plwrt: recovery passes by " + at + ": " + kind.problem)) << err[0];
      // The lines the writer did not reach before the kill (on a slow
      // machine its first pass may come after the first puts).
      const std::vector<std::string> written = fileTexts(source + "/" + fileName);
      std::vector<std::string> recovered;
      for (const std::string& text : pending)
        if (std::find(written.begin(), written.end(), text) == written.end())
          recovered.push_back(text);
      ASSERT_FALSE(recovered.empty());
      const std::string next = std::regex_replace(fileName, std::regex("_000001"), "_000002");
      EXPECT_EQ(recovered, fileTexts(folder + "/" + next));
      EXPECT_FALSE(fs::exists(folder + "/" + journalName));
    }
    {
      SCOPED_TRACE("in the journal's place");
      const std::string folder = path("journal" + n);
      fs::create_directory(folder);
      const std::string real = source + "/" + journalName;
      const std::string at = folder + "/" + journalName;
      kind.plant(at, real);
      const std::string before = fingerprint(at);
      const std::string realBefore = fingerprint(real);
      const std::vector<std::string> err = splitLines(recoverByStart(folder));
      EXPECT_EQ(before, fingerprint(at));
      EXPECT_EQ(realBefore, fingerprint(real));
      ASSERT_EQ(1u, err.size());
      EXPECT_EQ(0u, err[0].find("plwrt: recovery passes by " + at + ": " + kind.problem)) << err[0];
      // Nothing was recovered: no file of the dead trace was made.
      EXPECT_EQ("", onlyMatch(folder, std::regex(R"(hostile_.*\.log)")));
    }
  }
}

#if !defined(_WIN32)
// Plants `count` links named as journals in `folder` (and, with a second
// user, ten of that user's files so named).
void plantJournalNames(const std::string& folder, int count, const std::string& target) {
  fs::create_directory(folder);
  for (int i = 0; i < count; ++i)
    fs::create_symlink(target, folder + "/.planted_" + std::to_string(i) + ".plwrt-journal");
  std::string why;
  for (int i = 0; i < 10; ++i) {
    const std::string theirs = folder + "/.theirs_" + std::to_string(i) + ".plwrt-journal";
    std::ofstream(theirs) << "planted\n";
    if (!foreignowner::give(theirs, why)) fs::remove(theirs);
  }
}

// Entries of journals' names that are not ours, planted by the thousand in
// a shared folder: one line for the folder in a process, however many
// scans pass them by; and a stderr nobody reads holds up no trace's
// creation (the line is dropped and counted).
TEST_F(OwnFilesTest, PlantedJournalNamesGetOneLinePerFolderAndAFullStderrHoldsUpNoTrace) {
  if (std::getenv("OXAPLW_UNDER_VALGRIND"))
    GTEST_SKIP() << "its scans a second apart need native speed";
  const std::string planted = path("planted.txt");
  std::ofstream(planted) << "planted\n";
  const std::string shared = path("shared");
  plantJournalNames(shared, 3000, planted);
  // Two traces' starts, a second apart: two scans (a folder is scanned at
  // most once a second).
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const PlwrInitRecord r = record("probe");
    PlwrHandle h = 0;
    EXPECT_EQ(1, PLWR_CreateInstance(&h, &r, shared.c_str()));
    EXPECT_EQ(1, PLWR_DeleteInstance(h));
  }
  const std::vector<std::string> said = splitLines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, said.size());
  EXPECT_EQ(0u, said[0].find("plwrt: recovery passes by " + shared + "/.")) << said[0];
  EXPECT_NE(std::string::npos, said[0].find(" more entries in " + shared)) << said[0];

  // A child whose stderr is a full pipe makes five traces, each in a folder
  // of planted names.
  for (int i = 0; i < 5; ++i) plantJournalNames(path("full" + std::to_string(i)), 3000, planted);
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int flags = fcntl(pipeEnds[1], F_GETFL);
    fcntl(pipeEnds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(pipeEnds[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(pipeEnds[1], F_SETFL, flags);
    if (dup2(pipeEnds[1], 2) < 0) _exit(2);
    for (int i = 0; i < 5; ++i) {
      const std::string name = "full" + std::to_string(i);
      const PlwrInitRecord r = record(name.c_str());
      PlwrHandle h = 0;
      if (PLWR_CreateInstance(&h, &r, path("full" + std::to_string(i)).c_str()) != 1) _exit(3);
      if (PLWR_DeleteInstance(h) != 1) _exit(4);
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  int status = -1;
  for (int i = 0; i < 20000 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "a trace's creation held up by a full stderr";
  } else {
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  close(pipeEnds[0]);
}
#endif

// Retention at the start of a trace in a second process passes by another
// user's old file of that trace, while it deletes ours beside it, by number
// and by age alike.
TEST_F(OwnFilesTest, RetentionPassesByAnotherUsersFile) {
  const auto plantOld = [&](const std::string& name) {
    std::ofstream(path(name)) << "planted\n";
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  };
  const struct {
    const char* setting;
    const char* name;
  } rows[] = {{"PLWRT_KEEP=2", "bynumber"}, {"PLWRT_KEEP_DAYS=2", "byage"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    const std::string name = row.name;
    const std::string ours = name + "_20260101-120000_9999999_000001.log";
    const std::string theirs = name + "_20260101-120000_9999999_000002.log";
    plantOld(ours);
    plantOld(theirs);
    std::string why;
    if (!foreignowner::give(path(theirs), why)) GTEST_SKIP() << why;
    const std::string before = fingerprint(path(theirs));

    ASSERT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD,
                                   {"write", folder(), name, "1", "100", "-1"}, {row.setting}));
    EXPECT_FALSE(fs::exists(path(ours)));
    EXPECT_EQ(before, fingerprint(path(theirs)));
  }
}

}  // namespace
