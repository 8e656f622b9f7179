// QuillWriter.h - Quill as one of the end-to-end writers: built only when
// its headers are found (OXAPLW_BENCH_HAVE_QUILL), in a source file of its
// own, so that nothing else is compiled against them.
#ifndef OXAPLW_BENCH_QUILL_WRITER_H
#define OXAPLW_BENCH_QUILL_WRITER_H

#include <memory>

#include "Writers.h"

namespace benchwriters {

// A Quill logger with a file sink writing the same line fields, its backend
// thread started once per process. close() returns when the backend has
// written every line logged before it (flush_log).
std::unique_ptr<Writer> makeQuillWriter();

}  // namespace benchwriters

#endif  // OXAPLW_BENCH_QUILL_WRITER_H
