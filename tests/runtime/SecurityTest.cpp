// A trace on a machine shared with other users: private file and folder
// modes under every umask, and ring names that others cannot squat. POSIX
// only. The case that needs a second user runs when the test runs as root
// (the object is given to uid 65534); elsewhere it is skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RuntimeFixture.h"
#include "TailTool.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;
using tailtool::kOtherUid;
using tailtool::makeFifo;
using tailtool::makeFolder;
using tailtool::objectName;
using tailtool::Outcome;
using tailtool::Planted;
using tailtool::ringImage;
using tailtool::runTool;
using tailtool::secondUser;

using SecurityTest = RuntimeTest;

// Each pair of umask and mode creates two instances of one name: one in a folder two levels deep
// that does not exist yet, one in a folder that does. The first shows the modes the runtime gives
// to what it makes, the second that it leaves a folder it finds alone.
TEST_F(SecurityTest, FilesAndFoldersArePrivateUnderEveryUmask) {
  struct Mode {
    const char* env;  // PLWRT_FILE_MODE, null: unset
    mode_t file;      // before the umask
    mode_t folder;
  };
  // The text is read as octal with or without a leading zero, and a folder gets the execute bit
  // wherever the file has the read bit: 664 gives 0775. 0999 is not octal and gives the same modes
  // as no setting.
  const Mode modes[] = {
      {nullptr, 0640, 0750}, {"0600", 0600, 0700}, {"664", 0664, 0775}, {"0999", 0640, 0750}};
  const std::string existing = folder() + "/existing";
  ASSERT_EQ(0, mkdir(existing.c_str(), 0755));
  // mkdir's mode is reduced by the umask the test was started with; chmod's is not, so the later
  // check for 0755 holds under any.
  ASSERT_EQ(0, chmod(existing.c_str(), 0755));
  int round = 0;
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string("umask ") + std::to_string(mask) + ", PLWRT_FILE_MODE " +
                   (m.env ? m.env : "unset"));
      if (m.env)
        setenv("PLWRT_FILE_MODE", m.env, 1);
      else
        unsetenv("PLWRT_FILE_MODE");
      const mode_t before = umask(mask);
      const std::string name = "private" + std::to_string(round++);
      const std::string made = folder() + "/" + name + "/deeper";
      PlwrHandle h = 0, h2 = 0;
      const PlwrInitRecord r = record(name.c_str(), 0, 4);
      const PlwrInitRecord noRing = record(name.c_str());
      const bool created = PLWR_CreateInstance(&h, &r, made.c_str()) == 1 &&
                           PLWR_CreateInstance(&h2, &noRing, existing.c_str()) == 1;
      // The umask belongs to the whole process, so it is put back before the first assertion that
      // could leave the test.
      umask(before);
      ASSERT_TRUE(created);
      struct stat info;
      ASSERT_EQ(1u, files(name, made).size());
      ASSERT_EQ(0, stat((made + "/" + files(name, made)[0]).c_str(), &info));
      // With umask 022 and 664, the file is 0664 & ~022 = 0644 and its folders are 0775 & ~022 =
      // 0755.
      EXPECT_EQ(m.file & ~mask, info.st_mode & 0777);
      for (const std::string& f : {made, folder() + "/" + name}) {
        ASSERT_EQ(0, stat(f.c_str(), &info));
        EXPECT_EQ(m.folder & ~mask, info.st_mode & 0777) << f;
      }
      ASSERT_EQ(0, stat(existing.c_str(), &info));
      EXPECT_EQ(0755u, info.st_mode & 0777);  // used as it is
      ASSERT_EQ(0, stat(objectName(getpid(), name).insert(0, "/dev/shm").c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 0777);  // the ring, whatever the umask
      ASSERT_EQ(1, PLWR_DeleteInstance(h));
      ASSERT_EQ(1, PLWR_DeleteInstance(h2));
    }
  }
  unsetenv("PLWRT_FILE_MODE");
}

// Something is planted under the ring's plain name before the instance is created; the tail tool,
// given only pid and trace name, must then find the real ring and print its one record.
TEST_F(SecurityTest, ASquattedRingNameCostsTheTraceNothing) {
  struct Case {
    const char* what;
    bool foreign;  // needs root
    bool reused;   // the plain name is ours again
  };
  const Case cases[] = {
      {"our own leftover", false, true},
      {"a folder", false, false},
      {"a FIFO", false, false},
      {"a link to our own object", false, false},
      {"an object of another user", true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && !secondUser(c.what)) continue;
    const std::string name = "squat" + std::to_string(round++);
    const std::string plain = objectName(getpid(), name);
    // Declared outside the branches so that the planted objects are held until the round ends,
    // while the trace and the tool run.
    std::unique_ptr<Planted> squatter;
    std::unique_ptr<Planted> target;
    const std::string what = c.what;
    if (what == "our own leftover") {
      squatter.reset(new Planted(plain, ringImage(2, getpid(), {"old"})));
    } else if (what == "a folder") {
      squatter.reset(new Planted(plain, makeFolder));
    } else if (what == "a FIFO") {
      squatter.reset(new Planted(plain, makeFifo));
    } else if (what == "a link to our own object") {
      // The target is a well-formed ring, so a runtime or tool that followed the link would show
      // up by the text "forged".
      target.reset(new Planted(plain + "-target", ringImage(2, getpid(), {"forged"})));
      const std::string to = target->path();
      squatter.reset(new Planted(plain, nullptr));
      ASSERT_EQ(0, symlink(to.c_str(), squatter->path().c_str()));
    } else {
      squatter.reset(new Planted(plain, ringImage(2, getpid(), {"forged"})));
      ASSERT_EQ(0, fchown(squatter->fd(), kOtherUid, kOtherUid));
    }
    // The link is made by symlink after its holder was constructed, so ok() is not required there.
    ASSERT_TRUE(squatter->ok() || what == "a link to our own object");

    PlwrHandle h = 0;
    const PlwrInitRecord r = record(name.c_str(), 0, 4);
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "the real record"));
    const Outcome o = runTool({std::to_string(getpid()), name});
    EXPECT_EQ(0, o.code) << o.err;
    const std::vector<std::string> lines = splitLines(o.out);
    ASSERT_EQ(1u, lines.size()) << o.out;
    EXPECT_EQ("the real record", tracefiles::lineText(lines[0]));
    const std::vector<std::string> listed = splitLines(runTool({"--list"}).out);
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), std::to_string(getpid()) + " " + name));
    struct stat info;
    // lstat looks at the link itself; stat would follow it to our own regular object and take the
    // planted name for a ring. The folder and the FIFO fail S_ISREG, the foreign object the owner
    // check.
    const bool plainIsRing = lstat(("/dev/shm" + plain).c_str(), &info) == 0 &&
                             S_ISREG(info.st_mode) && info.st_uid == getuid();
    EXPECT_EQ(c.reused, plainIsRing);
    if (!c.reused) {
      EXPECT_NE(std::string::npos, o.err.find("skipping " + plain)) << o.err;
    }
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    // The fallback ring goes with its trace.
    EXPECT_EQ(1, runTool({std::to_string(getpid()), name}).code);
    // Neither form of the entry may remain: a plain one would mean a live ring, one ending in
    // "dead" a ring left behind.
    const std::string ring = std::to_string(getpid()) + " " + name;
    const std::vector<std::string> after = splitLines(runTool({"--list", "--all"}).out);
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), ring));
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), ring + " dead"));
  }
}

}  // namespace
