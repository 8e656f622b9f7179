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

typedef struct PlwrInitRecord { uint32_t number2; uint32_t number1; const char* text1; } PlwrInitRecord;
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
PLWR_API int PLWR_CreateInstance(PlwrHandle* handle, const PlwrInitRecord* record, const char* text2);
PLWR_API int PLWR_DeleteInstance(PlwrHandle handle);
PLWR_API int PLWR_InstanceFileBufferFlush(PlwrHandle handle);
PLWR_API int PLWR_PutInstanceWithId(PlwrHandle handle, int level, unsigned int id, const char* text);
PLWR_API int PLWR_SetInstanceLogLevel(PlwrHandle handle, int logLevel);
PLWR_API int PLWR_SetInstanceFileThreshold(PlwrHandle handle, int fileThreshold);
PLWR_API int PLWR_SetInstanceShmThreshold(PlwrHandle handle, int shmThreshold);

#ifdef __cplusplus
}
#endif

#endif /* PLWRT_H */
