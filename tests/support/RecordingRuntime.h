// RecordingRuntime.h - a trace runtime for tests that records every call.
//
// It implements the sixteen PLWR_ functions. Each call is appended to a log,
// in order, with copies of its texts and the pointers as given. Results are
// scripted per function; PLWR_CreateInstance writes a scripted handle.
// Everything is thread-safe. Tests call reset() before they start.
#ifndef OXAPLW_TESTS_RECORDING_RUNTIME_H
#define OXAPLW_TESTS_RECORDING_RUNTIME_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plwrt.h"

namespace rec {

enum class Fn {
  Initialize,
  Finalize,
  FileBufferFlush,
  PutWithId,
  SetLogLevel,
  SetFileThreshold,
  SetShmThreshold,
  LogFileClear,
  GetLastError,
  CreateInstance,
  DeleteInstance,
  InstanceFileBufferFlush,
  PutInstanceWithId,
  SetInstanceLogLevel,
  SetInstanceFileThreshold,
  SetInstanceShmThreshold,
};
constexpr int kFnCount = 16;

const char* name(Fn fn);

struct Call {
  explicit Call(Fn f) : fn(f) {}
  Fn fn;
  // Record and text arguments, copied.
  uint32_t number1 = 0;
  uint32_t number2 = 0;
  std::string text1;  // PlwrInitRecord::text1
  std::string text;   // text2, the put text or the clear text
  bool textNull = false;
  const char* textPointer = nullptr;  // the pointer as given
  // Scalars.
  int level = 0;
  unsigned int id = 0;
  int value = 0;  // a setting's value, or the clear mode
  long clearValue = 0;
  PlwrHandle handle = 0;
  const void* pointer = nullptr;  // handle or error-code pointer as given

  std::string describe() const;
};

// Forgets all calls and restores the default script.
void reset();
// All calls so far, in order.
std::vector<Call> calls();
// Only the calls of one function.
std::vector<Call> calls(Fn fn);
std::size_t count(Fn fn);
// The calls made since `mark` (an earlier calls().size()).
std::vector<Call> callsSince(std::size_t mark);
std::size_t callCount();

// The result every later call of `fn` returns (default 1).
void setResult(Fn fn, int result);
// The handle the next PLWR_CreateInstance writes; later ones count up.
void setNextHandle(PlwrHandle handle);
// The code PLWR_GetLastError writes.
void setLastErrorCode(int code);
// Stops recording PutWithId/PutInstanceWithId texts (still counted), for
// high-volume tests.
void setKeepPutTexts(bool keep);
std::size_t putCount();

// Makes Initialize and Finalize take `delay` and checks, while they run, that
// they strictly alternate and that no put arrives outside an initialized
// process-wide trace.
void setLifecycleDelay(std::chrono::microseconds delay);
struct Violations {
  int overlappingLifecycle = 0;  // Initialize/Finalize overlapped
  int doubleInitialize = 0;      // Initialize while initialized
  int finalizeWhenIdle = 0;      // Finalize while not initialized
  int putOutsideTrace = 0;       // PutWithId while not initialized
};
Violations violations();
bool processTraceLive();

// Called on entry to and on exit from every PLWR_ function, on the calling
// thread, so that an allocation tracker in a test can leave the recording's
// own allocations out. Null hooks (the default) do nothing. Not reset by
// reset(); set them before any thread starts.
void setCallHooks(void (*onEnter)(), void (*onLeave)());

}  // namespace rec

#endif  // OXAPLW_TESTS_RECORDING_RUNTIME_H
