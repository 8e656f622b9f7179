// OxaPLWTraceFormatter2.h - the formatter that owns a trace instance.
#ifndef OXA_PLW_TRACE_FORMATTER2_H
#define OXA_PLW_TRACE_FORMATTER2_H

#include <string>
#include <string_view>

#include "OxaCoTraceFormatter.h"
#include "OxaPLWArgValue.h"
#include "OxaPLWExport.h"
#include "plwrtValues.h"
#include "plwrt.h"

// The level table of OxaPLWTraceFormatter2; the same layout and defaults as
// OxaPLWThreshold, but a type of its own: neither converts into the other.
class OXAPLW_API OxaPLWThreshold2 {
 public:
  OxaPLWThreshold2();
  OxaPLWThreshold2(int enterLevel, int exitLevel, int argLevel, int callLevel, int returnedLevel,
                   int markLevel, int timeLevel, int errorLevel, int warnLevel, int exceptionLevel);
  OxaPLWThreshold2(const OxaPLWThreshold2& other);
  OxaPLWThreshold2& operator=(const OxaPLWThreshold2& other);
  ~OxaPLWThreshold2();

  int enterLevel;
  int exitLevel;
  int argLevel;
  int callLevel;
  int returnedLevel;
  int markLevel;
  int timeLevel;
  int errorLevel;
  int warnLevel;
  int exceptionLevel;
};

class OxaPLWTraceFormatter2;

// Owns the level table and the runtime instance of one OxaPLWTraceFormatter2.
// Only the formatter creates and destroys it; destruction deletes the instance.
class OxaPLWTraceInstance {
 private:
  friend class OxaPLWTraceFormatter2;

  OxaPLWTraceInstance(unsigned int number1, unsigned int number2, const std::string& text1,
                      const std::string& text2);
  OxaPLWTraceInstance(unsigned int number1, unsigned int number2, const std::string& text1,
                      const std::string& text2, int logLevel, int fileThreshold, int shmThreshold);
  ~OxaPLWTraceInstance();
  OxaPLWTraceInstance(const OxaPLWTraceInstance&) = delete;
  OxaPLWTraceInstance& operator=(const OxaPLWTraceInstance&) = delete;

  OxaPLWThreshold2 levelTable;
  PlwrHandle handle;
};

// Writes trace records to a runtime trace instance of its own, created with the
// formatter and deleted with it. It shares nothing with other formatters: no
// count, no lock, no process-wide trace.
//
// Thread safety: record operations, the setting operations and flush may run
// on any number of threads at once, also on one formatter; the formatter must
// outlive every call on it. The class takes no lock.
//
// Record texts are those of OxaPLWTraceFormatter, except that warn is written
// with the label "warning".
class OXAPLW_API OxaPLWTraceFormatter2 : public OxaCoTraceFormatter {
 public:
  // Named level values for callers. Each is a constant expression here and
  // is defined once in the library, which exports it, so a program may also
  // take its address or bind it to a reference.
  static const int TL_ALL = PLWR_LEVEL_ALL;
  static const int TL_WARN = PLWR_LEVEL_WARN;
  static const int TL_ERROR = PLWR_LEVEL_ERROR;
  static const int TL_EXCEPTION = PLWR_LEVEL_EXCEPTION;
  static const int TL_NON = PLWR_LEVEL_NONE;
  static const int TT_NON = PLWR_FILE_NONE;
  static const int TT_UNDER_WARN = PLWR_FILE_UNDER_WARN;
  static const int TT_UNDER_ERROR = PLWR_FILE_UNDER_ERROR;
  static const int TT_UNDER_EXCEPTION = PLWR_FILE_UNDER_EXCEPTION;
  static const int TT_ALL = PLWR_FILE_ALL;
  static const int ST_ALL = PLWR_SHM_ALL;
  static const int ST_WARN = PLWR_SHM_WARN;
  static const int ST_ERROR = PLWR_SHM_ERROR;
  static const int ST_EXCEPTION = PLWR_SHM_EXCEPTION;
  static const int ST_NON = PLWR_SHM_NONE;

