// RecordingRuntime.cpp - the recording runtime.
#include "RecordingRuntime.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace rec {
namespace {

// What the fake runtime has seen and what it is told to answer. The mutex guards all of it; the
// hooks and the g_ atomics below live outside it.
struct State {
  std::mutex mutex;
  std::vector<Call> log;
  int results[kFnCount];
  PlwrHandle nextHandle = 100;
  int lastErrorCode = 0;
  // When false, puts are only counted: the whole call is left out of the log, not just its text.
  bool keepPutTexts = true;
  std::size_t puts = 0;
  std::chrono::microseconds delay{0};
  Violations violations;
  State() { resetScript(); }
  // Restores the default answers, 1 from each function and handles from 100 up, but leaves the log
  // to reset().
  void resetScript() {
    for (int& r : results) r = 1;
    nextHandle = 100;
    lastErrorCode = 0;
    keepPutTexts = true;
    puts = 0;
    delay = std::chrono::microseconds(0);
    violations = Violations();
  }
};

State& state() {
  // Built on first use, so a PLWR_ call made during static initialization finds it ready.
  static State s;
  return s;
}

// How many Initialize and Finalize calls are running now; more than one at a time is a violation.
std::atomic<int> g_inLifecycle{0};
void (*g_onEnter)() = nullptr;
void (*g_onLeave)() = nullptr;

// Brackets one PLWR_ call with the test's hooks.
struct HookScope {
  HookScope() {
    if (g_onEnter) g_onEnter();
  }
  ~HookScope() {
    if (g_onLeave) g_onLeave();
  }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
};
// Whether the process trace is up; the instance functions do not use it.
std::atomic<bool> g_live{false};

void setText(Call& call, const char* text) {
  // The pointer is kept for comparing identity only, as the caller's buffer may be gone later; the
  // copy below holds the characters. A separate flag tells null from an empty text.
  call.textPointer = text;
  call.textNull = (text == nullptr);
  if (text) call.text = text;
}

int record(Call call) {
  State& s = state();
  // Looking up the answer and appending to the log share one lock, so the log's order is the order
  // in which calls reached this point, not the order in which they entered.
  std::lock_guard<std::mutex> lock(s.mutex);
  const int result = s.results[static_cast<int>(call.fn)];
  const bool isPut = call.fn == Fn::PutWithId || call.fn == Fn::PutInstanceWithId;
  if (isPut) {
    ++s.puts;
    if (!s.keepPutTexts) return result;
  }
  s.log.push_back(std::move(call));
  return result;
}

void lifecycleDelay() {
  std::chrono::microseconds delay;
  {
    // Copied under the lock but slept on outside it. Sleeping with the mutex held would block
    // calls from other threads, the very overlap the delay gives room for.
    std::lock_guard<std::mutex> lock(state().mutex);
    delay = state().delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

void noteViolation(int Violations::*which) {
  std::lock_guard<std::mutex> lock(state().mutex);
  ++(state().violations.*which);
}

}  // namespace

const char* name(Fn fn) {
  // Indexed by the enumerator's value, so the order must follow Fn exactly.
  static const char* const names[kFnCount] = {
      "Initialize",
      "Finalize",
      "FileBufferFlush",
      "PutWithId",
      "SetLogLevel",
      "SetFileThreshold",
      "SetShmThreshold",
      "LogFileClear",
      "GetLastError",
      "CreateInstance",
      "DeleteInstance",
      "InstanceFileBufferFlush",
      "PutInstanceWithId",
      "SetInstanceLogLevel",
      "SetInstanceFileThreshold",
      "SetInstanceShmThreshold",
  };
  return names[static_cast<int>(fn)];
}

std::string Call::describe() const {
  std::ostringstream out;
  out << name(fn) << "(handle=" << handle << " level=" << level << " value=" << value
      << " text=" << (textNull ? "<null>" : "\"" + text + "\"") << ")";
  return out.str();
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
  s.resetScript();
  // Call this with no PLWR_ call running: zeroing the count during an Initialize would let that
  // call's decrement take it to -1, and the next lifecycle call would be noted as overlapping. The
  // hooks stay installed.
  g_inLifecycle = 0;
  rec::g_live = false;
}

std::vector<Call> calls() {
  // Returns a copy, so a test can walk it while other threads go on recording.
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().log;
}

std::vector<Call> calls(Fn fn) {
  std::vector<Call> out;
  for (Call& c : calls())
    if (c.fn == fn) out.push_back(c);
  return out;
}

std::size_t count(Fn fn) {
  // Counts from the log like the other branch, without building a filtered list. Puts made while
  // setKeepPutTexts(false) is in force are therefore absent; putCount() includes them.
  if (fn == Fn::PutWithId || fn == Fn::PutInstanceWithId) {
    std::size_t n = 0;
    for (const Call& c : calls())
      if (c.fn == fn) ++n;
    return n;
  }
  return calls(fn).size();
}

std::vector<Call> callsSince(std::size_t mark) {
  std::vector<Call> all = calls();
  // The mark is an earlier callCount(): with mark 3 and five calls logged, the last two come back.
  // A mark at or beyond the end, as after a reset(), gives an empty list.
  if (mark >= all.size()) return {};
  return std::vector<Call>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

std::size_t callCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().log.size();
}

void setResult(Fn fn, int result) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Changes only the returned number: a CreateInstance scripted to return 0 still hands out a
  // handle.
  state().results[static_cast<int>(fn)] = result;
}

void setNextHandle(PlwrHandle handle) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().nextHandle = handle;
}

