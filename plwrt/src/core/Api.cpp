// Api.cpp - the C interface: argument checks, the thread's last error, and
// the guard that keeps every exception inside the runtime but the unwind of
// a cancelled thread.
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

#include "store/Clear.h"
#include "forward/Forward.h"
#include "output/LineFormat.h"
#include "format/Names.h"
#include "store/Retention.h"
#include "core/Registry.h"
#include "env/Reporter.h"
#include "plwrt.h"
#include "plwrtForward.h"
#include "plwrtRecorder.h"
#include "plwrtStats.h"

namespace {

using plwrt::Registry;
using plwrt::Result;
using plwrt::Trace;

thread_local int t_lastError PLWRT_TLS = PLWR_E_NONE;

// A success that still leaves a code (a trace made without its ring):
// kWarned + the code.
constexpr Result kWarned = 1000;

// How a call meets a deferred cancellation of its thread (pthread_cancel).
enum class Cancel {
  // A put: its writes hold it back themselves (FileOutput), and one that
  // came stays pending for the thread's next cancellation point. A put
  // never unwinds (the formatters call it from noexcept code).
  inPut,
  // Held back for the whole call, then left pending: the call leaves every
  // table and file whole, and unwinds no destructor that calls it.
  held,
  // Held back while the call works, then acted on at its end, with every
  // lock let go: a flush is a cancellation point, as a write is.
  actedOnAtEnd,
};

// Runs `body`, stores its code as the thread's last error and turns it into
// the C result (1 success, 0 failure). No exception passes but the forced
// unwind of a cancelled thread, which must go on to the thread's end
// (swallowing it aborts the process): a cancellation held back acts after
// the call's work, outside the catch, with the code stored; one that acted
// inside the call all the same (a cancellation point no hold covers) is
// thrown on.
template <typename Body>
int guarded(Body body, Cancel cancel = Cancel::held) {
  Result code;
  try {
    if (cancel == Cancel::inPut) {
      code = body();
    } else {
      const plwrt::os::CancelHold hold;
      code = body();
    }
  } catch (const std::bad_alloc&) {
    code = PLWR_E_NO_MEMORY;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    code = PLWR_E_IO;
  }
  int result = code == plwrt::kOk ? 1 : 0;
  if (code > kWarned) {
    code -= kWarned;
    result = 1;
  }
  t_lastError = code;
  if (cancel == Cancel::actedOnAtEnd) plwrt::os::cancellationPoint();
  return result;
}

// One line for a trace that is not made for its name: a program that does
// not check the result would otherwise lose every record without a word. The
// name is shown cut to 64 bytes, control characters as '?'.
void reportBadName(const char* name) {
  constexpr std::size_t kShown = 64;
  std::string shown;
  for (const char* p = name; *p && shown.size() < kShown; ++p)
    shown += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
  if (std::strlen(name) > kShown) shown += "...";
  plwrt::reportLine("\"" + shown +
                    "\" is not a valid trace name (1 to 64 characters of A-Z a-z 0-9 . _ -, not . "
                    "or ..): no trace is made and its records are dropped");
}

Result checkRecord(const PlwrInitRecord* record, const char* folder) {
  if (!record || !record->text1 || !folder) return PLWR_E_NULL_ARGUMENT;
  if (!plwrt::validTraceName(record->text1)) {
    reportBadName(record->text1);
    return PLWR_E_BAD_NAME;
  }
  return plwrt::kOk;
}

// A call on the process-wide trace; a closed or missing trace is "not
// initialized".
template <typename Call>
Result onProcess(Call call) {
  const Registry::Use trace = Registry::instance().useProcess();
  if (!trace) return PLWR_E_NOT_INITIALIZED;
  const Result code = call(*trace);
  return code == plwrt::kClosed ? PLWR_E_NOT_INITIALIZED : code;
}

// A call on an instance; a closed or missing one is an unknown handle.
template <typename Call>
Result onInstance(PlwrHandle handle, Call call) {
  const Registry::Use trace = Registry::instance().useInstance(handle);
  if (!trace) return PLWR_E_UNKNOWN_HANDLE;
  const Result code = call(*trace);
  return code == plwrt::kClosed ? PLWR_E_UNKNOWN_HANDLE : code;
}

}  // namespace

