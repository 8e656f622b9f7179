// PrefixWriter.h - the line prefix the writer builds for a journal's
// records, in the shape format/LinePrefix.h gives.
#ifndef PLWRT_PREFIX_WRITER_H
#define PLWRT_PREFIX_WRITER_H

#include <cstddef>
#include <cstdint>

namespace plwrt {

// The prefix of the lines a writer builds from a journal's records: the
// date text of the last second it formatted, and the text of the ids
// (" <pid> <tid> ") of the last threads whose lines it built (a few slots,
// by thread id), so that the lines of a few busy threads within one second
// format only their micros and level. The local time comes from the zone table (os::utcOffset):
// building a prefix takes no lock, allocates nothing and calls no C library function, also in a
// crash handler, a signal handler's write or a forked child. One writer at a time (the journal's
// write lock).
class PrefixWriter {
 public:
  // Also takes the time form the process writes now (lineprefix::writeForm).
  void setPid(std::uint64_t pid);
  std::uint64_t pid() const { return pid_; }
  // The time form of the lines (lineprefix::TimeForm): a recovery writes a
  // dead process's lines in the form it wrote.
  unsigned form() const { return form_; }
  void setForm(unsigned form);
  // Length of the prefix for `tid` and `level`.
  std::size_t length(std::uint64_t tid, int level) const;
  // Writes the prefix for `stamp` (microseconds since 1970 UTC); returns its
  // end.
  char* write(char* out, std::uint64_t stamp, std::uint64_t tid, int level);

 private:
  // The slot that holds the text of `tid`'s ids (made when missing).
  struct Ids {
    std::uint64_t tid = 0;
    std::uint32_t length = 0;  // 0: empty
    char text[44] = {0};
  };
  const Ids& idsFor(std::uint64_t tid) const;
  static constexpr unsigned kIdSlots = 16;

  std::uint64_t pid_ = 0;
  std::int64_t second_ = -1;
  unsigned form_ = 0;
  std::size_t zoneLength_ = 0;
  char date_[19 + 6] = {0};  // the date and time text of `second_`, then its zone
  mutable Ids ids_[kIdSlots];
};

}  // namespace plwrt

#endif  // PLWRT_PREFIX_WRITER_H
