// Fuzz target: arbitrary bytes as a PLWR_LogFileClear text and as the name of
// a new trace, against the real runtime, in a temporary folder seeded with
// decoys: foreign files, a file of trace "a_b" beside trace "a", a symlink and
// a folder named like trace files, files in a folder outside, and the file of
// a live trace.
//
// After every input the whole tree is compared with a snapshot. A change is a
// finding unless it is the removal of a regular file directly in the folder
// the clear text names, whose name is a file name of that trace (the shape of
// a real trace file's name, learnt at start-up, after the trace name), and not
// the live trace's file. A new trace may create files only in its own folder.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "plwrt.h"

namespace {

struct Entry {
  char type;            // 'f' file, 'd' folder, 'l' link
  std::string content;  // file bytes or link target
};
using Tree = std::map<std::string, Entry>;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// True for the journal of a live trace of this process, which changes as
// that trace writes (its commit record): the runtime's own file, changed by
// neither the fuzzed trace nor a clear.
bool changingJournal(const std::string& path, char before, char after) {
  const std::string suffix = ".plwrt-journal";
  return before == after && path.size() > suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  // Thirty days old, so that clearing by age would take it if it matched.
  const struct timespec old[2] = {{time(nullptr) - 30 * 86400, 0}, {time(nullptr) - 30 * 86400, 0}};
  utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

void scan(const std::string& folder, Tree& tree) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[path] = Entry{'l', std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0)};
    } else if (S_ISDIR(info.st_mode)) {
      tree[path] = Entry{'d', ""};
      scan(path, tree);
    } else {
      tree[path] = Entry{'f', readAll(path)};
    }
  }
  closedir(dir);
}

void removeTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    Tree children;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") removeTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A file name reduced to its shape: every run of digits becomes '#'.
std::string shape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += s[i];
    }
  }
  return out;
}

struct World {
  std::string root, work, outside;
  std::string suffixShape;  // shape of a trace file's name after the trace name
  std::string sampleSuffix;
  std::string liveFile;
  PlwrHandle live = 0;
  Tree snapshot;

  bool isTraceFileOf(const std::string& fileName, const std::string& traceName) const {
    if (traceName.empty() || fileName.compare(0, traceName.size(), traceName) != 0) return false;
    return shape(fileName.substr(traceName.size())) == suffixShape;
  }
};

std::string realFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::string();
  return resolved;
}

std::string newEntryIn(const std::string& folder, const std::set<std::string>& before) {
  Tree now;
  scan(folder, now);
  for (const auto& item : now)
    if (!before.count(item.first)) return item.first;
  return std::string();
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    char pattern[] = "/tmp/oxaplw-fuzz-clear-XXXXXX";
    if (!mkdtemp(pattern)) finding("no temporary folder");
    w->root = pattern;
    w->work = w->root + "/work";
    w->outside = w->root + "/outside";
    mkdir(w->work.c_str(), 0700);
    mkdir(w->outside.c_str(), 0700);
    if (chdir(w->work.c_str()) != 0) finding("cannot enter the work folder");

    // Learn the shape of a trace file's name from a real one.
    std::set<std::string> none;
    PlwrHandle sample = 0;
    const PlwrInitRecord sampleRecord = {0, 0, "sample"};
    if (!PLWR_CreateInstance(&sample, &sampleRecord, w->work.c_str()))
      finding("cannot create a trace");
    PLWR_PutInstanceWithId(sample, 0, 0, "sample line");
    PLWR_DeleteInstance(sample);
    const std::string sampleFile = newEntryIn(w->work, none);
    if (sampleFile.empty()) finding("the trace wrote no file");
    const std::string sampleName = sampleFile.substr(w->work.size() + 1);
    w->sampleSuffix = sampleName.substr(std::strlen("sample"));
    w->suffixShape = shape(w->sampleSuffix);
    unlink(sampleFile.c_str());

    // Decoys. Names are trace-file names of other traces, or no such names.
    // Their digits are all 0, so that no trace of this process can ever
    // write a file of the same name.
    std::string s = w->sampleSuffix;
    for (char& c : s)
      if (c >= '0' && c <= '9') c = '0';
    writeFile(w->outside + "/secret", "outside\n");
    writeFile(w->outside + "/a" + s, "outside trace file of a\n");
    writeFile(w->work + "/notes.txt", "foreign\n");
    writeFile(w->work + "/a", "named a\n");
    writeFile(w->work + "/a" + s, "trace a\n");
    writeFile(w->work + "/a_b" + s, "trace a_b\n");
    writeFile(w->work + "/ab" + s, "trace ab\n");
    writeFile(w->work + "/a" + s + ".bak", "backup\n");
    writeFile(w->work + "/x" + s, "trace x\n");
    if (symlink((w->outside + "/secret").c_str(), (w->work + "/link" + s).c_str()) != 0)
      finding("cannot make a symlink");
    if (symlink(w->outside.c_str(), (w->work + "/out").c_str()) != 0)
      finding("cannot make a symlink");
    mkdir((w->work + "/folder" + s).c_str(), 0700);
    writeFile(w->work + "/folder" + s + "/inner", "inside a folder named like a trace file\n");
    mkdir((w->work + "/sub").c_str(), 0700);
    writeFile(w->work + "/sub/x" + s, "trace x in sub\n");

    // A live trace whose current file must never go.
    Tree before;
    scan(w->work, before);
    std::set<std::string> names;
    for (const auto& item : before) names.insert(item.first);
    const PlwrInitRecord liveRecord = {0, 0, "live"};
    if (!PLWR_CreateInstance(&w->live, &liveRecord, w->work.c_str()))
      finding("cannot create live trace");
    PLWR_PutInstanceWithId(w->live, 0, 0, "live line");
    PLWR_InstanceFileBufferFlush(w->live);
    w->liveFile = newEntryIn(w->work, names);
    if (w->liveFile.empty()) finding("the live trace wrote no file");

    scan(w->root, w->snapshot);
    std::atexit([] { removeTree(world().root); });
    return w;
  }();
  return *w;
}

