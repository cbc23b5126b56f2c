#include "ReplacementFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"

namespace {

using Names = std::vector<std::string>;

void Replace(const fs::path& target, const std::string& content) {
  ReplacementFile file(target);
  file.stream() << content;
  file.Commit();
}

TEST(ReplacementFileTest, CommitReplacesTheWholeFile) {
  TempDir dir;
  const fs::path target = dir.path() / "input.txt";
  WriteFile(target, std::string(100000, 'o'));
  Replace(target, "new\n");
  EXPECT_EQ(ReadFile(target), "new" + kLineEnd);
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

TEST(ReplacementFileTest, WithoutCommitTheOldFileStays) {
  TempDir dir;
  const fs::path target = dir.path() / "input.txt";
  WriteFile(target, "old\n");
  {
    ReplacementFile file(target);
    file.stream() << "new\n";
    EXPECT_EQ(dir.Entries().size(), 2u);
  }
  EXPECT_EQ(ReadFile(target), "old\n");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

TEST(ReplacementFileTest, FailedRenameThrowsAndCleansUp) {
  TempDir dir;
  const fs::path target = dir.path() / "input.txt";
  fs::create_directory(target);
  {
    ReplacementFile file(target);
    file.stream() << "new\n";
    EXPECT_THROW(file.Commit(), std::system_error);
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

TEST(ReplacementFileTest, MissingDirectoryThrowsTheSystemReason) {
  TempDir dir;
  try {
    ReplacementFile file(dir.path() / "missing" / "input.txt");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

#ifndef _WIN32
// Each case links "input.txt" in one way; the file the chain ends at gets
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.path() / "real.txt", "old\n");
    WriteFile(dir.path() / "sub" / "real.txt", "old\n");
    for (const auto& [link, to] : c.links)
      fs::create_symlink(to, dir.path() / link);
    if (c.target != "real.txt") fs::remove(dir.path() / "real.txt");

    Replace(dir.path() / "input.txt", "new\n");

    EXPECT_EQ(ReadFile(dir.path() / c.target), "new\n");
    for (const auto& [link, to] : c.links)
      EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    EXPECT_EQ(dir.Entries(), c.entries);
  }
}

TEST(ReplacementFileTest, LinkLoopThrows) {
  TempDir dir;
  fs::create_symlink("b", dir.path() / "input.txt");
  fs::create_symlink("input.txt", dir.path() / "b");
  try {
    ReplacementFile file(dir.path() / "input.txt");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(dir.Entries(), (Names{"b", "input.txt"}));
}
#endif

}  // namespace
