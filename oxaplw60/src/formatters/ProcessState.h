// ProcessState.h - the process-wide state of OxaPLWTraceFormatter: declared
// once, for its own source file and for the tests that look at it.
#ifndef OXAPLW_FORMATTERS_PROCESS_STATE_H
#define OXAPLW_FORMATTERS_PROCESS_STATE_H

#include "OxaMtLockable.h"

// The process-wide lock, built at load.
extern OxaMtLockable g_formatterLock;
// 1 once g_formatterLock exists; never reset.
extern int g_formatterLockReady;
// Number of live process-wide formatters; changed under g_formatterLock once
// g_formatterLockReady is set.
extern int g_formatterInitCount;

#endif  // OXAPLW_FORMATTERS_PROCESS_STATE_H
