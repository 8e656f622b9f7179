// NullRuntime.cpp - the benchmarks' trace runtime: puts keep the pointer only.
#include "NullRuntime.h"

#include "plwrt.h"

namespace {

// Stubs the PLWR_ calls so that a put costs one thread-local store. Both puts write this slot and
// lastText reads it on the same thread; the text is not copied, so the pointer is good only while
// the caller's buffer lives.
thread_local const char* t_lastText = nullptr;

}  // namespace

namespace nullrt {

const char* lastText() noexcept { return t_lastText; }

}  // namespace nullrt

extern "C" {

int PLWR_Initialize(const PlwrInitRecord*, const char*) { return 1; }
int PLWR_Finalize(void) { return 1; }
int PLWR_FileBufferFlush(void) { return 1; }
int PLWR_PutWithId(int, unsigned int, const char* text) {
  t_lastText = text;
  return 1;
}
int PLWR_SetLogLevel(int) { return 1; }
int PLWR_SetFileThreshold(int) { return 1; }
int PLWR_SetShmThreshold(int) { return 1; }
int PLWR_LogFileClear(const char*, int, long) { return 1; }
// Unlike the other calls this returns 0, with code 0 stored when the pointer is not null.
int PLWR_GetLastError(int* errorCode) {
  if (errorCode) *errorCode = 0;
  return 0;
}
// Each instance gets the same handle, which the other instance calls ignore.
int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord*, const char*) {
  if (handle) *handle = 1;
  return 1;
}
int PLWR_DeleteInstance(PlwrHandle) { return 1; }
int PLWR_InstanceFileBufferFlush(PlwrHandle) { return 1; }
// Shares the slot with PLWR_PutWithId, so the later put wins whatever its handle.
int PLWR_PutInstanceWithId(PlwrHandle, int, unsigned int, const char* text) {
  t_lastText = text;
  return 1;
}
int PLWR_SetInstanceLogLevel(PlwrHandle, int) { return 1; }
int PLWR_SetInstanceFileThreshold(PlwrHandle, int) { return 1; }
int PLWR_SetInstanceShmThreshold(PlwrHandle, int) { return 1; }

}  // extern "C"