void setLastErrorCode(int code) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().lastErrorCode = code;
}

void setKeepPutTexts(bool keep) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().keepPutTexts = keep;
}

std::size_t putCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().puts;
}

void setLifecycleDelay(std::chrono::microseconds delay) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().delay = delay;
}

Violations violations() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().violations;
}

bool processTraceLive() { return g_live.load(); }

void setCallHooks(void (*onEnter)(), void (*onLeave)()) {
  // Plain pointers, so set them while no PLWR_ call is running; a change in the middle of a call
  // would also run one hook without its partner.
  g_onEnter = onEnter;
  g_onLeave = onLeave;
}

}  // namespace rec

using rec::Call;
using rec::Fn;

extern "C" {

int PLWR_Initialize(const PlwrInitRecord* record, const char* text2) {
  const rec::HookScope hooks;
  // fetch_add returns the count before this call: the first thread in sees 0, a second one
  // arriving meanwhile sees 1 and is noted.
  if (rec::g_inLifecycle.fetch_add(1) != 0)
    rec::noteViolation(&rec::Violations::overlappingLifecycle);
  if (rec::g_live.load()) rec::noteViolation(&rec::Violations::doubleInitialize);
  Call call(Fn::Initialize);
  if (record) {
    call.number1 = record->number1;
    call.number2 = record->number2;
    if (record->text1) call.text1 = record->text1;
  }
  call.pointer = record;
  rec::setText(call, text2);
  // Logged before the delay, whereas Finalize logs after its own, so puts made during either delay
  // appear between the two in the log.
  const int result = rec::record(std::move(call));
  rec::lifecycleDelay();
  // Set before the count drops, so a lifecycle call that finds the count at 0 also sees the new
  // state.
  rec::g_live = true;
  rec::g_inLifecycle.fetch_sub(1);
  return result;
}

int PLWR_Finalize(void) {
  const rec::HookScope hooks;
  if (rec::g_inLifecycle.fetch_add(1) != 0)
    rec::noteViolation(&rec::Violations::overlappingLifecycle);
  if (!rec::g_live.load()) rec::noteViolation(&rec::Violations::finalizeWhenIdle);
  rec::lifecycleDelay();
  rec::g_live = false;
  const int result = rec::record(Call(Fn::Finalize));
  rec::g_inLifecycle.fetch_sub(1);
  return result;
}

int PLWR_FileBufferFlush(void) {
  const rec::HookScope hooks;
  return rec::record(Call(Fn::FileBufferFlush));
}

int PLWR_PutWithId(int level, unsigned int id, const char* text) {
  const rec::HookScope hooks;
  // A put is legal only between a finished Initialize and the start of Finalize; one made during
  // either call is noted as well.
  if (!rec::g_live.load() || rec::g_inLifecycle.load() != 0)
    rec::noteViolation(&rec::Violations::putOutsideTrace);
  Call call(Fn::PutWithId);
  call.level = level;
  call.id = id;
  rec::setText(call, text);
  return rec::record(std::move(call));
}

#define REC_SETTING(Function, FnName)    \
  int Function(int value) {              \
    const rec::HookScope hooks;          \
    Call call(Fn::FnName);               \
    call.value = value;                  \
    return rec::record(std::move(call)); \
  }
REC_SETTING(PLWR_SetLogLevel, SetLogLevel)
REC_SETTING(PLWR_SetFileThreshold, SetFileThreshold)
REC_SETTING(PLWR_SetShmThreshold, SetShmThreshold)
#undef REC_SETTING

int PLWR_LogFileClear(const char* text, int mode, long value) {
  const rec::HookScope hooks;
  Call call(Fn::LogFileClear);
  rec::setText(call, text);
  // The names shift here: the mode is stored in value, and the value argument in clearValue.
  call.value = mode;
  call.clearValue = value;
  return rec::record(std::move(call));
}

int PLWR_GetLastError(int* errorCode) {
  const rec::HookScope hooks;
  Call call(Fn::GetLastError);
  call.pointer = errorCode;
  int code;
  {
    // The scope ends before record(), which locks the same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> lock(rec::state().mutex);
    code = rec::state().lastErrorCode;
  }
  if (errorCode) *errorCode = code;
  return rec::record(std::move(call));
}

int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord* record, const char* text2) {
  const rec::HookScope hooks;
  Call call(Fn::CreateInstance);
  call.pointer = handle;
  if (record) {
    call.number1 = record->number1;
    call.number2 = record->number2;
    if (record->text1) call.text1 = record->text1;
  }
  rec::setText(call, text2);
  {
    std::lock_guard<std::mutex> lock(rec::state().mutex);
    // Takes the number and advances in one locked step, so concurrent creations get distinct
    // handles: 100, then 101.
    call.handle = rec::state().nextHandle++;
  }
  if (handle) *handle = call.handle;
  return rec::record(std::move(call));
}

