#include "NewFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"

namespace {

using file_system::Directory;
using file_system::File;

// A step out of the calling sequence is refused, changing nothing: what
// the old file has cannot be taken once the content is written, and a
// file not linked aside is renamed over nothing.  Dropped, the new file
// leaves nothing in the directory.
TEST(NewFileTest, RefusesAStepOutOfItsSequence) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  Directory directory;
  ASSERT_EQ(directory.Open(dir.path().c_str()), 0);
  File old;
  struct stat info;
  ASSERT_EQ(directory.OpenToRead("input.txt", false, &old), 0);
  ASSERT_EQ(old.Stat(&info), 0);
  {
    NewFile file(directory);
    ASSERT_EQ(file.Create(true), 0);
    ASSERT_EQ(file.Write("new\n"), 0);
    EXPECT_EQ(file.TakeAttributesOf(old, info), EINVAL);
    EXPECT_EQ(file.RenameOver("input.txt"), EINVAL);
  }
  EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "old\n");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

}  // namespace
