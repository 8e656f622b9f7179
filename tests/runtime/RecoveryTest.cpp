// A trace whose file or folder disappears while it is in use: the next write
// notices it, makes the folder again and starts the next file; attempts that
// fail use up no sequence number. POSIX only: the folder of open files cannot
// be removed on Windows.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using RecoveryTest = RuntimeTest;

TEST_F(RecoveryTest, ADeletedFileOrFolderStartsTheNextFileAndNoLineIsLost) {
  const std::string sub = folder() + "/sub";
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("lost");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));

  // The file alone.
  std::filesystem::remove(sub + "/" + files("lost", sub).at(0));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "file gone"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  ASSERT_EQ(1u, files("lost", sub).size());
  EXPECT_NE(std::string::npos, files("lost", sub)[0].find("_000002.log"));

  // The folder, replaced by a plain file for a while: writing fails, the
  // lines wait in the journal, no sequence number is used up.
  std::filesystem::remove_all(sub);
  std::ofstream(sub) << "x";
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "folder gone"));
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ(PLWR_E_IO, lastError());
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  std::filesystem::remove(sub);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "back"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  const std::vector<std::string> now = files("lost", sub);
  ASSERT_EQ(1u, now.size());
  EXPECT_NE(std::string::npos, now[0].find("_000003.log"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ((std::vector<std::string>{"folder gone", "back"}), fileTexts(sub + "/" + now[0]));
}

}  // namespace
