/* plwrtRecorder.h - the flight recorder of a trace of the trace runtime
 * PLWRT. With PLWRT_RECORDER=LEVEL:LINES set for it, a trace keeps the last
 * LINES records up to LEVEL that it does not write to its file (above its
 * log level, or kept out by its file rule), in its journal, where a kill or
 * a crash does not take them. A record of PLWRT_RECORDER_TRIGGER's level
 * (error unless set) or a more severe one that the file takes writes them
 * into the file first, between the lines
 *   plwrt: recorder: N lines below the trace's level
 *   plwrt: recorder: end
 * each under its own time stamp, thread id and level; so do a crash, the
 * recovery of a killed process's journal, and the calls below. Each line is
 * dumped once.
 */
#ifndef PLWRT_RECORDER_API_H
#define PLWRT_RECORDER_API_H

#include "plwrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the recorder's lines not yet dumped into the file of the
 * process-wide trace (PLWR_DumpRecorder) or of instance `handle`, now when
 * the file is free, else with the writer's next pass. 1, also when there is
 * nothing to dump; 0 with PLWR_E_BAD_ARGUMENT when the trace has no
 * recorder, PLWR_E_NOT_INITIALIZED or PLWR_E_UNKNOWN_HANDLE when there is no
 * such trace, PLWR_E_IO when the journal has no room for them. */
PLWR_API int PLWR_DumpRecorder(void);
PLWR_API int PLWR_DumpInstanceRecorder(PlwrHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* PLWRT_RECORDER_API_H */
