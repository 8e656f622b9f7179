// Clear.cpp - deleting a trace's old files.
#include "store/Clear.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "format/Names.h"
#include "os/Os.h"
#include "plwrtValues.h"

namespace plwrt {

namespace {

// What a clear text asks for: the trace name, and its folder when the text
// names one.
struct ClearRequest {
  std::string name;
  std::string folder;
  bool folderGiven = false;
};

// Splits `text` into folder and trace name and checks name, mode and value.
// Touches nothing; an error code for a null text, a bad name, a mode other
// than the two clear modes, or a negative value.
Result parseClearText(const char* text, int mode, long value, ClearRequest& out) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  const std::string whole = text;
  const std::size_t cut = whole.find_last_of(os::pathSeparators());
  out.name = cut == std::string::npos ? whole : whole.substr(cut + 1);
  if (!validTraceName(out.name.c_str())) return PLWR_E_BAD_NAME;
  if ((mode != PLWR_CLEAR_BY_AGE && mode != PLWR_CLEAR_KEEP_NEWEST) || value < 0)
    return PLWR_E_BAD_ARGUMENT;
  out.folderGiven = cut != std::string::npos;
  if (out.folderGiven) out.folder = cut == 0 ? whole.substr(0, 1) : whole.substr(0, cut);
  return kOk;
}

// The start, process id and sequence of a trace file's name (the name
// already matched isTraceFile).
TraceFileName keyOf(const std::string& fileName) {
  TraceFileName key;
  parseTraceFileName(fileName, key);
  return key;
}

// The files among `entries` (all of one trace) that a live process may be
// writing: for each (start, pid) of a process that is alive the newest
// sequence, every file in `ownLive` (those the calling process's live
// traces write, by identity), and all of the calling process's own with
// OwnFiles::keepAll. A process writes its files in sequence
// order and creates the next one only after it stops writing the last, so
// the newest sequence covers a rotation that happens while a clear runs,
// from the moment the new file exists.
std::vector<bool> liveFiles(const std::vector<os::FolderEntry>& entries, OwnFiles own,
                            const std::vector<os::FileId>& ownLive) {
  std::vector<TraceFileName> keys;
  keys.reserve(entries.size());
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> newest;
  for (const os::FolderEntry& e : entries) {
    keys.push_back(keyOf(e.name));
    std::uint64_t& top = newest[{keys.back().start, keys.back().pid}];
    top = std::max(top, keys.back().sequence);
  }
  const std::uint64_t self = os::processId();
  std::map<std::uint64_t, bool> alive;
  std::vector<bool> live(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((own == OwnFiles::keepAll && keys[i].pid == self) ||
        std::find(ownLive.begin(), ownLive.end(), entries[i].id) != ownLive.end()) {
      live[i] = true;
      continue;
    }
    if (newest[{keys[i].start, keys[i].pid}] != keys[i].sequence) continue;
    const auto known = alive.find(keys[i].pid);
    live[i] =
        known != alive.end() ? known->second : (alive[keys[i].pid] = os::processAlive(keys[i].pid));
  }
  return live;
}

// Chooses the files to delete among `entries`, the files of one trace, by
// mode and value; never one that `live` marks. Keeping N counts the live
// files first, then the newest of the rest by modification time, then name.
std::vector<const os::FolderEntry*> chooseFiles(const std::vector<os::FolderEntry>& entries,
                                                const std::vector<bool>& live, int mode,
                                                long value) {
  std::vector<const os::FolderEntry*> doomed;
  if (mode == PLWR_CLEAR_BY_AGE) {
    const std::int64_t days = static_cast<std::int64_t>(value);
    // Age 0 is every file, also one written this second (or stamped ahead
    // of this machine's clock).
    const std::int64_t limit = os::now().seconds - (days > 1000000 ? 1000000 : days) * 86400;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!live[i] && (days == 0 || entries[i].modified < limit)) doomed.push_back(&entries[i]);
    return doomed;
  }
  std::vector<const os::FolderEntry*> others;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (live[i])
      ++kept;
    else
      others.push_back(&entries[i]);
  }
  std::sort(others.begin(), others.end(), [](const os::FolderEntry* a, const os::FolderEntry* b) {
    return std::tie(a->modified, a->name) > std::tie(b->modified, b->name);
  });
  const std::size_t keep = static_cast<std::size_t>(value);
  const std::size_t room = keep > kept ? keep - kept : 0;
  for (std::size_t i = room; i < others.size(); ++i) doomed.push_back(others[i]);
  return doomed;
}

// Deletes each chosen file if it is still the regular file that the scan
// found (a name that now leads elsewhere is left alone); PLWR_E_IO when any
// could not be deleted, after trying all.
Result removeFiles(os::Folder& dir, const std::vector<const os::FolderEntry*>& doomed) {
  Result result = kOk;
  for (const os::FolderEntry* e : doomed)
    if (!dir.remove(*e)) result = PLWR_E_IO;
  return result;
}

}  // namespace

Result clearTraceFiles(const std::string& folder, const std::string& name, int mode, long value,
                       OwnFiles own, const std::vector<os::FileId>& ownLive) {
  // The live traces' files were taken before the folder is read: a file that
  // a rotation creates after that point is the newest of its sequence.
  os::Folder dir;
  if (!dir.open(folder)) return PLWR_E_IO;
  std::vector<os::FolderEntry> entries;
  if (!dir.list(entries)) return PLWR_E_IO;
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [&](const os::FolderEntry& e) { return !isTraceFile(name, e.name); }),
      entries.end());
  return removeFiles(dir, chooseFiles(entries, liveFiles(entries, own, ownLive), mode, value));
}

Result clearLogFiles(const char* text, int mode, long value, const std::vector<LiveTrace>& live) {
  ClearRequest request;
  const Result parsed = parseClearText(text, mode, value, request);
  if (parsed != kOk) return parsed;
  if (!request.folderGiven) {
    for (const LiveTrace& trace : live) {
      if (trace.name == request.name) {
        request.folder = trace.folder;
        break;
      }
    }
  }
  std::vector<os::FileId> ownLive;
  for (const LiveTrace& trace : live) ownLive.push_back(trace.file);
  return clearTraceFiles(request.folder, request.name, mode, value, OwnFiles::handedIn, ownLive);
}

}  // namespace plwrt
