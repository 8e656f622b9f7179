/* plwrtValues.h - the named values of the trace runtime's C interface: the
 * clear modes of PLWR_LogFileClear and the bounds of the log level and of
 * the two thresholds. The formatters' class constants (TL_*, TT_*, ST_*) take
 * their values from here.
 *
 * A record of level v is
 *   accepted         when v <= the log level,
 *   written to file  when the file threshold is <= PLWR_FILE_ALL, or below
 *                    PLWR_FILE_NONE and v >= the file threshold,
 *   put in the ring  when v <= the shared-memory threshold.
 * Smaller levels are more severe: exceptions and messages 0, errors 10,
 * warnings 20, everything else up to 1000.
 */
#ifndef PLWRT_VALUES_H
#define PLWRT_VALUES_H

/* Modes of PLWR_LogFileClear(text, mode, value). */
#define PLWR_CLEAR_BY_AGE 1      /* delete files last modified more than `value` days ago */
#define PLWR_CLEAR_KEEP_NEWEST 2 /* keep `value` files, the live ones and the newest */

/* Log level (PLWR_SetLogLevel): the least severe level accepted. */
#define PLWR_LEVEL_ALL 1000    /* every record */
#define PLWR_LEVEL_WARN 20     /* warnings, errors, exceptions and messages */
#define PLWR_LEVEL_ERROR 10    /* errors, exceptions and messages */
#define PLWR_LEVEL_EXCEPTION 0 /* exceptions and messages */
#define PLWR_LEVEL_NONE (-1)   /* no record of a level >= 0 */

/* File threshold (PLWR_SetFileThreshold). */
#define PLWR_FILE_NONE 1000          /* no record reaches the file (and any value above) */
#define PLWR_FILE_UNDER_WARN 30      /* levels 30 and up: no warnings, errors, exceptions */
#define PLWR_FILE_UNDER_ERROR 20     /* levels 20 and up: no errors or exceptions */
#define PLWR_FILE_UNDER_EXCEPTION 10 /* levels 10 and up: no exceptions or messages */
#define PLWR_FILE_ALL 0              /* every accepted record (and any value below) */

/* Shared-memory threshold (PLWR_SetShmThreshold): the least severe level
 * copied into the ring. */
#define PLWR_SHM_ALL 1000
#define PLWR_SHM_WARN 20
#define PLWR_SHM_ERROR 10
#define PLWR_SHM_EXCEPTION 0
#define PLWR_SHM_NONE (-1)

#endif /* PLWRT_VALUES_H */
