/* plwrt.h - C interface of the trace runtime PLWRT.
 *
 * Every function may be called from any thread. Texts are NUL-terminated,
 * read-only and only borrowed for the duration of the call: the runtime copies
 * whatever it keeps. The runtime writes only through `handle` and `errorCode`.
 */
#ifndef PLWRT_H
#define PLWRT_H

#include <stdint.h>

#if defined(_WIN32) && defined(PLWRT_BUILDING)
#define PLWR_API __declspec(dllexport)
#elif defined(PLWRT_BUILDING)
#define PLWR_API __attribute__((visibility("default")))
#else
#define PLWR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes, as PLWR_GetLastError reports them. Every function other than
 * PLWR_GetLastError sets the calling thread's code: 0 when it succeeds, one of
 * these when it fails (and returns 0). */
#define PLWR_E_NONE 0           /* the thread's last call succeeded */
#define PLWR_E_NULL_ARGUMENT 1  /* a pointer argument or text was null */
#define PLWR_E_UNKNOWN_HANDLE 2 /* no live instance has that handle (never created, or deleted) */
#define PLWR_E_NOT_INITIALIZED \
  3 /* process-wide trace used before PLWR_Initialize or after PLWR_Finalize */
#define PLWR_E_ALREADY_INITIALIZED 4 /* PLWR_Initialize while the process-wide trace is live */
#define PLWR_E_BAD_NAME 5            /* trace name not 1..64 of [A-Za-z0-9._-], or "." or ".." */
#define PLWR_E_BAD_ARGUMENT \
  6                 /* clear mode other than 1 or 2, negative value, or ring too small/large */
#define PLWR_E_IO 7 /* folder or file could not be created, written or scanned */
#define PLWR_E_NO_SPACE 8  /* no room to reserve the shared-memory ring */
#define PLWR_E_NO_MEMORY 9 /* memory ran out */
#define PLWR_E_RING \
  10 /* the ring could not be created (e.g. a live trace of this process has one of that name) */

typedef struct PlwrInitRecord {
  uint32_t number2;
  uint32_t number1;
  const char* text1;
} PlwrInitRecord;
typedef uint32_t PlwrHandle;

PLWR_API int PLWR_Initialize(const PlwrInitRecord* record, const char* text2);
PLWR_API int PLWR_Finalize(void);
PLWR_API int PLWR_FileBufferFlush(void);
PLWR_API int PLWR_PutWithId(int level, unsigned int id, const char* text);
PLWR_API int PLWR_SetLogLevel(int logLevel);
PLWR_API int PLWR_SetFileThreshold(int fileThreshold);
PLWR_API int PLWR_SetShmThreshold(int shmThreshold);
PLWR_API int PLWR_LogFileClear(const char* text, int mode, long value);
PLWR_API int PLWR_GetLastError(int* errorCode);
PLWR_API int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord* record,
                                 const char* text2);
PLWR_API int PLWR_DeleteInstance(PlwrHandle handle);
PLWR_API int PLWR_InstanceFileBufferFlush(PlwrHandle handle);
PLWR_API int PLWR_PutInstanceWithId(PlwrHandle handle, int level, unsigned int id,
                                    const char* text);
PLWR_API int PLWR_SetInstanceLogLevel(PlwrHandle handle, int logLevel);
PLWR_API int PLWR_SetInstanceFileThreshold(PlwrHandle handle, int fileThreshold);
PLWR_API int PLWR_SetInstanceShmThreshold(PlwrHandle handle, int shmThreshold);

#ifdef __cplusplus
}
#endif

#endif /* PLWRT_H */
