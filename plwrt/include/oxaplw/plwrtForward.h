/* plwrtForward.h - forwarding the trace runtime's records to a syslog engine.
 *
 * A trace forwards its records when a forwarding spec is in force at the
 * moment it is made (PLWR_Initialize, PLWR_CreateInstance): the one set here,
 * or else the environment variable PLWRT_FORWARD. Traces that exist keep
 * what they had. The spec's form, the frames and the loss rules are in the
 * source tree's docs/forwarding.md.
 */
#ifndef PLWRT_FORWARD_API_H
#define PLWRT_FORWARD_API_H

#include "plwrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the spec for traces made from now on, e.g.
 * "tcp://127.0.0.1:514?threshold=20&facility=local0"; "" turns forwarding
 * off, NULL goes back to PLWRT_FORWARD. An invalid spec, or one of 2048
 * characters or more, returns 0 with PLWR_E_BAD_ARGUMENT, writes why on
 * stderr and leaves the setting as it was. */
PLWR_API int PLWR_SetForward(const char* spec);

#ifdef __cplusplus
}
#endif

#endif /* PLWRT_FORWARD_API_H */
