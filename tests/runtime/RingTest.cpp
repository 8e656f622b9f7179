// The shared-memory ring: contents after wrap-around, cut records (counted),
// filtering, permissions and removal, a concurrent reader that never sees a
// torn record, and a ring cut short by another process.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"
#include "plwrtStats.h"

namespace {

using runtimetest::record;
using runtimetest::RingView;
using runtimetest::RuntimeTest;

using RingTest = RuntimeTest;

TEST_F(RingTest, KeepsTheNewestRecordsByteExactAcrossWrapAround) {
  for (const uint32_t kib : {1u, 4u, 16u, 64u}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::size_t capacity = plwrt::ring::slotsFor(kib * 1024u);
    ASSERT_GT(capacity, 0u);
    for (const std::size_t count : {capacity - 1, capacity, capacity + 1, 3 * capacity + 2}) {
      SCOPED_TRACE(std::to_string(count) + " records");
      const std::string name = "ring" + std::to_string(kib) + "_" + std::to_string(count);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(name.c_str(), 0, kib);
      ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
      for (std::size_t i = 0; i < count; ++i) {
        const std::string text = "record " + std::to_string(i) + " \t" + std::string(i % 300, 'r');
        ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
      }
      ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
      RingView view(name);
      ASSERT_TRUE(view.open());
      EXPECT_EQ(runtimetest::RingView::viewedSize(kib * 1024u), view.size());
      const std::vector<plwrt::ring::Record> records = view.records();
      const std::vector<std::string> fileLines = lines(name);
      ASSERT_EQ(count, fileLines.size());
      const std::size_t kept = count < capacity ? count : capacity;
      ASSERT_EQ(kept, records.size());
      for (std::size_t k = 0; k < kept; ++k) {
        EXPECT_EQ(count - kept + k, records[k].number);
        EXPECT_EQ(fileLines[count - kept + k],
                  records[k].text);  // the file's line without its line feed
      }
      ASSERT_EQ(1, PLWR_DeleteInstance(h));
    }
  }
}

TEST_F(RingTest, CutsLongRecordsAndTakesOnlyRecordsUpToTheThreshold) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("cut", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, std::string(2000, 'L').c_str()));
  ASSERT_EQ(1, PLWR_SetInstanceShmThreshold(h, 20));  // ST_WARN
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "not in the ring"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 20, 0, "warning in the ring"));
  ASSERT_EQ(1, PLWR_SetInstanceShmThreshold(h, -1));  // ST_NON
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 0, 0, "exception not in the ring"));
  ASSERT_EQ(1, PLWR_SetInstanceShmThreshold(h, 1000));
  ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, 1000));  // ring only
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "ring only"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));

  RingView view("cut");
  const std::vector<plwrt::ring::Record> records = view.records();
  ASSERT_EQ(3u, records.size());
  const std::vector<std::string> fileLines = lines("cut");
  ASSERT_EQ(4u, fileLines.size());
  EXPECT_EQ(fileLines[0].substr(0, plwrt::ring::kSlotTextBytes), records[0].text);
  EXPECT_EQ(fileLines[2], records[1].text);
  EXPECT_EQ("ring only", tracefiles::lineText(records[2].text));
  // The counts tell the cut record, and the four lines of the file.
  PlwrStats stats;
  stats.size = sizeof stats;
  ASSERT_EQ(1, PLWR_GetStats(h, &stats));
  EXPECT_EQ(1u, stats.cutOff);
  EXPECT_EQ(4u, stats.written);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(RingTest, OwnerOnlyAndRemovedWithItsTrace) {
  const PlwrInitRecord r = record("owned", 0, 8);
  ASSERT_EQ(1, PLWR_Initialize(&r, folder().c_str()));
  {
    RingView view("owned");
    ASSERT_TRUE(view.open());
#if !defined(_WIN32)
    EXPECT_EQ(0600u, view.mode());
#endif
  }
  ASSERT_EQ(1, PLWR_Finalize());
  EXPECT_FALSE(RingView("owned").open());

  PlwrHandle h = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));  // the name is free again
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_FALSE(RingView("owned").open());
}

TEST_F(RingTest, AReaderOnAnotherThreadSeesNoTornRecord) {
  struct Case {
    int writers;
    std::uint32_t kib;
  };
  // One writer on 3 slots: constant overwriting. Eight writers on one slot:
  // writers a lap apart meet in it all the time.
  const Case cases[] = {{1, 2}, {8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.writers) + " writers");
    const int records = (c.writers == 1 ? 200000 : 800000) / c.writers;
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("torn", 0, c.kib);
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, 1000));
    RingView view("torn");
    ASSERT_TRUE(view.open());
    std::atomic<bool> done{false};
    long read = 0;
    long torn = 0;
    std::thread reader([&] {
      // Until the puts are done, and at least one round that found a record
      // (on a slow machine every record of the puts' time may be overwritten
      // while it is read; once they are done, the last ones stand still).
      while (!done.load() || read == 0) {
        for (const plwrt::ring::Record& rec : view.records()) {
          ++read;
          // Each text is "<n> " followed by n % 400 copies of one letter
          // chosen by n; n is unique across the writers.
          const std::string text = tracefiles::lineText(rec.text);
          const std::size_t blank = text.find(' ');
          const long n = blank == std::string::npos ? -1 : std::stol(text.substr(0, blank));
          if (n < 0 ||
              text.substr(blank + 1) != std::string(n % 400, static_cast<char>('a' + n % 26)))
            ++torn;
        }
      }
    });
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < records; ++i) {
          const long n = static_cast<long>(i) * c.writers + w;
          const std::string text =
              std::to_string(n) + " " + std::string(n % 400, static_cast<char>('a' + n % 26));
          if (PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()) != 1) failed.fetch_add(1);
        }
      });
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_GT(read, 0);
    EXPECT_EQ(0, torn) << "of " << read;
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
  }
}