  // Every constructor creates the formatter's own runtime instance from
  // number1 (size limit of one trace file, KiB), number2 (size of the
  // instance's shared-memory ring, KiB), text1 (the trace name) and text2 (the
  // folder of the trace files). A failed creation is not detected: the
  // formatter uses the handle the runtime left.
  //
  // With number1, number2, text1 and text2 only: the level table holds the
  // defaults, and the instance keeps the runtime's initial settings.
  OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2, const std::string& text1,
                        const std::string& text2);
  // With logLevel, fileThreshold and shmThreshold: sets the instance's log
  // level, file threshold and shared-memory threshold, in that order, right
  // after creating it. The level table holds the defaults.
  OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2, const std::string& text1,
                        const std::string& text2, int logLevel, int fileThreshold,
                        int shmThreshold);
  // With levels: the level table is a copy of `levels`; the instance keeps
  // the runtime's initial settings.
  OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2, const std::string& text1,
                        const std::string& text2, const OxaPLWThreshold2& levels);
  // With the three settings and levels: both of the above.
  OxaPLWTraceFormatter2(unsigned int number1, unsigned int number2, const std::string& text1,
                        const std::string& text2, int logLevel, int fileThreshold, int shmThreshold,
                        const OxaPLWThreshold2& levels);
  OxaPLWTraceFormatter2(const OxaPLWTraceFormatter2&) = delete;
  OxaPLWTraceFormatter2& operator=(const OxaPLWTraceFormatter2&) = delete;
  ~OxaPLWTraceFormatter2();

  void enter(const char* name) override;
  void enter(const char* scope, const char* name) override;
  void exit(const char* name) override;
  void exit(const char* scope, const char* name) override;
  void arg(const char* name, const void* data, unsigned int size) override;
  void arg(const char* name, const std::string& value) override;
  void arg(const char* name, long value) override;
  void call(const char* name) override;
  void call(const char* scope, const char* name) override;
  void returned(const char* name) override;
  void returned(const char* scope, const char* name) override;
  void mark(const char* text) override;
  void time(const char* text) override;
  void error(const char* text) override;
  // Written with the label "warning" and the level warnLevel.
  void warn(const char* text) override;
  void exception(exceptionGroup group, const char* text) override;
  void flush() override;

  // Exact values (OxaPLWArgValue.h), with the texts of OxaPLWTraceFormatter's
  // members of the same names: the template is chosen only for the types
  // whose values the three arg operations above do not print exactly.
  template <class T, oxaplw::EnableArgValue<T> = 0>
  void arg(const char* name, T value) {
    oxaplw::argValue(*this, name, value);
  }

  void argInteger(const char* name, long long value);
  void argUnsigned(const char* name, unsigned long long value);
  void argFloat(const char* name, float value);
  void argDouble(const char* name, double value);
  void argLongDouble(const char* name, long double value);
  void argPointer(const char* name, const void* value);
  void argText(const char* name, const char* value);
  void argText(const char* name, std::string_view value);

  // Settings of this formatter's instance; each returns the runtime's result.
  int setLogLevel(int logLevel);
  int setFileThreshold(int fileThreshold);
  int setShmThreshold(int shmThreshold);

  // Clearing the runtime's log files. clearText names the trace whose files
  // are cleared, optionally preceded by their folder; the runtime's result is
  // dropped. Both work on files, not on this formatter's instance.

  // By age: deletes the trace's files last modified more than clearValue days
  // ago (runtime clear mode 1).
  static void cs_clearLogfilesTime(long clearValue, const std::string& clearText);
  // By number: keeps the clearValue newest files of the trace and deletes the
  // rest (runtime clear mode 2).
  static void cs_clearLogfilesNum(int clearValue, const std::string& clearText);
  // Calls PLWR_GetLastError(errorCode) and returns its result; the code stays
  // in the caller's variable.
  static int cs_getLastError(int* errorCode);

 private:
  OxaPLWTraceInstance traceInstance;
};

#endif  // OXA_PLW_TRACE_FORMATTER2_H
