// CallSummary.h - runtime calls as short texts, so that lifecycle tests can
// compare whole call sequences.
#ifndef OXAPLW_TESTS_CORE_CALL_SUMMARY_H
#define OXAPLW_TESTS_CORE_CALL_SUMMARY_H

#include <string>
#include <vector>

#include "RecordingRuntime.h"

// Renders each recorded runtime call as its name followed by chosen arguments, so that a whole
// call sequence compares as a vector of strings. Initialize and CreateInstance print the second
// number before the first: a formatter built with 7 and 9 reads "Initialize 9 7 'alpha' 'beta'".
// callsSince takes a position from rec::callCount() and passes the later calls through the vector
// overload to the single-call one.
inline std::string summarize(const rec::Call& c) {
  using rec::Fn;
  // Null text prints without quotes, so it stays distinct from empty text, which prints as ''.
  const std::string text = c.textNull ? "<null>" : "'" + c.text + "'";
  switch (c.fn) {
    case Fn::Initialize:
      return "Initialize " + std::to_string(c.number2) + " " + std::to_string(c.number1) + " '" +
             c.text1 + "' " + text;
    case Fn::CreateInstance:
      return "CreateInstance " + std::to_string(c.number2) + " " + std::to_string(c.number1) +
             " '" + c.text1 + "' " + text + " -> " + std::to_string(c.handle);
    case Fn::SetLogLevel:
    case Fn::SetFileThreshold:
    case Fn::SetShmThreshold:
      return std::string(rec::name(c.fn)) + " " + std::to_string(c.value);
    case Fn::SetInstanceLogLevel:
    case Fn::SetInstanceFileThreshold:
    case Fn::SetInstanceShmThreshold:
      return std::string(rec::name(c.fn)) + " " + std::to_string(c.handle) + " " +
             std::to_string(c.value);
    case Fn::DeleteInstance:
    case Fn::InstanceFileBufferFlush:
      return std::string(rec::name(c.fn)) + " " + std::to_string(c.handle);
    case Fn::PutWithId:
      return "PutWithId " + std::to_string(c.level) + " " + text;
    case Fn::PutInstanceWithId:
      return "PutInstanceWithId " + std::to_string(c.handle) + " " + std::to_string(c.level) + " " +
             text;
    case Fn::LogFileClear:
      return "LogFileClear " + text + " " + std::to_string(c.value) + " " +
             std::to_string(c.clearValue);
    // Calls without a case, such as Finalize, give their bare name, so a difference in their
    // arguments would not show.
    default:
      return rec::name(c.fn);
  }
}

inline std::vector<std::string> summarize(const std::vector<rec::Call>& calls) {
  std::vector<std::string> out;
  for (const rec::Call& c : calls) out.push_back(summarize(c));
  return out;
}

// The calls made since `mark`, summarized.
inline std::vector<std::string> callsSince(std::size_t mark) {
  return summarize(rec::callsSince(mark));
}

using Calls = std::vector<std::string>;

#endif  // OXAPLW_TESTS_CORE_CALL_SUMMARY_H