// The folder a clear text names, resolved, and the trace name in it.
void splitClearText(const World& w, const std::string& text, std::string& folder,
                    std::string& name) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    folder = w.work;
    name = text;
    return;
  }
  std::string part = text.substr(0, slash + 1);
  if (part[0] != '/') part = w.work + "/" + part;
  folder = realFolder(part);
  name = text.substr(slash + 1);
}

void restore(const World& w) {
  Tree now;
  scan(w.root, now);
  for (const auto& item : now)
    if (!w.snapshot.count(item.first)) removeTree(item.first);
  for (const auto& item : w.snapshot) {
    if (now.count(item.first)) continue;
    if (item.second.type == 'f') writeFile(item.first, item.second.content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 3);
  const long value = in.ConsumeIntegralInRange<long>(-2, 3);
  const bool processWide = in.ConsumeBool();
  const std::string rawName = in.ConsumeRandomLengthString(128);
  const std::string rawClear = in.ConsumeRemainingBytesAsString();
  const std::string traceName(rawName.c_str());
  const std::string clearText(rawClear.c_str());

  // A trace of an arbitrary name may write only into its own folder.
  const PlwrInitRecord record = {0, 0, rawName.c_str()};
  if (processWide) {
    if (PLWR_Initialize(&record, w.work.c_str())) {
      PLWR_PutWithId(0, 0, "fuzz line");
      PLWR_Finalize();
    }
  } else {
    PlwrHandle handle = 0;
    if (PLWR_CreateInstance(&handle, &record, w.work.c_str())) {
      PLWR_PutInstanceWithId(handle, 0, 0, "fuzz line");
      PLWR_DeleteInstance(handle);
    }
  }
  {
    Tree now;
    scan(w.root, now);
    for (const auto& item : now) {
      const auto known = w.snapshot.find(item.first);
      if (known != w.snapshot.end()) {
        if (changingJournal(item.first, known->second.type, item.second.type)) continue;
        if (known->second.type != item.second.type || known->second.content != item.second.content)
          finding("trace name [" + traceName + "] wrote into " + item.first);
        continue;
      }
      const std::size_t slash = item.first.rfind('/');
      if (item.first.substr(0, slash) != w.work || item.second.type != 'f')
        finding("trace name [" + traceName + "] made " + item.first);
    }
    for (const auto& item : w.snapshot)
      if (!now.count(item.first)) finding("trace name [" + traceName + "] removed " + item.first);
    restore(w);
  }

  const int result = PLWR_LogFileClear(rawClear.c_str(), mode, value);
  Tree now;
  scan(w.root, now);
  std::string folder, name;
  splitClearText(w, clearText, folder, name);
  for (const auto& item : w.snapshot) {
    const std::string& path = item.first;
    const auto found = now.find(path);
    if (found != now.end()) {
      if (changingJournal(path, item.second.type, found->second.type)) continue;
      if (found->second.type != item.second.type || found->second.content != item.second.content)
        finding("clear [" + clearText + "] changed " + path);
      continue;
    }
    const std::size_t slash = path.rfind('/');
    const bool allowed = result == 1 && (mode == 1 || mode == 2) && value >= 0 &&
                         item.second.type == 'f' && path != w.liveFile && !folder.empty() &&
                         realFolder(path.substr(0, slash)) == folder &&
                         w.isTraceFileOf(path.substr(slash + 1), name);
    if (!allowed)
      finding("clear [" + clearText + "] mode " + std::to_string(mode) + " removed " + path);
  }
  for (const auto& item : now)
    if (!w.snapshot.count(item.first)) finding("clear [" + clearText + "] made " + item.first);
  restore(w);
  return 0;
}
