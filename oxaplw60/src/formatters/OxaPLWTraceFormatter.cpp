// OxaPLWTraceFormatter.cpp - the formatter of the process-wide trace, with the
// process-wide lock and the count of live formatters.
#include "OxaPLWTraceFormatter.h"

#include "FormatterSupport.h"
#include "OxaMtLockable.h"
#include "ProcessState.h"
#include "RecordText.h"

// The lock is constructed first; the flag is set afterwards by a dynamic
// initializer of its own, so it reads 1 only once the lock exists. Nothing
// resets the flag, not even at unload.
OxaMtLockable g_formatterLock;
// Constant-initialized to 0, so code that runs before this file's dynamic initializers reads 0 and
// skips the lock.
int g_formatterLockReady = 0;
// Number of live process-wide formatters. Changed only by the count steps
// below, under g_formatterLock once g_formatterLockReady is set.
int g_formatterInitCount = 0;

namespace {

// Dynamic initializers within one source file run in order of definition, so the marker object
// must stay below g_formatterLock. Moved above it, the flag would announce a lock that is not yet
// constructed.
struct LockReadyMarker {
  LockReadyMarker() noexcept { g_formatterLockReady = 1; }
};
const LockReadyMarker s_lockReadyMarker;

using Operations = oxaplw::RecordOperations<OxaPLWThreshold, oxaplw::ProcessTrace, oxaplw::kError>;

// Holds the texts by reference, so it must not outlive the constructor call that fills it.
struct InitArguments {
  unsigned int number1;
  unsigned int number2;
  const std::string& text1;
  const std::string& text2;
};

struct Settings {
  int logLevel;
  int fileThreshold;
  int shmThreshold;
};

// The count rises first, and only the step from 0 to 1 initializes the runtime. With a second
// formatter the count becomes 2, and its numbers and texts are not used.
void attachProcessTrace(const InitArguments& init) {
  ++g_formatterInitCount;
  if (g_formatterInitCount == 1) {
    // The record takes number2 before number1, the reverse of the constructors' parameter order.
    const PlwrInitRecord record = {init.number2, init.number1, init.text1.c_str()};
    PLWR_Initialize(&record, init.text2.c_str());
  }
}

// The settings follow the attach, so the runtime has been initialized when they are made. They go
// to the one process trace, so a formatter that joins later changes them for those already live.
void attachProcessTraceWithSettings(const InitArguments& init, const Settings& settings) {
  attachProcessTrace(init);
  PLWR_SetLogLevel(settings.logLevel);
  PLWR_SetFileThreshold(settings.fileThreshold);
  PLWR_SetShmThreshold(settings.shmThreshold);
}

// Counterpart of attachProcessTrace: going from 2 to 1 leaves the runtime running, going from 1 to
// 0 finalizes it. A formatter constructed after that brings the count to 1 and initializes it
// again.
void detachProcessTrace() {
  --g_formatterInitCount;
  if (g_formatterInitCount == 0) PLWR_Finalize();
}

// Runs one count step under the lock discipline: under g_formatterLock once it
// exists, without it during the library's own static initialization.
template <class Step>
void underFormatterLock(Step step) {
  if (g_formatterLockReady != 0) {
    // The locker needs its name: an unnamed temporary would be destroyed before step() ran.
    OxaMtLocker locker(&g_formatterLock);
    step();
  } else {
    step();
  }
}

}  // namespace

// Count and initialization form one step under the lock, so another thread cannot find the count
// at 1 and go on before PLWR_Initialize has returned.
OxaPLWTraceFormatter::OxaPLWTraceFormatter(unsigned int number1, unsigned int number2,
                                           const std::string& text1, const std::string& text2) {
  const InitArguments init{number1, number2, text1, text2};
  underFormatterLock([&] { attachProcessTrace(init); });
}

OxaPLWTraceFormatter::OxaPLWTraceFormatter(unsigned int number1, unsigned int number2,
                                           const std::string& text1, const std::string& text2,
                                           int logLevel, int fileThreshold, int shmThreshold) {
  const InitArguments init{number1, number2, text1, text2};
  const Settings settings{logLevel, fileThreshold, shmThreshold};
  underFormatterLock([&] { attachProcessTraceWithSettings(init, settings); });
}

