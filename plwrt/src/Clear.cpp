// Clear.cpp - deleting a trace's old files.
#include "Clear.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Names.h"
#include "Os.h"
#include "Registry.h"

namespace plwrt {

// Deletes a trace's old files in three steps: find the folder and the files live traces are
// writing, list the folder's entries that belong to the name, then pick by age or rank and remove.
// Arguments are checked before the folder is touched. It asks each live trace for its file, which
// takes that trace's lock, so a caller must not hold one.
Result clearLogFiles(const char* text, int mode, long value) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  const std::string whole = text;
  const std::size_t cut = whole.find_last_of(os::pathSeparators());
  const std::string name = cut == std::string::npos ? whole : whole.substr(cut + 1);
  if (!validTraceName(name.c_str())) return PLWR_E_BAD_NAME;
  if ((mode != 1 && mode != 2) || value < 0) return PLWR_E_BAD_ARGUMENT;

  std::vector<os::FileId> live;
  std::string folder;
  bool folderKnown = false;
  if (cut != std::string::npos) {
    // For "/app" the folder is the separator itself, as cutting before it would leave nothing.
    folder = cut == 0 ? whole.substr(0, 1) : whole.substr(0, cut);
    folderKnown = true;
  }
  for (const std::shared_ptr<Trace>& trace : Registry::instance().all()) {
    live.push_back(trace->liveFile());
    if (!folderKnown && trace->name() == name) {
      folder = trace->folder();
      folderKnown = true;
    }
  }

  os::Folder dir;
  if (!dir.open(folder)) return PLWR_E_IO;
  std::vector<os::FolderEntry> entries;
  if (!dir.list(entries)) return PLWR_E_IO;
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [&](const os::FolderEntry& e) { return !isTraceFile(name, e.name); }),
      entries.end());

  std::vector<const os::FolderEntry*> doomed;
  if (mode == 1) {
    const std::int64_t days = static_cast<std::int64_t>(value);
    // The cap keeps the product within 64 bits. With value 2 the limit is 172800 seconds ago, and
    // a file modified exactly then stays.
    const std::int64_t limit = os::now().seconds - (days > 1000000 ? 1000000 : days) * 86400;
    for (const os::FolderEntry& e : entries)
      if (e.modified < limit) doomed.push_back(&e);
  } else {
    std::sort(entries.begin(), entries.end(),
              [](const os::FolderEntry& a, const os::FolderEntry& b) {
                return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
              });
    // With value 3 and five entries, indexes 3 and 4 are doomed; live ones are still spared below,
    // so more than three may remain.
    for (std::size_t i = static_cast<std::size_t>(value); i < entries.size(); ++i)
      doomed.push_back(&entries[i]);
  }

  Result result = kOk;
  for (const os::FolderEntry* e : doomed) {
    if (std::find(live.begin(), live.end(), e->id) != live.end()) continue;
    if (!dir.remove(*e)) result = PLWR_E_IO;
  }
  return result;
}

}  // namespace plwrt
