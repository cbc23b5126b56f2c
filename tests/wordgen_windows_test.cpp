// The Windows program, written in place as the C runtime's "w" open writes
// it: what a reader, a read-only file and a virus scanner see.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

namespace {

TEST(WordgenWindowsTest, ADirectoryInTheWayIsReported) {
  TempDir dir;
  fs::create_directory(dir.path() / "input.txt");
  ExpectFailed(RunWordgen(dir.path()), "Is a directory");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "input.txt"));
}

// A reader that holds "input.txt" open as the C runtime does, sharing read
// and write but not delete, reads the whole list once the run is over.
TEST(WordgenWindowsTest, AFileHeldOpenIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", std::string(20000, '9') + "\n");
  HANDLE held = CreateFileW((dir.path() / "input.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  const Result run = RunWordgen(dir.path());

  std::string list(30000, '\0');
  DWORD read = 0;
  ReadFile(held, list.data(), static_cast<DWORD>(list.size()), &read, nullptr);
  CloseHandle(held);
  list.resize(read);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(IsWholeList(list, kLineEnd));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// A read-only file is refused, as a plain open for writing refuses it.
TEST(WordgenWindowsTest, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const fs::path file = dir.path() / "input.txt";
  WriteFile(file, "old\n");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ExpectFailed(RunWordgen(dir.path()), "Permission denied");
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(file), "old\n");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// The owner, group and DACL of `path`, as text.
std::wstring SecurityOf(const fs::path& path) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION |
                                     GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr,
                            nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return L"(unreadable)";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, parts, &text, nullptr);
  std::wstring result = text ? text : L"(unconvertible)";
  LocalFree(text);
  LocalFree(descriptor);
  return result;
}

// Gives `path` the DACL written as `sddl`, not inherited.
bool SetDacl(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD error = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return error == ERROR_SUCCESS;
}

// The list is written in place, as the C runtime's "w" open writes it, so
// the file keeps its attributes and security, and nothing is made beside
// it, even with a virus scanner or indexer about: here a thread that holds
// every file it finds in the directory open, as one does, sharing read and
// write but not delete.  A second run works as the first did.  (Wine makes
// a file's DACL from its Unix mode.)
struct AttributesCase {
  std::string name;
  bool exists;
  DWORD attributes;
  const wchar_t* dacl;
};

class WordgenWindowsAttributesTest
    : public ::testing::TestWithParam<AttributesCase> {};

TEST_P(WordgenWindowsAttributesTest, TheFileKeepsItsAttributesAndSecurity) {
  const AttributesCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "input.txt";
  if (c.exists) {
    WriteFile(file, "old\n");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), c.attributes));
    if (c.dacl) {
      ASSERT_TRUE(SetDacl(file, c.dacl));
    }
  }
  const std::wstring security = c.exists ? SecurityOf(file) : L"";
  std::atomic<bool> running{true};
  std::vector<std::string> seen;  // by the scanner, but for input.txt
  std::thread scanner([&] {
    std::vector<HANDLE> held;
    while (running) {
      for (const std::string& name : dir.Entries()) {
        HANDLE handle =
            CreateFileW((dir.path() / name).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        held.push_back(handle);
        if (name != "input.txt") seen.push_back(name);
      }
    }
    for (HANDLE handle : held) CloseHandle(handle);
  });
  const Result first = RunWordgen(dir.path());
  const Result second = RunWordgen(dir.path());
  running = false;
  scanner.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(IsWholeList(ReadFile(file), kLineEnd));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  EXPECT_EQ(seen, Names{});
  if (!c.exists) return;
  const DWORD kWritten = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & ~kWritten,
            c.attributes & ~kWritten);
  EXPECT_EQ(SecurityOf(file), security);
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenWindowsAttributesTest,
    ::testing::Values(
        AttributesCase{"no file yet", false, 0, nullptr},
        AttributesCase{"a plain file", true, FILE_ATTRIBUTE_NORMAL, nullptr},
        AttributesCase{"hidden and system", true,
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr},
        AttributesCase{"a DACL of its own", true, FILE_ATTRIBUTE_NORMAL,
                       L"D:P(A;;FA;;;WD)(A;;FA;;;SY)"}),
    RowName());

// A reader that opens "input.txt" again and again as the C runtime's "r"
// does, sharing read and write but not delete, is never refused while runs
// write it.
TEST(WordgenWindowsTest, AReaderIsNeverRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "input.txt";
  WriteFile(file, "old\n");
  std::atomic<bool> running{true};
  int opens = 0, refused = 0;
  std::thread reader([&] {
    while (running) {
      HANDLE handle = CreateFileW(
          file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ++opens;
      if (handle == INVALID_HANDLE_VALUE) {
        ++refused;
      } else {
        CloseHandle(handle);
      }
    }
  });
  for (int run = 0; run < 50; ++run) {
    const Result result = RunWordgen(dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
  }
  running = false;
  reader.join();
  EXPECT_EQ(refused, 0) << "of " << opens << " opens";
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}
}  // namespace
