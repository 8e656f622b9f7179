// OxaPLWTraceFormatter2.cpp - the formatter that owns a runtime instance.
#include "OxaPLWTraceFormatter2.h"

#include "FormatterSupport.h"
#include "RecordText.h"

namespace {

using Operations =
    oxaplw::RecordOperations<OxaPLWThreshold2, oxaplw::InstanceTrace, oxaplw::kWarning>;

}  // namespace

namespace {

// PLWR_CreateInstance with the constructor's arguments; its result. The
// runtime writes a handle in every case, and it is used as written.
int createInstance(PlwrHandle& handle, unsigned int number1, unsigned int number2,
                   const std::string& text1, const std::string& text2) {
  // The record borrows the characters of text1, which last through the call below. As for the
  // process-wide trace, number2 comes before number1.
  const PlwrInitRecord record = {number2, number1, text1.c_str()};
  return PLWR_CreateInstance(&handle, &record, text2.c_str());
}

}  // namespace

// The creation's result is dropped and nothing is thrown, so the object exists even when the
// creation failed; the reason is left to cs_getLastError.
OxaPLWTraceInstance::OxaPLWTraceInstance(unsigned int number1, unsigned int number2,
                                         const std::string& text1, const std::string& text2)
    : levelTable(), handle(0) {
  createInstance(handle, number1, number2, text1, text2);
}

OxaPLWTraceInstance::OxaPLWTraceInstance(unsigned int number1, unsigned int number2,
                                         const std::string& text1, const std::string& text2,
                                         int logLevel, int fileThreshold, int shmThreshold)
    : levelTable(), handle(0) {
  // After a failed creation the settings are skipped: on the handle that the
  // failure left, each would replace the creation's error code with its own,
  // and cs_getLastError could no longer tell why the trace is missing.
  if (!createInstance(handle, number1, number2, text1, text2)) return;
  // The settings need the handle, so they come after the creation, and they apply to this instance
  // alone.
  PLWR_SetInstanceLogLevel(handle, logLevel);
  PLWR_SetInstanceFileThreshold(handle, fileThreshold);
  PLWR_SetInstanceShmThreshold(handle, shmThreshold);
}

// Runs after a failed creation too, with the handle the runtime wrote then.
OxaPLWTraceInstance::~OxaPLWTraceInstance() { PLWR_DeleteInstance(handle); }

// No count and no lock are needed here: each formatter creates an instance of its own through its
// member.
OxaPLWTraceFormatter2::OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2,
                                             const std::string& text1, const std::string& text2)
    : traceInstance(number1, number2, text1, text2) {}

OxaPLWTraceFormatter2::OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2,
                                             const std::string& text1, const std::string& text2,
                                             int logLevel, int fileThreshold, int shmThreshold)
    : traceInstance(number1, number2, text1, text2, logLevel, fileThreshold, shmThreshold) {}

// The creation does not read levelTable, so the levels can replace the defaults afterwards; no
// record is put in between.
OxaPLWTraceFormatter2::OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2,
                                             const std::string& text1, const std::string& text2,
                                             const OxaPLWThreshold2& levels)
    : traceInstance(number1, number2, text1, text2) {
  traceInstance.levelTable = levels;
}

// The three ints go to the runtime instance, while the levels stay in this object and are passed
// along with each record.
OxaPLWTraceFormatter2::OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2,
                                             const std::string& text1, const std::string& text2,
                                             int logLevel, int fileThreshold, int shmThreshold,
                                             const OxaPLWThreshold2& levels)
    : traceInstance(number1, number2, text1, text2, logLevel, fileThreshold, shmThreshold) {
  traceInstance.levelTable = levels;
}

// The member's destructor deletes the runtime instance.
OxaPLWTraceFormatter2::~OxaPLWTraceFormatter2() = default;

// Builds a temporary for one call, with a reference to the current levels and a copy of the
// handle, so a changed level table takes effect with the next record.
#define OXAPLW_OPS                                     \
  Operations {                                         \
    traceInstance.levelTable, { traceInstance.handle } \
  }