// The levels are copied into this object and decide the level of its own records; they do not
// touch the process-wide settings.
OxaPLWTraceFormatter::OxaPLWTraceFormatter(unsigned int number1, unsigned int number2,
                                           const std::string& text1, const std::string& text2,
                                           const OxaPLWThreshold& levels)
    : levelTable(levels) {
  const InitArguments init{number1, number2, text1, text2};
  underFormatterLock([&] { attachProcessTrace(init); });
}

OxaPLWTraceFormatter::OxaPLWTraceFormatter(unsigned int number1, unsigned int number2,
                                           const std::string& text1, const std::string& text2,
                                           int logLevel, int fileThreshold, int shmThreshold,
                                           const OxaPLWThreshold& levels)
    : levelTable(levels) {
  const InitArguments init{number1, number2, text1, text2};
  const Settings settings{logLevel, fileThreshold, shmThreshold};
  underFormatterLock([&] { attachProcessTraceWithSettings(init, settings); });
}

// Unlike the overload without the trailing int, this one leaves the settings of a running trace
// alone.
OxaPLWTraceFormatter::OxaPLWTraceFormatter(unsigned int number1, unsigned int number2,
                                           const std::string& text1, const std::string& text2,
                                           int logLevel, int fileThreshold, int shmThreshold,
                                           const OxaPLWThreshold& levels, int /*initMode*/)
    : levelTable(levels) {
  const InitArguments init{number1, number2, text1, text2};
  const Settings settings{logLevel, fileThreshold, shmThreshold};
  underFormatterLock([&] {
    // Only the formatter that initializes the runtime applies its settings;
    // every later one joins as it finds the trace.
    if (g_formatterInitCount == 0) {
      // The count is tested before the attach raises it: 0 here means that this formatter will be
      // the first. After the attach the first one would read 1.
      attachProcessTraceWithSettings(init, settings);
    } else {
      attachProcessTrace(init);
    }
  });
}

// The source is live and counted, so the copy only adds itself and does not initialize. Without
// the increment, destroying the copy would take the count from 1 to 0 and finalize the trace under
// the original.
OxaPLWTraceFormatter::OxaPLWTraceFormatter(const OxaPLWTraceFormatter& other)
    : OxaCoTraceFormatter(other), levelTable(other.levelTable) {
  underFormatterLock([] { ++g_formatterInitCount; });
}

// Both objects are already counted, so assignment leaves the count alone and copies the levels.
OxaPLWTraceFormatter& OxaPLWTraceFormatter::operator=(const OxaPLWTraceFormatter& other) {
  levelTable = other.levelTable;
  return *this;
}

OxaPLWTraceFormatter::~OxaPLWTraceFormatter() {
  underFormatterLock([] { detachProcessTrace(); });
}

