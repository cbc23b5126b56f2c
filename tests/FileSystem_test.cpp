#include "FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <sys/stat.h>
#endif

namespace {

using file_system::Directory;
using file_system::File;
using Names = std::vector<std::string>;

#ifdef _WIN32
using Clock = std::chrono::steady_clock;

// Holds `path` open as a virus scanner or a C runtime reader does: sharing
// read and write, not delete.
HANDLE Hold(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A held new file is waited for, about a second; a held old one is not.
TEST(FileSystemTest, RenamingWaitsOnlyForAHeldNewFile) {
  TempDir dir;
  const fs::path temp = dir.path() / "temp", target = dir.path() / "input.txt";
  WriteFile(target, "old\n");
  Directory directory;
  fs::path name;
  bool exists;
  ASSERT_EQ(directory.Open(target, &name, &exists), 0);
  ASSERT_TRUE(exists);
  File none;  // the test's files are not open here
  {
    SCOPED_TRACE("the new file is let go in time");
    WriteFile(temp, "new\n");
    HANDLE held = Hold(temp);
    std::thread release([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CloseHandle(held);
    });
    EXPECT_EQ(directory.Rename(&none, "temp", name, nullptr), 0);
    release.join();
    EXPECT_EQ(ReadFile(target), "new\n");
  }
  {
    SCOPED_TRACE("the new file is never let go");
    WriteFile(temp, "newer\n");
    HANDLE held = Hold(temp);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(directory.Rename(&none, "temp", name, nullptr), EACCES);
    EXPECT_EQ(directory.Remove("temp"), EACCES);
    const Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(10));
    CloseHandle(held);
    EXPECT_EQ(directory.Remove("temp"), 0);
    EXPECT_EQ(ReadFile(target), "new\n");
  }
  {
    SCOPED_TRACE("the old file is held");
    WriteFile(temp, "newer\n");
    HANDLE held = Hold(target);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(directory.Rename(&none, "temp", name, nullptr), EACCES);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    CloseHandle(held);
    EXPECT_EQ(ReadFile(target), "new\n");
    EXPECT_EQ(dir.Entries(), (Names{"input.txt", "temp"}));
  }
}

// A new file is held from its creation until it is closed: a program that
// does not share deleting cannot open it meanwhile, and it can be removed
// all the same.  Renaming it closes it.
TEST(FileSystemTest, ANewFileIsHeldAgainstOthers) {
  TempDir dir;
  Directory directory;
  fs::path name;
  bool exists;
  ASSERT_EQ(directory.Open(dir.path() / "input.txt", &name, &exists), 0);
  {
    File file;
    ASSERT_EQ(directory.CreateNew("new", true, &file), 0);
    EXPECT_EQ(file.Rewrite("new\n"), 0);
    EXPECT_EQ(Hold(dir.path() / "new"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(directory.Remove("new"), 0);
  }
  EXPECT_EQ(dir.Entries(), Names{});
  File file;
  ASSERT_EQ(directory.CreateNew("newer", true, &file), 0);
  EXPECT_EQ(file.Rewrite("new\n"), 0);
  EXPECT_EQ(directory.Rename(&file, "newer", name, nullptr), 0);
  EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "new\r\n");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}
#else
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
  EXPECT_EQ(directory.Rename(&temp, ".new", name, &old), 0);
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
#endif

}  // namespace