void OxaPLWTraceFormatter2::enter(const char* name) { OXAPLW_OPS.enter(nullptr, name); }
void OxaPLWTraceFormatter2::enter(const char* scope, const char* name) {
  OXAPLW_OPS.enter(scope, name);
}
void OxaPLWTraceFormatter2::exit(const char* name) { OXAPLW_OPS.exit(nullptr, name); }
void OxaPLWTraceFormatter2::exit(const char* scope, const char* name) {
  OXAPLW_OPS.exit(scope, name);
}
// Sixteen bytes make a row: 17 bytes give two rows, the second with one byte. Null data with a
// non-zero size is not read and puts "(null)".
void OxaPLWTraceFormatter2::arg(const char* name, const void* data, unsigned int size) {
  OXAPLW_OPS.arg(name, data, size);
}
void OxaPLWTraceFormatter2::arg(const char* name, const std::string& value) {
  OXAPLW_OPS.arg(name, value);
}
void OxaPLWTraceFormatter2::arg(const char* name, long value) { OXAPLW_OPS.arg(name, value); }
void OxaPLWTraceFormatter2::argInteger(const char* name, long long value) {
  OXAPLW_OPS.argInteger(name, value);
}
// Kept apart from the signed form so that large values stay exact: 18446744073709551615 is written
// in full, where a long long would show -1.
void OxaPLWTraceFormatter2::argUnsigned(const char* name, unsigned long long value) {
  OXAPLW_OPS.argUnsigned(name, value);
}
void OxaPLWTraceFormatter2::argFloat(const char* name, float value) {
  OXAPLW_OPS.argFloat(name, value);
}
// The shorter form wins, and fixed notation wins a tie: 10000.0 is five characters either way and
// gives "10000", while 100000.0 gives "1e+05".
void OxaPLWTraceFormatter2::argDouble(const char* name, double value) {
  OXAPLW_OPS.argFloat(name, value);
}
void OxaPLWTraceFormatter2::argLongDouble(const char* name, long double value) {
  OXAPLW_OPS.argFloat(name, value);
}
void OxaPLWTraceFormatter2::argPointer(const char* name, const void* value) {
  OXAPLW_OPS.argPointer(name, value);
}
// A null value is written as (null) without quotes, and an empty one as a pair of quotes, so the
// two can be told apart.
void OxaPLWTraceFormatter2::argText(const char* name, const char* value) {
  OXAPLW_OPS.argText(name, value);
}
// The view needs no terminating NUL: the scan stops at its size, or at the first NUL inside it.
void OxaPLWTraceFormatter2::argText(const char* name, std::string_view value) {
  OXAPLW_OPS.argText(name, value);
}
void OxaPLWTraceFormatter2::call(const char* name) { OXAPLW_OPS.call(nullptr, name); }
void OxaPLWTraceFormatter2::call(const char* scope, const char* name) {
  OXAPLW_OPS.call(scope, name);
}
void OxaPLWTraceFormatter2::returned(const char* name) { OXAPLW_OPS.returned(nullptr, name); }
void OxaPLWTraceFormatter2::returned(const char* scope, const char* name) {
  OXAPLW_OPS.returned(scope, name);
}
void OxaPLWTraceFormatter2::mark(const char* text) { OXAPLW_OPS.mark(text); }
// The caller's pointer goes straight to the sink without label or copy; null becomes "(null)".
void OxaPLWTraceFormatter2::time(const char* text) { OXAPLW_OPS.time(text); }
void OxaPLWTraceFormatter2::error(const char* text) { OXAPLW_OPS.error(text); }
// With kWarning as the label kind, warn("x") puts "warning x", where the process-wide formatter
// writes "error x".
void OxaPLWTraceFormatter2::warn(const char* text) { OXAPLW_OPS.warn(text); }
// The group is checked where its label is looked up: a value outside 0..2 is written as "unknown".
// This record also uses the growing buffer, so std::bad_alloc can pass through.
void OxaPLWTraceFormatter2::exception(exceptionGroup group, const char* text) {
  OXAPLW_OPS.exception(static_cast<int>(group), text);
}

#undef OXAPLW_OPS

void OxaPLWTraceFormatter2::flush() { PLWR_InstanceFileBufferFlush(traceInstance.handle); }

int OxaPLWTraceFormatter2::setLogLevel(int logLevel) {
  return PLWR_SetInstanceLogLevel(traceInstance.handle, logLevel);
}
int OxaPLWTraceFormatter2::setFileThreshold(int fileThreshold) {
  return PLWR_SetInstanceFileThreshold(traceInstance.handle, fileThreshold);
}
int OxaPLWTraceFormatter2::setShmThreshold(int shmThreshold) {
  return PLWR_SetInstanceShmThreshold(traceInstance.handle, shmThreshold);
}

// The clear operations pass no handle: they make the same runtime call as the process-wide
// formatter's and do not depend on this instance.
void OxaPLWTraceFormatter2::cs_clearLogfilesTime(long clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_BY_AGE, clearValue);
}
void OxaPLWTraceFormatter2::cs_clearLogfilesNum(int clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_KEEP_NEWEST, clearValue);
}

// Hands back the runtime's result and leaves the code in *errorCode, so a caller can tell a failed
// query from a code of 0, which the process-wide formatter's single int cannot show.
int OxaPLWTraceFormatter2::cs_getLastError(int* errorCode) { return PLWR_GetLastError(errorCode); }