// The record operations build a temporary from this object's levels and the stateless process
// sink, and take no formatter lock. A null scope drops the "::": enter("run") puts "enter run()",
// and enter("Job", "run") puts "enter Job::run()".
void OxaPLWTraceFormatter::enter(const char* name) {
  Operations{levelTable, {}}.enter(nullptr, name);
}
void OxaPLWTraceFormatter::enter(const char* scope, const char* name) {
  Operations{levelTable, {}}.enter(scope, name);
}
void OxaPLWTraceFormatter::exit(const char* name) {
  Operations{levelTable, {}}.exit(nullptr, name);
}
void OxaPLWTraceFormatter::exit(const char* scope, const char* name) {
  Operations{levelTable, {}}.exit(scope, name);
}
// The hex dump is built in a growing buffer, so std::bad_alloc can reach the caller here, unlike
// in the other arg forms.
void OxaPLWTraceFormatter::arg(const char* name, const void* data, unsigned int size) {
  Operations{levelTable, {}}.arg(name, data, size);
}
void OxaPLWTraceFormatter::arg(const char* name, const std::string& value) {
  Operations{levelTable, {}}.arg(name, value);
}
void OxaPLWTraceFormatter::arg(const char* name, long value) {
  Operations{levelTable, {}}.arg(name, value);
}
void OxaPLWTraceFormatter::argInteger(const char* name, long long value) {
  Operations{levelTable, {}}.argInteger(name, value);
}
void OxaPLWTraceFormatter::argUnsigned(const char* name, unsigned long long value) {
  Operations{levelTable, {}}.argUnsigned(name, value);
}
// The value stays a float so that its shortest text is found in its own type: 0.1f gives "0.1",
// but widened to double it would give "0.10000000149011612".
void OxaPLWTraceFormatter::argFloat(const char* name, float value) {
  Operations{levelTable, {}}.argFloat(name, value);
}
// The type of value selects the double form of the template, which tries the short decimal path
// first: 3.14159 scales to 3141590, loses its trailing zero and is written as "3.14159".
void OxaPLWTraceFormatter::argDouble(const char* name, double value) {
  Operations{levelTable, {}}.argFloat(name, value);
}
void OxaPLWTraceFormatter::argLongDouble(const char* name, long double value) {
  Operations{levelTable, {}}.argFloat(name, value);
}
void OxaPLWTraceFormatter::argPointer(const char* name, const void* value) {
  Operations{levelTable, {}}.argPointer(name, value);
}
void OxaPLWTraceFormatter::argText(const char* name, const char* value) {
  Operations{levelTable, {}}.argText(name, value);
}
void OxaPLWTraceFormatter::argText(const char* name, std::string_view value) {
  Operations{levelTable, {}}.argText(name, value);
}
void OxaPLWTraceFormatter::call(const char* name) {
  Operations{levelTable, {}}.call(nullptr, name);
}
void OxaPLWTraceFormatter::call(const char* scope, const char* name) {
  Operations{levelTable, {}}.call(scope, name);
}
// The label is "return", not the method's name: returned("run") puts "return run()".
void OxaPLWTraceFormatter::returned(const char* name) {
  Operations{levelTable, {}}.returned(nullptr, name);
}
void OxaPLWTraceFormatter::returned(const char* scope, const char* name) {
  Operations{levelTable, {}}.returned(scope, name);
}
void OxaPLWTraceFormatter::mark(const char* text) { Operations{levelTable, {}}.mark(text); }
void OxaPLWTraceFormatter::time(const char* text) { Operations{levelTable, {}}.time(text); }
void OxaPLWTraceFormatter::error(const char* text) { Operations{levelTable, {}}.error(text); }
// Operations is instantiated with kError here, so warn("x") puts "error x", but at warnLevel.
void OxaPLWTraceFormatter::warn(const char* text) { Operations{levelTable, {}}.warn(text); }
void OxaPLWTraceFormatter::exception(exceptionGroup group, const char* text) {
  Operations{levelTable, {}}.exception(static_cast<int>(group), text);
}

void OxaPLWTraceFormatter::flush() { PLWR_FileBufferFlush(); }

int OxaPLWTraceFormatter::cs_setLogLevel(int logLevel) { return PLWR_SetLogLevel(logLevel); }
int OxaPLWTraceFormatter::cs_setFileThreshold(int fileThreshold) {
  return PLWR_SetFileThreshold(fileThreshold);
}
int OxaPLWTraceFormatter::cs_setShmThreshold(int shmThreshold) {
  return PLWR_SetShmThreshold(shmThreshold);
}

void OxaPLWTraceFormatter::cs_clearLogfilesTime(long clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_BY_AGE, clearValue);
}
// The argument's type picks the mode: cs_clearLogfiles(7L, text) clears by age, while
// cs_clearLogfiles(7, text) calls the int overload and keeps the newest.
void OxaPLWTraceFormatter::cs_clearLogfiles(long clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_BY_AGE, clearValue);
}
void OxaPLWTraceFormatter::cs_clearLogfilesNum(int clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_KEEP_NEWEST, clearValue);
}
void OxaPLWTraceFormatter::cs_clearLogfiles(int clearValue, const std::string& clearText) {
  oxaplw::clearLogfiles(clearText, PLWR_CLEAR_KEEP_NEWEST, clearValue);
}

int OxaPLWTraceFormatter::cs_getLastError() {
  int code = 0;
  // The code counts only when the runtime call returns non-zero; otherwise the result is 0,
  // whatever was written to code.
  if (PLWR_GetLastError(&code) != 0) return code;
  return 0;
}
