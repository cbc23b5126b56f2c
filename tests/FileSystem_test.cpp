// Windows only: a file held open without leave to delete it.

#include "FileSystem.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace {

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
  {
    SCOPED_TRACE("the new file is let go in time");
    WriteFile(temp, "new\n");
    HANDLE held = Hold(temp);
    std::thread release([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CloseHandle(held);
    });
    EXPECT_EQ(file_system::RenameOver(temp, target, true), 0);
    release.join();
    EXPECT_EQ(ReadFile(target), "new\n");
  }
  {
    SCOPED_TRACE("the new file is never let go");
    WriteFile(temp, "newer\n");
    HANDLE held = Hold(temp);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(file_system::RenameOver(temp, target, true), EACCES);
    EXPECT_EQ(file_system::RemoveFile(temp), EACCES);
    const Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(10));
    CloseHandle(held);
    EXPECT_EQ(file_system::RemoveFile(temp), 0);
    EXPECT_EQ(ReadFile(target), "new\n");
  }
  {
    SCOPED_TRACE("the old file is held");
    WriteFile(temp, "newer\n");
    HANDLE held = Hold(target);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(file_system::RenameOver(temp, target, true), EACCES);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    CloseHandle(held);
    EXPECT_EQ(ReadFile(target), "new\n");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"input.txt", "temp"}));
  }
}

}  // namespace
