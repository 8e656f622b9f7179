// PrefixWriter.cpp - the writer's line prefix for a journal's records.
#include "store/PrefixWriter.h"

#include <cstring>

#include "format/LinePrefix.h"
#include "os/Os.h"

namespace plwrt {

using lineprefix::levelLength;
using lineprefix::putLevel;
using lineprefix::putNumber;

namespace {

// "00" .. "99": the micros take three copies instead of six divisions.
struct Pairs {
  char text[200];
  Pairs() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
const Pairs g_pairs;

// Splits by hundreds, so 123456 gives 12, 34 and 56; `micros` must stay below 1000000, or the
// first index runs past the table.
void putMicros(char* out, unsigned micros) {
  const unsigned high = micros / 10000u;
  const unsigned rest = micros - high * 10000u;
  const unsigned middle = rest / 100u;
  const unsigned low = rest - middle * 100u;
  std::memcpy(out, g_pairs.text + 2 * high, 2);
  std::memcpy(out + 2, g_pairs.text + 2 * middle, 2);
  std::memcpy(out + 4, g_pairs.text + 2 * low, 2);
}

}  // namespace

void PrefixWriter::setPid(std::uint64_t pid) {
  pid_ = pid;
  setForm(lineprefix::writeForm());
  // The cached texts contain the pid, so a new pid empties every slot.
  for (Ids& ids : ids_) ids.length = 0;
}

void PrefixWriter::setForm(unsigned form) {
  form_ = form <= lineprefix::kLastForm ? form : lineprefix::kClassicLocal;
  zoneLength_ = lineprefix::zoneLength(form_);
  // No stamp yields second -1, so the next write() formats date and zone again in the new form.
  second_ = -1;
}

const PrefixWriter::Ids& PrefixWriter::idsFor(std::uint64_t tid) const {
  // Mixes the two lowest hex digits: tid 0x1234 gives 4 ^ 3, slot 7. Threads that share a slot
  // overwrite each other's text.
  Ids& ids = ids_[(tid ^ tid >> 4) % kIdSlots];
  // The length test keeps tid 0 from matching an empty slot, whose tid is also 0.
  if (ids.length != 0 && ids.tid == tid) return ids;
  char* at = ids.text;
  *at++ = ' ';
  at = putNumber(at, pid_);
  *at++ = ' ';
  at = putNumber(at, tid);
  *at++ = ' ';
  ids.tid = tid;
  ids.length = static_cast<std::uint32_t>(at - ids.text);
  return ids;
}

std::size_t PrefixWriter::length(std::uint64_t tid, int level) const {
  // "YYYY-MM-DD HH:MM:SS" "." micros zone " " pid " " tid " " level " "
  return 26 + zoneLength_ + idsFor(tid).length + levelLength(level) + 1;
}

// `out` needs room for length() bytes with the same tid and level; no terminating zero is added.
char* PrefixWriter::write(char* out, std::uint64_t stamp, std::uint64_t tid, int level) {
  const std::int64_t second = static_cast<std::int64_t>(stamp / 1000000u);
  if (second != second_) {
    const std::int32_t offset = (form_ & lineprefix::kUtc) != 0 ? 0 : os::utcOffset(second);
    lineprefix::writeSecond(date_, date_ + 19, second, offset, form_);
    second_ = second;
  }
  std::memcpy(out, date_, 19);
  out[19] = '.';
  putMicros(out + 20, static_cast<unsigned>(stamp - static_cast<std::uint64_t>(second) * 1000000u));
  // The zone is cached right behind the 19 date characters, but the line has it after the micros,
  // hence two copies.
  std::memcpy(out + 26, date_ + 19, zoneLength_);
  const Ids& ids = idsFor(tid);
  std::memcpy(out + 26 + zoneLength_, ids.text, ids.length);
  char* at = putLevel(out + 26 + zoneLength_ + ids.length, level);
  *at++ = ' ';
  return at;
}

}  // namespace plwrt
