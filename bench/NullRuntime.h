// NullRuntime.h - a trace runtime for benchmarks whose put does nothing but
// keep the text pointer.
//
// It defines the sixteen PLWR_ functions. Every function returns 1; the puts
// store the text pointer in a slot of the calling thread, so that concurrent
// puts write no shared memory. PLWR_CreateInstance writes handle 1.
#ifndef OXAPLW_BENCH_NULL_RUNTIME_H
#define OXAPLW_BENCH_NULL_RUNTIME_H

namespace nullrt {

// The text of the calling thread's latest put, or null before the first one.
const char* lastText() noexcept;

}  // namespace nullrt

#endif  // OXAPLW_BENCH_NULL_RUNTIME_H
