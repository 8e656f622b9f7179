// plwrt.cpp - provisional trace runtime: appends each record to a file.
#include "plwrt.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

// Appends trace records as text lines to files, one for the process-wide trace and one for each
// instance found by handle. Functions that touch a trace hold g_mutex and pass records through
// put, while fail notes why a call returned 0. Closing is explicit: Trace has no destructor, and
// its copies share one FILE pointer.
struct Trace {
  std::FILE* file = nullptr;
  int logLevel = 1000;
};

std::mutex g_mutex;
Trace g_process;
bool g_processLive = false;
std::map<PlwrHandle, Trace> g_instances;
PlwrHandle g_nextHandle = 1;
// Kept per thread, so one thread's failure is not reported to another; a later success leaves the
// old code in place.
thread_local int t_lastError = 0;

// Folder "logs" and text1 "app" give "logs/app.trace"; an empty folder gives the relative path
// "app.trace". Append mode keeps lines already in the file.
bool open(Trace& trace, const PlwrInitRecord* record, const char* folder) {
  if (!record || !record->text1 || !folder) return false;
  std::string path = folder;
  if (!path.empty()) path += '/';
  path += record->text1;
  path += ".trace";
  trace.file = std::fopen(path.c_str(), "a");
  return trace.file != nullptr;
}

int fail(int code) {
  t_lastError = code;
  return 0;
}

int put(Trace& trace, int level, const char* text) {
  if (!text) return fail(1);
  // A filtered record counts as success: with logLevel 20, level 20 is written, while level 30
  // returns 1 unwritten.
  if (level > trace.logLevel || !trace.file) return 1;
  std::fprintf(trace.file, "%d %s\n", level, text);
  return 1;
}

}  // namespace

extern "C" {

int PLWR_Initialize(const PlwrInitRecord* record, const char* text2) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_processLive) return fail(2);
  // A fresh Trace puts the log level back to 1000, so a level set before this call does not last.
  g_process = Trace();
  if (!open(g_process, record, text2)) return fail(3);
  g_processLive = true;
  return 1;
}

int PLWR_Finalize(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_processLive) return fail(2);
  if (g_process.file) std::fclose(g_process.file);
  g_process = Trace();
  g_processLive = false;
  return 1;
}

int PLWR_FileBufferFlush(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_processLive) return fail(2);
  // The file is not null here, because g_processLive is set only after open succeeded; fflush on
  // null would flush every output stream.
  std::fflush(g_process.file);
  return 1;
}

int PLWR_PutWithId(int level, unsigned int, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_processLive) return fail(2);
  return put(g_process, level, text);
}

int PLWR_SetLogLevel(int logLevel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_process.logLevel = logLevel;
  return 1;
}

int PLWR_SetFileThreshold(int) { return 1; }
int PLWR_SetShmThreshold(int) { return 1; }
int PLWR_LogFileClear(const char* text, int, long) { return text ? 1 : fail(1); }

int PLWR_GetLastError(int* errorCode) {
  if (!errorCode) return 0;
  *errorCode = t_lastError;
  return t_lastError != 0;
}

int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord* record, const char* text2) {
  if (!handle) return fail(1);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Built locally and stored only once its file is open, so each map entry has a file to flush and
  // close.
  Trace trace;
  if (!open(trace, record, text2)) {
    *handle = 0;
    return fail(3);
  }
  *handle = g_nextHandle++;
  g_instances[*handle] = trace;
  return 1;
}

int PLWR_DeleteInstance(PlwrHandle handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_instances.find(handle);
  if (it == g_instances.end()) return fail(4);
  // Must come before the erase, which drops the last pointer to the file.
  std::fclose(it->second.file);
  g_instances.erase(it);
  return 1;
}

int PLWR_InstanceFileBufferFlush(PlwrHandle handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_instances.find(handle);
  if (it == g_instances.end()) return fail(4);
  std::fflush(it->second.file);
  return 1;
}

int PLWR_PutInstanceWithId(PlwrHandle handle, int level, unsigned int, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_instances.find(handle);
  if (it == g_instances.end()) return fail(4);
  return put(it->second, level, text);
}

int PLWR_SetInstanceLogLevel(PlwrHandle handle, int logLevel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_instances.find(handle);
  if (it == g_instances.end()) return fail(4);
  it->second.logLevel = logLevel;
  return 1;
}

int PLWR_SetInstanceFileThreshold(PlwrHandle handle, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instances.count(handle) ? 1 : fail(4);
}

int PLWR_SetInstanceShmThreshold(PlwrHandle handle, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instances.count(handle) ? 1 : fail(4);
}

}  // extern "C"