#if !defined(_WIN32)
// Another process of the user cuts the ring's object short (here the traced
// child itself, through the object's name, while four threads put): the ring
// ends with one report, one failed put and its drops counted; the process
// and its file go on.
TEST_F(RingTest, ARingCutShortEndsTheRingNotTheProcess) {
  for (const off_t keep : {off_t{0}, off_t{8192}}) {
    SCOPED_TRACE(keep);
    const std::string name = "cut" + std::to_string(keep);
    const std::string errors = path(name + ".stderr");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, 2) < 0) _exit(2);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(name.c_str(), 0, 64);
      if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
      for (int i = 0; i < 100; ++i)
        if (!PLWR_PutInstanceWithId(h, 1000, 0, "before")) _exit(4);
      const std::string object = "/" + ringscope::stem() + "." + std::to_string(getuid()) + "." +
                                 std::to_string(getpid()) + "." + name;
      const int fd = shm_open(object.c_str(), O_RDWR, 0);
      if (fd < 0 || ftruncate(fd, keep) != 0) _exit(5);
      close(fd);
      std::atomic<int> failed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 1000; ++i)
            if (!PLWR_PutInstanceWithId(h, 1000, 0, "after")) failed.fetch_add(1);
        });
      for (std::thread& thread : threads) thread.join();
      // Counted: every record after the cut but the few whose store met it
      // (one put of each thread at most).
      PlwrStats stats;
      stats.size = sizeof stats;
      if (!PLWR_GetStats(h, &stats) || stats.droppedRingCut < 3996 || stats.droppedRingCut > 4000)
        _exit(8);
      if (!PLWR_DeleteInstance(h)) _exit(6);
      _exit(failed.load() == 1 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::regex pattern = runtimetest::fileNamePattern(name, child);
    std::vector<std::string> texts;
    for (const std::string& entry : tracefiles::entries(folder()))
      if (std::regex_match(entry, pattern)) {
        const std::vector<std::string> more = fileTexts(path(entry));
        texts.insert(texts.end(), more.begin(), more.end());
      }
    EXPECT_EQ(100, std::count(texts.begin(), texts.end(), "before"));
    EXPECT_EQ(4000, std::count(texts.begin(), texts.end(), "after"));
    EXPECT_EQ(4100u, texts.size());
    const std::vector<std::string> said = runtimetest::splitLines(runtimetest::readFile(errors));
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(std::string::npos, said[0].find("plwrt: trace " + name + ": "));
    EXPECT_NE(std::string::npos, said[0].find("cut short"));
  }
}
#endif

#if defined(_WIN32)
// A taken plain name (here: a mapping of the same user, which the runtime
// cannot tell from another user's in the session) gives a ring under a
// random name, recorded in the user's temp folder for plwrt-tail.
TEST_F(RingTest, ATakenNameGivesARecordedFallbackRing) {
  const std::string pid = std::to_string(runtimetest::processId());
  const std::string plain = "Local\\" + ringscope::stem() + "." + pid + ".squatted";
  HANDLE squatter =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, plain.c_str());
  ASSERT_NE(nullptr, squatter);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("squatted", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "in the fallback ring"));
  char temp[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  const std::string recordPath =
      std::string(temp, n) + ringscope::stem() + "." + pid + ".squatted.ring";
  const std::string object = runtimetest::readFile(recordPath);
  ASSERT_EQ(plain.size() + 17, object.size());
  EXPECT_EQ(plain + "+", object.substr(0, plain.size() + 1));
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, object.c_str());
  ASSERT_NE(nullptr, mapping);
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_TRUE(base && VirtualQuery(base, &info, sizeof info) != 0);
  std::vector<plwrt::ring::Record> records;
  EXPECT_TRUE(plwrt::ring::readRing(base, info.RegionSize, 0, records).valid);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("in the fallback ring", tracefiles::lineText(records[0].text));
  UnmapViewOfFile(base);
  CloseHandle(mapping);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(recordPath.c_str()));  // gone with it
  CloseHandle(squatter);
}
#endif

TEST(RingReader, RejectsBytesThatAreNotARing) {
  alignas(8) unsigned char bytes[4096] = {0};
  std::vector<plwrt::ring::Record> out;
  EXPECT_FALSE(plwrt::ring::readRing(bytes, sizeof bytes, 0, out).valid);
  std::memcpy(bytes, plwrt::ring::kMagic, sizeof plwrt::ring::kMagic);
  const uint32_t header[3] = {plwrt::ring::kVersion, 512, 100};  // 100 slots do not fit in 4 KiB
  std::memcpy(bytes + 8, header, sizeof header);
  EXPECT_FALSE(plwrt::ring::readRing(bytes, sizeof bytes, 0, out).valid);
  const uint32_t fits[3] = {plwrt::ring::kVersion, 512, 7};
  std::memcpy(bytes + 8, fits, sizeof fits);
  EXPECT_TRUE(plwrt::ring::readRing(bytes, sizeof bytes, 0, out).valid);
  EXPECT_FALSE(plwrt::ring::readRing(bytes + 1, sizeof bytes - 8, 0, out).valid);  // misaligned
  EXPECT_TRUE(out.empty());
}

}  // namespace
