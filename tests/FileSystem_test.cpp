#include "FileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using file_system::Directory;
using file_system::File;
using Names = std::vector<std::string>;

// Once open, a directory stays the one opened, though the path to it is
// renamed and a link to another directory put in its place: every step of
// a replacement still acts on the file found.
TEST(FileSystemTest, ADirectoryStaysTheOneOpened) {
  TempDir top;
  for (const char* dir : {"found", "other"}) {
    fs::create_directory(top.path() / dir);
    WriteFile(top.path() / dir / "input.txt", std::string(dir) + "\n");
  }
  Directory directory;
  ASSERT_EQ(directory.Open(top.path() / "found"), 0);

  fs::rename(top.path() / "found", top.path() / "moved");
  fs::create_directory_symlink("other", top.path() / "found");
  const fs::path moved = top.path() / "moved", other = top.path() / "other";
  chmod((moved / "input.txt").c_str(), 0604);

  File old, temp, spare, again;
  struct stat info;
  ASSERT_EQ(directory.OpenName("input.txt", file_system::kAsItIs, &old), 0);
  ASSERT_EQ(old.Stat(&info), 0);
  struct stat named;
  ASSERT_EQ(directory.StatName("input.txt", false, &named), 0);
  EXPECT_EQ(named.st_ino, info.st_ino);
  ASSERT_EQ(directory.CreateNew(".new", true, &temp), 0);
  ASSERT_EQ(directory.CreateNew(".spare", true, &spare), 0);
  EXPECT_EQ(directory.CreateNew(".spare", true, &again), EEXIST);
  // An open file is never opened again over itself.
  EXPECT_EQ(directory.CreateNew(".other", true, &spare), EBADF);
  EXPECT_EQ(directory.OpenName("input.txt", file_system::kAsItIs, &spare),
            EBADF);
  EXPECT_EQ(directory.Open(top.path() / "other"), EBADF);
  EXPECT_EQ(temp.CopyAttributesOf(old, info), 0);
  EXPECT_EQ(temp.Write("new\n"), 0);
  EXPECT_EQ(temp.Close(), 0);
  EXPECT_EQ(directory.Rename(".new", "input.txt", true), 0);
  EXPECT_EQ(directory.Rename(".spare", "input.txt", false), EEXIST);
  EXPECT_EQ(directory.Remove(".spare"), 0);

  EXPECT_EQ(ReadFile(moved / "input.txt"), "new\n");
  struct stat after;
  ASSERT_EQ(stat((moved / "input.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(EntriesOf(moved), Names{"input.txt"});
  EXPECT_EQ(ReadFile(other / "input.txt"), "other\n");
  EXPECT_EQ(EntriesOf(other), Names{"input.txt"});
}

// OpenToWrite follows a link and creates a missing file only when asked,
// and never empties what it opens.
TEST(FileSystemTest, OpenToWriteFollowsAndCreatesOnlyWhenAsked) {
  struct Case {
    const char* name;
    int options;
    int error;
    const char* created;  // the file the open made, if any
  };
  const int follow = file_system::kFollow, create = file_system::kCreate;
  const Case cases[] = {
      {"file", file_system::kAsItIs, 0, nullptr},
      {"file", follow | create, 0, nullptr},
      {"link", file_system::kAsItIs, ELOOP, nullptr},
      {"link", create, ELOOP, nullptr},
      {"link", follow, 0, nullptr},
      {"dangling", follow, ENOENT, nullptr},
      {"dangling", create, ELOOP, nullptr},
      {"dangling", follow | create, 0, "new.txt"},
      {"missing", follow, ENOENT, nullptr},
      {"missing", create, 0, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with options " +
                 std::to_string(c.options));
    TempDir dir;
    WriteFile(dir.path() / "file", "old\n");
    fs::create_symlink("file", dir.path() / "link");
    fs::create_symlink("new.txt", dir.path() / "dangling");
    const Names before = dir.Entries();
    Directory directory;
    ASSERT_EQ(directory.Open(dir.path()), 0);
    File file;
    EXPECT_EQ(directory.OpenName(c.name, c.options, &file), c.error);
    EXPECT_EQ(ReadFile(dir.path() / "file"), "old\n");
    Names expected = before;
    if (c.created) expected.push_back(c.created);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Entries(), expected);
  }
}

#ifdef __linux__
// Locate tells where an open file is now, not the way it was opened; a
// pipe has no such place.  Only Linux tells.
TEST(FileSystemTest, LocateTellsWhereAFileIsNow) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  WriteFile(dir.path() / "sub" / "real.txt", "old\n");
  fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
  Directory directory;
  ASSERT_EQ(directory.Open(dir.path()), 0);
  File file;
  ASSERT_EQ(directory.OpenName("input.txt", file_system::kFollow, &file), 0);
  fs::rename(dir.path() / "sub" / "real.txt", dir.path() / "sub" / "moved");
  std::string path, name;
  ASSERT_EQ(file.Locate(&path, &name), 0);
  EXPECT_EQ(path, fs::canonical(dir.path() / "sub").string());
  EXPECT_EQ(name, "moved");

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_ends[1]),
                     dir.path() / "pipe");
  File pipe;
  ASSERT_EQ(directory.OpenName("pipe", file_system::kFollow, &pipe), 0);
  EXPECT_EQ(pipe.Locate(&path, &name), ENOENT);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}
#endif

}  // namespace
