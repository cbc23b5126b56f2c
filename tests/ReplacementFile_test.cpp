#include "ReplacementFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void Replace(const fs::path& target, const std::string& content) {
  EXPECT_EQ(ReplacementFile(target).Commit(content), 0) << target;
}

TEST(ReplacementFileTest, CommitReplacesTheWholeFile) {
  TempDir dir;
  const fs::path target = dir.path() / "input.txt";
  WriteFile(target, std::string(100000, 'o'));
  Replace(target, "new\n");
  EXPECT_EQ(ReadFile(target), "new" + kLineEnd);
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// Each case puts something in the way of the target; Commit returns the
// system's reason and leaves the directory as it was.
TEST(ReplacementFileTest, FailuresReturnTheSystemReasonAndLeaveNoTrace) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(const fs::path&)> setUp;
    std::errc reason;
    Names entries;
  };
  const Case cases[] = {
      {"a directory",
       "input.txt",
       [](const fs::path& dir) { fs::create_directory(dir / "input.txt"); },
       std::errc::is_a_directory,
       {"input.txt"}},
      {"a missing directory",
       "missing/input.txt",
       [](const fs::path&) {},
       std::errc::no_such_file_or_directory,
       {}},
      {"a file for a directory",
       "file/input.txt",
       [](const fs::path& dir) { WriteFile(dir / "file", "old\n"); },
#ifdef _WIN32
       std::errc::no_such_file_or_directory,  // "path not found", says Windows
#else
       std::errc::not_a_directory,
#endif
       {"file"}},
#ifndef _WIN32
      {"a target with no name",
       ".",
       [](const fs::path&) {},
       std::errc::invalid_argument,
       {}},
      {"a loop of links",
       "loop",
       [](const fs::path& dir) {
         fs::create_symlink("back", dir / "loop");
         fs::create_symlink("loop", dir / "back");
       },
       std::errc::too_many_symbolic_link_levels,
       {"back", "loop"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setUp(dir.path());
    const int error = ReplacementFile(dir.path() / c.target).Commit("new\n");
    EXPECT_EQ(std::error_code(error, std::generic_category()), c.reason);
    EXPECT_EQ(dir.Entries(), c.entries);
  }
}

#ifdef _WIN32
// A reason that the C runtime has no errno value for is given in the
// system's own words, not as another errno's: a name that Windows refuses.
TEST(ReplacementFileTest, AReasonWithNoErrnoIsTheSystems) {
  TempDir dir;
  const int reason = ReplacementFile(dir.path() / "in<put.txt").Commit("new\n");
  ASSERT_LT(reason, 0) << ReplacementFile::Reason(reason);
  char text[512] = "";
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(-reason), 0, text, sizeof text, nullptr);
  ASSERT_GT(size, 0u);
  std::string expected(text, size);
  expected.erase(expected.find_last_not_of("\r\n ") + 1);
  EXPECT_EQ(ReplacementFile::Reason(reason), expected);
  EXPECT_EQ(dir.Entries(), Names{});
}
#endif

#ifndef _WIN32
// Each case links "input.txt" in one way; the file the links lead to gets
// the new content and every link stays a link.
TEST(ReplacementFileTest, SymbolicLinksAreFollowed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, to
    std::string target;
    Names entries;
  };
  const Case cases[] = {
      {"relative",
       {{"input.txt", "real.txt"}},
       "real.txt",
       {"input.txt", "real.txt", "sub"}},
      {"chain",
       {{"input.txt", "one"}, {"one", "sub/two"}, {"sub/two", "real.txt"}},
       "sub/real.txt",
       {"input.txt", "one", "sub"}},
      {"dangling",
       {{"input.txt", "sub/new.txt"}},
       "sub/new.txt",
       {"input.txt", "sub"}},
      {"through a linked directory",
       {{"input.txt", "dir/real.txt"}, {"dir", "sub"}},
       "sub/real.txt",
       {"dir", "input.txt", "sub"}},
      {"up and down again",
       {{"input.txt", "sub/../sub/./real.txt"}},
       "sub/real.txt",
       {"input.txt", "sub"}},
      {"absolute",
       {{"input.txt", "/sub/real.txt"}},
       "sub/real.txt",
       {"input.txt", "sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.path() / "real.txt", "old\n");
    WriteFile(dir.path() / "sub" / "real.txt", "old\n");
    for (const auto& [link, to] : c.links) {
      // A link to "/x" stands for one to the absolute name of "x".
      const fs::path absolute = dir.path().string() + to;
      fs::create_symlink(to[0] == '/' ? absolute : fs::path(to),
                         dir.path() / link);
    }
    if (c.target != "real.txt") fs::remove(dir.path() / "real.txt");

    Replace(dir.path() / "input.txt", "new\n");

    EXPECT_EQ(ReadFile(dir.path() / c.target), "new\n");
    for (const auto& [link, to] : c.links)
      EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    EXPECT_EQ(dir.Entries(), c.entries);
  }
}

#endif

}  // namespace
