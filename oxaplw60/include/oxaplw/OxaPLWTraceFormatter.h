// OxaPLWTraceFormatter.h - the formatter that writes to the process-wide trace.
#ifndef OXA_PLW_TRACE_FORMATTER_H
#define OXA_PLW_TRACE_FORMATTER_H

#include <string>
#include <string_view>

#include "OxaCoTraceFormatter.h"
#include "OxaPLWArgValue.h"
#include "OxaPLWExport.h"
#include "plwrtValues.h"

// The level table of OxaPLWTraceFormatter: one signed level per record kind.
// Any value is allowed in any field; nothing checks or orders them.
class OXAPLW_API OxaPLWThreshold {
 public:
  // enter, exit, arg, call, return and time at TL_ALL; msg and exception at
  // TL_EXCEPTION; error at TL_ERROR; warning at TL_WARN.
  OxaPLWThreshold();
  OxaPLWThreshold(int enterLevel, int exitLevel, int argLevel, int callLevel, int returnedLevel,
                  int markLevel, int timeLevel, int errorLevel, int warnLevel, int exceptionLevel);
  OxaPLWThreshold(const OxaPLWThreshold& other);
  OxaPLWThreshold& operator=(const OxaPLWThreshold& other);
  ~OxaPLWThreshold();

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

// Writes trace records to the single process-wide trace of the runtime.
//
// All formatters of this class share that trace: the first one constructed
// while none is alive initializes the runtime with its own numbers and texts,
// later ones join, and the last one destroyed finalizes it. The count of live
// formatters is kept under one process-wide lock, which is held only while a
// formatter is constructed, copied or destroyed.
//
// Thread safety: record operations, flush and the static controls take no lock
// and may run on any number of threads at once, also on one formatter.
// Assigning to a formatter while another thread traces through it is a race.
//
// Record operations never report failure. A null text is written as "(null)",
// except that a null scope or name of enter/exit/call/returned and a null name
// of the hex-dump arg are left out with their separator. The hex-dump arg and
// exception let std::bad_alloc through; every other record operation drops the
// record silently when it cannot get memory.
class OXAPLW_API OxaPLWTraceFormatter : public OxaCoTraceFormatter {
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
  static const int INIT_ALWAYS = 0;
  static const int INIT_ATONCE = 1;

  // Every constructor counts the formatter in and, when no other process-wide
  // formatter is alive, initializes the runtime with number1 (size limit of
  // one trace file, KiB), number2 (size of the shared-memory ring, KiB), text1
  // (the trace name) and text2 (the folder of the trace files). A formatter
  // constructed while another is alive joins that trace: its four values reach
  // the runtime nowhere. The runtime's results are dropped; a failed
  // initialization still counts the formatter.
  //
  // With number1, number2, text1 and text2 only: the level table holds the
  // defaults, and the runtime's settings stay as they are.
  OxaPLWTraceFormatter(unsigned int number1, unsigned int number2, const std::string& text1,
                       const std::string& text2);
  // With logLevel, fileThreshold and shmThreshold: after joining or
  // initializing, sets the runtime's process-wide log level, file threshold and
  // shared-memory threshold, in that order, on every construction. The level
  // table holds the defaults.
  OxaPLWTraceFormatter(unsigned int number1, unsigned int number2, const std::string& text1,
                       const std::string& text2, int logLevel, int fileThreshold, int shmThreshold);
  // With levels: the level table is a copy of `levels`; the runtime's
  // settings stay as they are.
  OxaPLWTraceFormatter(unsigned int number1, unsigned int number2, const std::string& text1,
                       const std::string& text2, const OxaPLWThreshold& levels);
  // With the three settings and levels: both of the above; the settings are
  // applied on every construction.
  OxaPLWTraceFormatter(unsigned int number1, unsigned int number2, const std::string& text1,
                       const std::string& text2, int logLevel, int fileThreshold, int shmThreshold,
                       const OxaPLWThreshold& levels);
  // With the three settings, levels and initMode: the level table is a copy of
  // `levels`, and the three settings are applied only by the formatter that
  // initializes the runtime; one that joins a live trace leaves the settings
  // as they are. initMode is ignored: INIT_ALWAYS, INIT_ATONCE and any other
  // value behave alike.
  OxaPLWTraceFormatter(unsigned int number1, unsigned int number2, const std::string& text1,
                       const std::string& text2, int logLevel, int fileThreshold, int shmThreshold,
                       const OxaPLWThreshold& levels, int initMode);
  // A copy counts as a formatter of its own; it calls nothing in the runtime.
  OxaPLWTraceFormatter(const OxaPLWTraceFormatter& other);
  // Copies the level table only.
  OxaPLWTraceFormatter& operator=(const OxaPLWTraceFormatter& other);
  ~OxaPLWTraceFormatter();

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
  // Written with the label "error" and the level warnLevel.
  void warn(const char* text) override;
  void exception(exceptionGroup group, const char* text) override;
  void flush() override;

