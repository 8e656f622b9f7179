// TraceFiles.h - temporary folders and trace-file reading for tests that run
// the real runtime.
//
// A trace line is "<date> <time> <pid> <tid> <level> <text>"; lineText() and
// lineLevel() take it apart. Texts of these tests hold no line breaks.
#ifndef OXAPLW_TESTS_TRACE_FILES_H
#define OXAPLW_TESTS_TRACE_FILES_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tracefiles {

// A fresh folder under TMPDIR (or /tmp), removed with its files when the
// object goes.
class TempFolder {
 public:
  TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/oxaplw-rel-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~TempFolder() { removeTree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  static void removeTree(const std::string& path) {
    if (path.empty()) return;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        struct stat info;
        if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          removeTree(child);
        } else {
          unlink(child.c_str());
        }
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  }

 private:
  std::string path_;
};

// Names of the entries directly in `folder`, sorted.
inline std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names in `folder` that begin with `traceName` followed by anything but a
// letter, digit or '-': the files of that trace, provided that no other trace
// in the folder has a name that extends it by '.' or '_' (tests choose their
// names so).
inline std::vector<std::string> traceFiles(const std::string& folder, const std::string& traceName) {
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

// Number of entries in a /proc/self folder (descriptors, threads).
inline int countEntries(const char* folder) { return static_cast<int>(entries(folder).size()); }

}  // namespace tracefiles

#endif  // OXAPLW_TESTS_TRACE_FILES_H
