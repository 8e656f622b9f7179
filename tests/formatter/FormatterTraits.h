// FormatterTraits.h - what the contract tests need to know about each
// formatter class: how to build one, how it reaches the runtime (kOpen: the
// call that opens its trace), where its records go, how it labels warn.
#ifndef OXAPLW_TESTS_CORE_FORMATTER_TRAITS_H
#define OXAPLW_TESTS_CORE_FORMATTER_TRAITS_H

#include <memory>
#include <string>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "RecordingRuntime.h"

// Record kinds, in level-table field order.
enum Kind { Enter, Exit, Arg, Call, Return, Msg, Time, Error, Warning, Exception };

template <class Table>
int levelOf(const Table& t, Kind kind) {
  const int fields[] = {t.enterLevel, t.exitLevel, t.argLevel,   t.callLevel, t.returnedLevel,
                        t.markLevel,  t.timeLevel, t.errorLevel, t.warnLevel, t.exceptionLevel};
  return fields[kind];
}

// A table whose ten levels all differ, so a wrong field shows.
template <class Table>
Table distinctLevels() {
  return Table(101, 102, 103, 104, 105, 106, 107, 108, 109, 110);
}

struct ProcessWide {
  using Formatter = OxaPLWTraceFormatter;
  using Table = OxaPLWThreshold;
  static constexpr rec::Fn kOpen = rec::Fn::Initialize;
  static constexpr rec::Fn kPut = rec::Fn::PutWithId;
  static constexpr rec::Fn kFlush = rec::Fn::FileBufferFlush;
  static constexpr const char* kWarnLabel = "error";
  static std::unique_ptr<Formatter> make(const Table& levels) {
    return std::make_unique<Formatter>(7, 9, "alpha", "beta", levels);
  }
  static std::unique_ptr<Formatter> make() {
    return std::make_unique<Formatter>(7, 9, "alpha", "beta");
  }
  static std::unique_ptr<Formatter> make(const std::string& text1, const std::string& text2) {
    return std::make_unique<Formatter>(0, 0, text1, text2);
  }
};

struct PerInstance {
  using Formatter = OxaPLWTraceFormatter2;
  using Table = OxaPLWThreshold2;
  static constexpr rec::Fn kOpen = rec::Fn::CreateInstance;
  static constexpr rec::Fn kPut = rec::Fn::PutInstanceWithId;
  static constexpr rec::Fn kFlush = rec::Fn::InstanceFileBufferFlush;
  static constexpr const char* kWarnLabel = "warning";
  static std::unique_ptr<Formatter> make(const Table& levels) {
    return std::make_unique<Formatter>(7, 9, "alpha", "beta", levels);
  }
  static std::unique_ptr<Formatter> make() {
    return std::make_unique<Formatter>(7, 9, "alpha", "beta");
  }
  static std::unique_ptr<Formatter> make(const std::string& text1, const std::string& text2) {
    return std::make_unique<Formatter>(0, 0, text1, text2);
  }
};

#endif  // OXAPLW_TESTS_CORE_FORMATTER_TRAITS_H