  // Exact values (OxaPLWArgValue.h): arg(name, value) with a floating-point
  // value, an integer that long cannot hold, an object pointer, a C string or
  // a std::string_view. It is chosen only for those types, so every call that
  // picks one of the three arg operations above picks it still. Through
  // OxaCoTraceFormatter only those three exist.
  template <class T, oxaplw::EnableArgValue<T> = 0>
  void arg(const char* name, T value) {
    oxaplw::argValue(*this, name, value);
  }

  // The records of the template above, also callable directly. Each writes
  // "arg <name> <value>" with the label, the level (argLevel) and the buffer
  // policy of arg(name, long); none allocates below 1024 characters. A null
  // name is written as "(null)".
  // The decimal value: arg big -9223372036854775808, arg big 18446744073709551615.
  void argInteger(const char* name, long long value);
  void argUnsigned(const char* name, unsigned long long value);
  // The shortest text that reads back to the same value of the argument's
  // type: arg pi 3.14159, arg tiny 1e-300, argFloat(0.1f) as arg f 0.1; inf,
  // -inf and nan. An integral value of 2^53 or more has an exponent
  // (1.2345678901234568e+17), so that it never reads as a 64-bit integer.
  void argFloat(const char* name, float value);
  void argDouble(const char* name, double value);
  void argLongDouble(const char* name, long double value);
  // 0x and lowercase hex digits: arg p 0x7ffd5a3c10; a null pointer is 0x0.
  void argPointer(const char* name, const void* value);
  // Quoted, up to the first NUL, as arg(name, const std::string&): arg s "text".
  // A null C string is written unquoted, as arg s (null).
  void argText(const char* name, const char* value);
  void argText(const char* name, std::string_view value);

  // Process-wide settings; each returns the runtime's result unchanged.
  static int cs_setLogLevel(int logLevel);
  static int cs_setFileThreshold(int fileThreshold);
  static int cs_setShmThreshold(int shmThreshold);
  // Clearing the runtime's log files. clearText names the trace whose files
  // are cleared, optionally preceded by their folder; the runtime's result is
  // dropped. The overloads of cs_clearLogfiles differ in the type of
  // clearValue only, so a literal picks the mode: cs_clearLogfiles(5L, ...)
  // clears by age, cs_clearLogfiles(5, ...) by number.

  // By age: deletes the trace's files last modified more than clearValue days
  // ago (runtime clear mode 1).
  static void cs_clearLogfilesTime(long clearValue, const std::string& clearText);
  // By age, as cs_clearLogfilesTime: clearValue (a long) is a number of days.
  static void cs_clearLogfiles(long clearValue, const std::string& clearText);
  // By number: keeps the clearValue newest files of the trace and deletes the
  // rest (runtime clear mode 2).
  static void cs_clearLogfilesNum(int clearValue, const std::string& clearText);
  // By number, as cs_clearLogfilesNum: clearValue (an int) is how many of the
  // newest files are kept.
  static void cs_clearLogfiles(int clearValue, const std::string& clearText);
  // The runtime's last error code, or 0 when the runtime reports none.
  static int cs_getLastError();

 private:
  OxaPLWThreshold levelTable;
};

#endif  // OXA_PLW_TRACE_FORMATTER_H
