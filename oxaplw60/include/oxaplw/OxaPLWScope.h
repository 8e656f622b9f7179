// OxaPLWScope.h - traces the entry to and the exit from a block.
#ifndef OXA_PLW_SCOPE_H
#define OXA_PLW_SCOPE_H

#include "OxaCoTraceFormatter.h"

// Writes enter(scope, name) through a formatter when it is constructed and
// exit(scope, name) through the same formatter when it is destroyed, also when
// the block is left by an exception:
//
//   void Order::submit() {
//     OxaPLWScope traced(formatter, "Order", "submit");
//     ...
//   }
//
// It works with any implementation of OxaCoTraceFormatter and is header-only:
// it adds nothing to any library's exports.
//
// Contract:
// - The formatter and the two texts are borrowed, not copied: all three must
//   outlive the scope object. String literals are the usual texts.
// - scope and name are handed to the formatter unchanged, null included; what
//   a null text yields is the formatter's contract.
// - An exception from enter leaves the constructor, and no exit is written for
//   that object. An exception from exit is dropped: the destructor never
//   throws, so a failing formatter cannot end the program during unwinding.
// - Thread safety: that of the formatter. One object belongs to one block and
//   therefore to one thread.
// - Neither copyable nor movable, so that each enter has exactly one exit.
class OxaPLWScope {
 public:
  OxaPLWScope(OxaCoTraceFormatter& formatter, const char* scope, const char* name)
      : tracer(formatter), scopeText(scope), nameText(name) {
    tracer.enter(scopeText, nameText);
  }

  ~OxaPLWScope() noexcept {
    try {
      tracer.exit(scopeText, nameText);
    } catch (...) {
      // Tracing reports no failure; the exit record is dropped.
    }
  }

  OxaPLWScope(const OxaPLWScope&) = delete;
  OxaPLWScope& operator=(const OxaPLWScope&) = delete;
  OxaPLWScope(OxaPLWScope&&) = delete;
  OxaPLWScope& operator=(OxaPLWScope&&) = delete;

 private:
  OxaCoTraceFormatter& tracer;
  const char* const scopeText;
  const char* const nameText;
};

#endif  // OXA_PLW_SCOPE_H
