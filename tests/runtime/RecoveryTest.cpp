// A trace whose folder disappears: the put that needs a new file fails with
// an I/O error, and the trace writes again once the folder is back. POSIX
// only: the folder of open files cannot be removed on Windows.
#include <filesystem>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using RecoveryTest = RuntimeTest;

TEST_F(RecoveryTest, ALostFolderFailsThePutAndTheTraceRecovers) {
  const std::string sub = folder() + "/sub";
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("lost", 1);  // 1 KiB per file
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
  const std::string text(600, 'x');
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  std::filesystem::remove_all(sub);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));  // still fits the (unlinked) file
  EXPECT_EQ(0, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));  // needs a new file
  EXPECT_EQ(PLWR_E_IO, lastError());
  EXPECT_EQ(0, PLWR_PutInstanceWithId(h, 1000, 0, "still lost"));
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "back"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(std::vector<std::string>{"back"}, fileTexts(sub + "/" + files("lost", sub).at(0)));
}

}  // namespace
