// TraceFiles.h - temporary folders and trace-file reading for tests that run
// the real runtime.
//
// A trace line is "<date> <time> <pid> <tid> <level> <text>"; lineText() and
// lineLevel() take it apart. Texts of these tests hold no line breaks.
#ifndef OXAPLW_TESTS_TRACE_FILES_H
#define OXAPLW_TESTS_TRACE_FILES_H

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tracefiles {

// Makes a fresh folder, readable by its owner only, in the system's temporary
// folder (TMPDIR or /tmp on POSIX), named `prefix` and a random number.
// Returns its path, or an empty string when none could be made.
inline std::string makeTempFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return std::string();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / (prefix + std::to_string(random()));
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, error);
      return candidate.string();
    }
  }
  return std::string();
}

// A fresh folder from makeTempFolder, removed with its files when the object
// goes.
class TempFolder {
 public:
  TempFolder() : path_(makeTempFolder("oxaplw-rel-")) {}
  ~TempFolder() { removeTree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // Removes `path` and everything in it; links are removed, never followed.
  static void removeTree(const std::string& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

 private:
  std::string path_;
};

// Sets the environment variable `name` to `value`, or unsets it for null.
inline void setVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// `count` divided by OXAPLW_STRESS_DIVISOR (default 1), for slow tools.
inline int scaled(int count) {
  const char* divisor = std::getenv("OXAPLW_STRESS_DIVISOR");
  const int d = divisor ? std::atoi(divisor) : 1;
  return d > 1 ? count / d : count;
}

// True for a trace's journal (".<name>_<pid>.plwrt-journal"), the runtime's
// own file beside the trace files.
inline bool isJournal(const std::string& name) {
  const std::string suffix = ".plwrt-journal";
  return name.size() > suffix.size() && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names of the entries directly in `folder`, sorted, apart from journals.
inline std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!isJournal(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names in `folder` that begin with `traceName` followed by anything but a
// letter, digit or '-': the files of that trace, provided that no other trace
// in the folder has a name that extends it by '.' or '_' (tests choose their
// names so).
inline std::vector<std::string> traceFiles(const std::string& folder,
                                           const std::string& traceName) {
  std::vector<std::string> files;
  for (const std::string& name : entries(folder)) {
    if (name.compare(0, traceName.size(), traceName) != 0) continue;
    if (name.size() > traceName.size()) {
      const char next = name[traceName.size()];
      const bool continuesName = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                                 (next >= '0' && next <= '9') || next == '-';
      if (continuesName) continue;
    }
    files.push_back(name);
  }
  return files;
}

// Every line of every file of `traceName` in `folder`, file by file in name
// order. `lastLineWhole` reports whether the last file ended with a line feed.
inline std::vector<std::string> traceLines(const std::string& folder, const std::string& traceName,
                                           bool* lastLineWhole = nullptr) {
  std::vector<std::string> lines;
  bool whole = true;
  for (const std::string& file : traceFiles(folder, traceName)) {
    std::ifstream in(folder + "/" + file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(content.substr(start));
        whole = false;
        break;
      }
      lines.push_back(content.substr(start, end - start));
      whole = true;
      start = end + 1;
    }
  }
  if (lastLineWhole) *lastLineWhole = whole;
  return lines;
}

// The text of a line: everything after its fifth blank; empty when the line
// has fewer fields.
inline std::string lineText(const std::string& line) {
  std::size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find(' ', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return line.substr(at);
}

// Number of entries in a /proc/self folder (descriptors, threads). Windows has
// no such folder (and under wine the path would reach wine's own), so there it
// is always 0 and comparisons of counts hold trivially.
inline int countEntries(const char* folder) {
#if defined(_WIN32)
  (void)folder;
  return 0;
#else
  return static_cast<int>(entries(folder).size());
#endif
}

}  // namespace tracefiles

#endif  // OXAPLW_TESTS_TRACE_FILES_H
