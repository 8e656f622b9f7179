// OxaCoTraceFormatter.h - the trace-formatter interface of oxa60.
#ifndef OXA_CO_TRACE_FORMATTER_H
#define OXA_CO_TRACE_FORMATTER_H

#include <string>

#include "oxa60Api.h"

// The interface through which application code reports trace events.
//
// Implementations turn each call into one trace record. Text arguments are
// NUL-terminated, read-only and may be null; what a null text yields is the
// implementation's contract. The destructor is deliberately not virtual: a
// formatter is destroyed through its own class.
class OXA60_API OxaCoTraceFormatter {
 public:
  // Classifies a caught exception. Only 0, 1 and 2 are meaningful.
  enum exceptionGroup { STDLIB = 0, OXALIB = 1, USERLIB = 2 };

  OxaCoTraceFormatter() = default;
  ~OxaCoTraceFormatter() = default;

  // Slot order is part of the binary interface; do not reorder.
  virtual void enter(const char* name) = 0;
  virtual void enter(const char* scope, const char* name) = 0;
  virtual void exit(const char* name) = 0;
  virtual void exit(const char* scope, const char* name) = 0;
  virtual void arg(const char* name, const void* data, unsigned int size) = 0;
  virtual void arg(const char* name, const std::string& value) = 0;
  virtual void arg(const char* name, long value) = 0;
  virtual void call(const char* name) = 0;
  virtual void call(const char* scope, const char* name) = 0;
  virtual void returned(const char* name) = 0;
  virtual void returned(const char* scope, const char* name) = 0;
  virtual void mark(const char* text) = 0;
  virtual void time(const char* text) = 0;
  virtual void error(const char* text) = 0;
  virtual void warn(const char* text) = 0;
  virtual void exception(exceptionGroup group, const char* text) = 0;
  // Pushes buffered records out. The default does nothing; it is defined out
  // of line so that the interface's vtable lives in oxa60.
  virtual void flush();

 protected:
  OxaCoTraceFormatter(const OxaCoTraceFormatter&) = default;
  OxaCoTraceFormatter& operator=(const OxaCoTraceFormatter&) = default;
};

#endif  // OXA_CO_TRACE_FORMATTER_H
