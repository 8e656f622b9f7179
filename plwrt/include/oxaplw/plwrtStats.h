/* plwrtStats.h - what a trace of the trace runtime PLWRT has done with its
 * lines: how many its file took, how many it dropped and why, and how many
 * its shared-memory ring kept cut short or dropped. The counts only grow, from the
 * trace's start; reading them takes no lock and stops no put.
 */
#ifndef PLWRT_STATS_API_H
#define PLWRT_STATS_API_H

#include <stdint.h>

#include "plwrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlwrStats {
  /* Set by the caller to sizeof(PlwrStats): the runtime fills the fields
   * that fit, so that a program built against this header keeps working
   * with a later runtime whose struct has more fields at its end. */
  uint32_t size;
  uint32_t reserved; /* 0 */
  /* Lines the trace's file took: placed in its journal, or written straight
   * to the file (a line too long for the journal). */
  uint64_t written;
  /* Lines dropped because the journal was full while the file could be
   * written: the writer or the disk fell behind the puts. */
  uint64_t droppedJournalFull;
  /* Lines dropped while the file could not be written (disk full, I/O
   * error): the journal filled up, or a line too long for it failed. */
  uint64_t droppedWriteFailing;
  /* Lines of a signal handler dropped because they would have had to wait
   * for the lines before them. */
  uint64_t droppedInHandler;
  /* Records the shared-memory ring kept cut to the length of its slots (the
   * file has them whole). */
  uint64_t cutOff;
  /* Records the shared-memory ring dropped because another process cut its
   * object short (truncated it): the ring ended there (the file has them). */
  uint64_t droppedRingCut;
} PlwrStats;

/* The counts of instance `handle`, or with handle 0 of the process-wide
 * trace, into `stats` (whose size the caller set). 0 with
 * PLWR_E_NULL_ARGUMENT for a null `stats`, PLWR_E_BAD_ARGUMENT for a size
 * smaller than the first count's end (16), PLWR_E_UNKNOWN_HANDLE or
 * PLWR_E_NOT_INITIALIZED when there is no such trace. */
PLWR_API int PLWR_GetStats(PlwrHandle handle, PlwrStats* stats);

#ifdef __cplusplus
}
#endif

#endif /* PLWRT_STATS_API_H */