extern "C" {

int PLWR_Initialize(const PlwrInitRecord* record, const char* text2) {
  return guarded([&] {
    const Result checked = checkRecord(record, text2);
    if (checked != plwrt::kOk) return checked;
    Result warning = plwrt::kOk;
    const Result made = Registry::instance().initialize(record->text1, text2, record->number1,
                                                        record->number2, warning);
    // Retention at the start, once the table is free again.
    if (made == plwrt::kOk) plwrt::applyRetention(text2, record->text1);
    return made == plwrt::kOk && warning != plwrt::kOk ? kWarned + warning : made;
  });
}

int PLWR_Finalize(void) {
  return guarded([] { return Registry::instance().finalize(); });
}

int PLWR_FileBufferFlush(void) {
  return guarded([] { return onProcess([](Trace& t) { return t.flush(); }); },
                 Cancel::actedOnAtEnd);
}

int PLWR_PutWithId(int level, unsigned int, const char* text) {
  return guarded(
      [&] {
        if (!text) return PLWR_E_NULL_ARGUMENT;
        return onProcess([&](Trace& t) { return t.put(level, text); });
      },
      Cancel::inPut);
}

int PLWR_SetLogLevel(int logLevel) {
  return guarded([&] { return onProcess([&](Trace& t) { return t.setLogLevel(logLevel); }); });
}

int PLWR_SetFileThreshold(int fileThreshold) {
  return guarded(
      [&] { return onProcess([&](Trace& t) { return t.setFileThreshold(fileThreshold); }); });
}

int PLWR_SetShmThreshold(int shmThreshold) {
  return guarded(
      [&] { return onProcess([&](Trace& t) { return t.setShmThreshold(shmThreshold); }); });
}

int PLWR_LogFileClear(const char* text, int mode, long value) {
  return guarded([&] {
    // The live traces' files, taken before the clear reads the folder; each
    // trace takes its own lock to tell, so no trace's lock is held here.
    std::vector<plwrt::LiveTrace> live;
    for (const std::shared_ptr<plwrt::Trace>& trace : Registry::instance().all())
      live.push_back({trace->name(), trace->folder(), trace->liveFile()});
    return plwrt::clearLogFiles(text, mode, value, live);
  });
}

int PLWR_GetLastError(int* errorCode) {
  if (!errorCode) return 0;
  *errorCode = t_lastError;
  return t_lastError != PLWR_E_NONE ? 1 : 0;
}

int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord* record, const char* text2) {
  return guarded([&] {
    if (!handle) return PLWR_E_NULL_ARGUMENT;
    *handle = 0;
    const Result checked = checkRecord(record, text2);
    if (checked != plwrt::kOk) return checked;
    PlwrHandle made = 0;
    Result warning = plwrt::kOk;
    const Result created = Registry::instance().create(record->text1, text2, record->number1,
                                                       record->number2, made, warning);
    if (created == plwrt::kOk) {
      *handle = made;
      plwrt::applyRetention(text2, record->text1);  // at the start
    }
    return created == plwrt::kOk && warning != plwrt::kOk ? kWarned + warning : created;
  });
}

int PLWR_DeleteInstance(PlwrHandle handle) {
  return guarded([&] { return Registry::instance().remove(handle); });
}

int PLWR_InstanceFileBufferFlush(PlwrHandle handle) {
  return guarded([&] { return onInstance(handle, [](Trace& t) { return t.flush(); }); },
                 Cancel::actedOnAtEnd);
}

int PLWR_PutInstanceWithId(PlwrHandle handle, int level, unsigned int, const char* text) {
  return guarded(
      [&] {
        if (!text) return PLWR_E_NULL_ARGUMENT;
        return onInstance(handle, [&](Trace& t) { return t.put(level, text); });
      },
      Cancel::inPut);
}

int PLWR_SetInstanceLogLevel(PlwrHandle handle, int logLevel) {
  return guarded(
      [&] { return onInstance(handle, [&](Trace& t) { return t.setLogLevel(logLevel); }); });
}

int PLWR_SetInstanceFileThreshold(PlwrHandle handle, int fileThreshold) {
  return guarded([&] {
    return onInstance(handle, [&](Trace& t) { return t.setFileThreshold(fileThreshold); });
  });
}

int PLWR_SetInstanceShmThreshold(PlwrHandle handle, int shmThreshold) {
  return guarded([&] {
    return onInstance(handle, [&](Trace& t) { return t.setShmThreshold(shmThreshold); });
  });
}

// Counts (plwrtStats.h).
int PLWR_DumpRecorder(void) {
  return guarded([] { return onProcess([](Trace& t) { return t.dumpRecorder(); }); });
}

int PLWR_DumpInstanceRecorder(PlwrHandle handle) {
  return guarded([&] { return onInstance(handle, [](Trace& t) { return t.dumpRecorder(); }); });
}

int PLWR_GetStats(PlwrHandle handle, PlwrStats* stats) {
  return guarded([&] {
    if (!stats) return PLWR_E_NULL_ARGUMENT;
    constexpr std::size_t kLeast = offsetof(PlwrStats, written) + sizeof(stats->written);
    const std::size_t size = stats->size;
    if (size < kLeast) return PLWR_E_BAD_ARGUMENT;
    const auto fill = [&](Trace& t) {
      PlwrStats all;
      std::memset(&all, 0, sizeof all);
      all.size = static_cast<uint32_t>(sizeof all);
      const plwrt::FileCounts c = t.counts();
      all.written = c.written;
      all.droppedJournalFull = c.droppedJournalFull;
      all.droppedWriteFailing = c.droppedWriteFailing;
      all.droppedInHandler = c.droppedInHandler;
      all.cutOff = t.cutOff();
      all.droppedRingCut = t.droppedRingCut();
      // The fields the caller's struct has room for; its size stays its own.
      std::memcpy(reinterpret_cast<char*>(stats) + sizeof all.size,
                  reinterpret_cast<const char*>(&all) + sizeof all.size,
                  (size < sizeof all ? size : sizeof all) - sizeof all.size);
      return plwrt::kOk;
    };
    return handle == 0 ? onProcess(fill) : onInstance(handle, fill);
  });
}

// Forwarding (plwrtForward.h).
int PLWR_SetForward(const char* spec) {
  return guarded([&] { return plwrt::setForward(spec); });
}

}  // extern "C"
