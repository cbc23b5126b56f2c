#include "FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestSupport.h"

// Windows has no Directory: it writes in place, which the end-to-end tests
// show.
#ifndef _WIN32
#include <sys/stat.h>

namespace {

using file_system::Directory;
using file_system::File;
using Names = std::vector<std::string>;

// Once open, a directory stays the one found, though the path to it is
// renamed and a link to another directory put in its place: every step of
// a replacement still acts on the file found.
TEST(FileSystemTest, ADirectoryStaysTheOneFound) {
  TempDir top;
  for (const char* dir : {"found", "other"}) {
    fs::create_directory(top.path() / dir);
    WriteFile(top.path() / dir / "input.txt", std::string(dir) + "\n");
  }
  Directory directory;
  fs::path name;
  bool exists;
  ASSERT_EQ(directory.Open(top.path() / "found" / "input.txt", &name, &exists),
            0);
  EXPECT_EQ(name, "input.txt");
  EXPECT_TRUE(exists);

  fs::rename(top.path() / "found", top.path() / "moved");
  fs::create_directory_symlink("other", top.path() / "found");
  const fs::path moved = top.path() / "moved", other = top.path() / "other";
  chmod((moved / "input.txt").c_str(), 0604);

  File old, temp, spare;
  ASSERT_EQ(directory.OpenToWrite(name, &old), 0);
  ASSERT_EQ(directory.CreateNew(".new", true, &temp), 0);
  ASSERT_EQ(directory.CreateNew(".spare", true, &spare), 0);
  EXPECT_EQ(directory.CreateNew(".spare", true, &spare), EEXIST);
  EXPECT_EQ(temp.CopyAttributesOf(old), 0);
  EXPECT_EQ(temp.Rewrite("new\n"), 0);
  EXPECT_EQ(directory.Rename(".new", name, true), 0);
  EXPECT_EQ(directory.Rename(".spare", name, false), EEXIST);
  EXPECT_EQ(directory.Remove(".spare"), 0);

  EXPECT_EQ(ReadFile(moved / "input.txt"), "new\n");
  struct stat info;
  ASSERT_EQ(stat((moved / "input.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(EntriesOf(moved), Names{"input.txt"});
  EXPECT_EQ(ReadFile(other / "input.txt"), "other\n");
  EXPECT_EQ(EntriesOf(other), Names{"input.txt"});
}

// A link put in the place of the file once it was found is not followed.
TEST(FileSystemTest, ALinkPutInTheFilesPlaceIsNotFollowed) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  WriteFile(dir.path() / "victim.txt", "old\n");
  Directory directory;
  fs::path name;
  bool exists;
  ASSERT_EQ(directory.Open(dir.path() / "input.txt", &name, &exists), 0);
  fs::remove(dir.path() / "input.txt");
  fs::create_symlink("victim.txt", dir.path() / "input.txt");
  File file;
  EXPECT_EQ(directory.OpenToWrite(name, &file), ELOOP);
  EXPECT_EQ(ReadFile(dir.path() / "victim.txt"), "old\n");
}

}  // namespace
#endif
