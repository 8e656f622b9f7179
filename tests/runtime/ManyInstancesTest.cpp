// Ten thousand instances open at once: the registry's table grows past its
// first chunk, every handle stays distinct and usable, and a deleted handle
// is unknown. Descriptors are the limit the process sets: the soft limit is
// raised to the hard one (and the hard one where the process may), and with
// too few the test opens what fits and says so. And a creation that runs
// out of descriptors leaves no file. POSIX only.
#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using ManyInstancesTest = RuntimeTest;

// Descriptors open in the process now; -1 when they cannot be counted.
long openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  long count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the listing's own
}

// The descriptor limit below which exactly `spare` numbers are free (a
// creation gets the lowest free ones).
long limitLeaving(int spare) {
  std::set<long> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const long own = dirfd(dir);
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && std::atol(e->d_name) != own) open.insert(std::atol(e->d_name));
    closedir(dir);
  }
  long limit = 0;
  for (int free = 0; free < spare || open.count(limit) != 0; ++limit)
    if (open.count(limit) == 0) ++free;
  return limit;
}

TEST_F(ManyInstancesTest, TenThousandAreOpenAtOnce) {
  // Fewer under the slow tools (OXAPLW_STRESS_DIVISOR).
  const int kWanted = tracefiles::scaled(10000);
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps metadata for each mapping: with 10,000
  // journals of 8 MiB it took minutes over unmapping them (189 million page
  // faults in one run), with 5,000 a second. Small journals keep the count
  // of instances.
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "64");
#endif

  // Instance i is trace "many<i>" (a journal is named by trace and process).
  std::vector<PlwrHandle> handles;
  const auto create = [&] {
    const std::string name = "many" + std::to_string(handles.size());
    const PlwrInitRecord r = record(name.c_str());
    PlwrHandle h = 0;
    const int made = PLWR_CreateInstance(&h, &r, folder().c_str());
    if (made == 1) handles.push_back(h);
    return made;
  };
  // What one instance costs, measured on a few beyond the first ones (which
  // also open what the traces of a folder share).
  for (int i = 0; i < 8; ++i) ASSERT_EQ(1, create());
  const long base = openDescriptors();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(1, create());
  const long each = base < 0 ? 3 : (openDescriptors() - base + 7) / 8;
  // A privileged process may raise the hard limit too.
  const rlim_t needed = static_cast<rlim_t>(kWanted * each + (base < 0 ? 64 : base) + 32);
  if (limit.rlim_max < needed) {
    struct rlimit raised = {needed, needed};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const long room = (static_cast<long>(limit.rlim_cur) - (base < 0 ? 64 : base) - 32) / each;
  const int target = room < kWanted ? static_cast<int>(room) : kWanted;

  while (static_cast<int>(handles.size()) < target)
    ASSERT_EQ(1, create()) << "instance " << handles.size() << ": error " << lastError();
  EXPECT_EQ(handles.size(), std::set<PlwrHandle>(handles.begin(), handles.end()).size());
  // The first, a middle and the last each write their own file.
  const std::vector<std::size_t> probes = {0, handles.size() / 2, handles.size() - 1};
  for (std::size_t i : probes)
    EXPECT_EQ(1, PLWR_PutInstanceWithId(handles[i], 0, 0, ("probe " + std::to_string(i)).c_str()));
  for (std::size_t i : probes) EXPECT_EQ(1, PLWR_InstanceFileBufferFlush(handles[i]));
  const PlwrHandle last = handles.back();
  for (PlwrHandle h : handles) ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(0, PLWR_PutInstanceWithId(last, 0, 0, "after delete"));
  EXPECT_EQ(PLWR_E_UNKNOWN_HANDLE, lastError());
  for (std::size_t i : probes)
    EXPECT_EQ(std::vector<std::string>{"probe " + std::to_string(i)},
              texts("many" + std::to_string(i)));

  limit.rlim_cur = before;
  setrlimit(RLIMIT_NOFILE, &limit);
#if defined(__SANITIZE_THREAD__)
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
#endif
  if (target < kWanted)
    GTEST_SKIP() << "opened " << target << " instances, not " << kWanted << ": each costs " << each
                 << " descriptors and RLIMIT_NOFILE's hard limit is " << limit.rlim_max;
}

// Out of descriptors, a creation fails wherever it runs out (the trace file,
// its journal), and leaves no file of its own: the folder holds the files of
// the live instances alone.
TEST_F(ManyInstancesTest, ACreationOutOfDescriptorsLeavesNoFile) {
  if (std::getenv("OXAPLW_UNDER_VALGRIND")) GTEST_SKIP() << "valgrind needs descriptors of its own";
  std::vector<PlwrHandle> handles;
  const PlwrInitRecord first = record("fd");
  PlwrHandle h = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &first, folder().c_str()));  // opens the folder
  handles.push_back(h);
  // The runtime's calls run once with descriptors to spare: the undefined
  // behaviour sanitizer's first check of an object's dynamic type reads its
  // vtable through a pipe, which cannot be made once the limit is reached,
  // and it then reports a live object as one of the wrong type. A whole life
  // of another instance (put, flush, delete) and a flush of this one make
  // every type these calls meet known to it.
  const PlwrInitRecord other = record("primer");
  PlwrHandle primer = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&primer, &other, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(primer, 0, 0, "line"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(primer));
  ASSERT_EQ(1, PLWR_DeleteInstance(primer));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlim_t before = limit.rlim_cur;
  int failed = 0;
  for (int spare = 0; spare < 6; ++spare) {
    limit.rlim_cur = static_cast<rlim_t>(limitLeaving(spare));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    const PlwrInitRecord r = record("fd");
    if (PLWR_CreateInstance(&h, &r, folder().c_str()) == 1)
      handles.push_back(h);
    else
      ++failed;
    limit.rlim_cur = before;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_EQ(handles.size(), files("fd").size()) << "with " << spare << " spare";
  }
  EXPECT_GT(failed, 0);
  for (PlwrHandle live : handles) ASSERT_EQ(1, PLWR_DeleteInstance(live));
}

}  // namespace