// The handle is recorded as given and not checked against those handed out, so a test must look
// for wrong or repeated handles in the log.
#define REC_HANDLE_CALL(Function, FnName) \
  int Function(PlwrHandle handle) {       \
    const rec::HookScope hooks;           \
    Call call(Fn::FnName);                \
    call.handle = handle;                 \
    return rec::record(std::move(call));  \
  }
REC_HANDLE_CALL(PLWR_DeleteInstance, DeleteInstance)
REC_HANDLE_CALL(PLWR_InstanceFileBufferFlush, InstanceFileBufferFlush)
#undef REC_HANDLE_CALL

int PLWR_PutInstanceWithId(PlwrHandle handle, int level, unsigned int id, const char* text) {
  // No check against g_live, since an instance's trace does not depend on the process trace here.
  const rec::HookScope hooks;
  Call call(Fn::PutInstanceWithId);
  call.handle = handle;
  call.level = level;
  call.id = id;
  rec::setText(call, text);
  return rec::record(std::move(call));
}

#define REC_INSTANCE_SETTING(Function, FnName) \
  int Function(PlwrHandle handle, int value) { \
    const rec::HookScope hooks;                \
    Call call(Fn::FnName);                     \
    call.handle = handle;                      \
    call.value = value;                        \
    return rec::record(std::move(call));       \
  }
REC_INSTANCE_SETTING(PLWR_SetInstanceLogLevel, SetInstanceLogLevel)
REC_INSTANCE_SETTING(PLWR_SetInstanceFileThreshold, SetInstanceFileThreshold)
REC_INSTANCE_SETTING(PLWR_SetInstanceShmThreshold, SetInstanceShmThreshold)
#undef REC_INSTANCE_SETTING

}  // extern "C"
