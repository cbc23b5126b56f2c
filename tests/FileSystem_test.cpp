#include "FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using file_system::Directory;
using file_system::File;
using file_system::WriteOpen;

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
  ASSERT_EQ(directory.Open((top.path() / "found").c_str()), 0);
  fs::rename(top.path() / "found", top.path() / "moved");
  fs::create_directory_symlink("other", top.path() / "found");
  const fs::path moved = top.path() / "moved", other = top.path() / "other";

  File old, temp;
  ASSERT_EQ(directory.OpenName("input.txt", WriteOpen::kNameItself, &old), 0);
  ASSERT_EQ(directory.CreateNew(".new", &temp), 0);
  EXPECT_EQ(temp.Write("new\n"), 0);
  EXPECT_EQ(temp.Close(), 0);
  EXPECT_EQ(directory.Rename(".new", "input.txt"), 0);

  EXPECT_EQ(ReadFile(moved / "input.txt"), "new\n");
  EXPECT_EQ(EntriesOf(moved), Names{"input.txt"});
  EXPECT_EQ(ReadFile(other / "input.txt"), "other\n");
}

// An object that is open already is never opened again over itself, and
// every call on one that is not open fails, without touching anything:
// both with EBADF.
TEST(FileSystemTest, EveryCallOnAnObjectNotOpenFailsWithEbadf) {
  TempDir dir;
  WriteFile(dir.path() / "file", "old\n");
  Directory directory, unopened;
  ASSERT_EQ(directory.Open(dir.path().c_str()), 0);
  File file, closed;
  ASSERT_EQ(directory.CreateNew("new", &file), 0);
  const std::string path = (dir.path() / "file").string(),
                    dirPath = dir.path().string();
  struct stat info {};
  file_system::Location where;
  Patience patience(std::chrono::milliseconds(0));
  const struct {
    const char* name;
    std::function<int()> call;
  } calls[] = {
      {"Directory::Open, open",
       [&] { return directory.Open(dirPath.c_str()); }},
      {"CreateNew into an open file",
       [&] { return directory.CreateNew("other", &file); }},
      {"CreateUnnamed into an open file",
       [&] { return directory.CreateUnnamed(true, &file); }},
      {"OpenName into an open file",
       [&] {
         return directory.OpenName("file", WriteOpen::kNameItself, &file);
       }},
      {"OpenToRead into an open file",
       [&] { return directory.OpenToRead("file", false, &file); }},
      {"OpenToLook into an open file",
       [&] { return directory.OpenToLook("file", &file); }},
      {"File::Open, open",
       [&] { return file.Open(path.c_str(), WriteOpen::kNameItself); }},
      {"File::LookAt, open", [&] { return file.OpenToLook(path.c_str()); }},
      {"Stat", [&] { return closed.Stat(&info); }},
      {"Write", [&] { return closed.Write("x"); }},
      {"Locate", [&] { return closed.Locate(&where); }},
      {"Lock", [&] { return closed.Lock(&patience); }},
      {"Empty", [&] { return closed.Empty(); }},
      {"CloseKeepingOpen",
       [&] {
         bool named;
         return closed.CloseKeepingOpen(&named);
       }},
      {"Close", [&] { return closed.Close(); }},
      {"CheckUnlocked", [&] { return closed.CheckUnlocked(); }},
      {"TakeLease", [&] { return closed.TakeLease(); }},
      {"CheckWritable", [&] { return unopened.CheckWritable("file", false); }},
      {"CopyAttributesOf, onto one not open",
       [&] { return closed.CopyAttributesOf(file, info); }},
      {"CopyAttributesOf, of one not open",
       [&] { return file.CopyAttributesOf(closed, info); }},
      {"Directory::Stat", [&] { return unopened.Stat(&info); }},
      {"StatName", [&] { return unopened.StatName("file", false, &info); }},
      {"OpenName",
       [&] {
         return unopened.OpenName("file", WriteOpen::kNameItself, &closed);
       }},
      {"OpenToRead",
       [&] { return unopened.OpenToRead("file", false, &closed); }},
      {"OpenToLook", [&] { return unopened.OpenToLook("file", &closed); }},
      {"CreateNew", [&] { return unopened.CreateNew("other", &closed); }},
      {"CreateUnnamed", [&] { return unopened.CreateUnnamed(true, &closed); }},
      {"Link, in a directory not open",
       [&] { return unopened.Link(file, "linked"); }},
      {"Link, of a file not open",
       [&] { return directory.Link(closed, "linked"); }},
      {"CheckRenameAllowed",
       [&] { return unopened.CheckRenameAllowed("file"); }},
      {"Rename", [&] { return unopened.Rename("file", "other"); }},
      {"Remove", [&] { return unopened.Remove("file"); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), EBADF) << c.name;
  EXPECT_TRUE(unopened.MayBeAppendOnly()) << "it cannot tell";
  EXPECT_EQ(dir.Entries(), (Names{"file", "new"}));
}

// Each way of opening follows a link and creates a missing file only as
// it says, never empties what it opens, and a look needs no right to write.
TEST(FileSystemTest, EachOpenFollowsAndCreatesAsItSays) {
  struct Case {
    const char* name;
    int how;  // a WriteOpen, or -1 for OpenToLook
    int error;
    const char* created;  // the file the open made, if any
  };
  constexpr int kLook = -1;
  const int itself = static_cast<int>(WriteOpen::kNameItself),
            follow = static_cast<int>(WriteOpen::kFollowLinks),
            plain = static_cast<int>(WriteOpen::kAsThePlainWrite);
  const Case cases[] = {
      {"file", itself, 0, nullptr},
      {"file", plain, 0, nullptr},
      {"file", kLook, 0, nullptr},
      {"link", itself, ELOOP, nullptr},
      {"link", follow, 0, nullptr},
      {"link", kLook, 0, nullptr},
      {"dangling", follow, ENOENT, nullptr},
      {"dangling", itself, ELOOP, nullptr},
      {"dangling", kLook, ENOENT, nullptr},
      {"dangling", plain, 0, "new.txt"},
      {"missing", follow, ENOENT, nullptr},
      {"missing", itself, ENOENT, nullptr},
      {"missing", plain, 0, "missing"},
      {"readonly", kLook, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " opened as " + std::to_string(c.how));
    TempDir dir;
    WriteFile(dir.path() / "file", "old\n");
    WriteFile(dir.path() / "readonly", "old\n");
    chmod((dir.path() / "readonly").c_str(), 0);
    fs::create_symlink("file", dir.path() / "link");
    fs::create_symlink("new.txt", dir.path() / "dangling");
    Names expected = dir.Entries();
    Directory directory;
    ASSERT_EQ(directory.Open(dir.path().c_str()), 0);
    File file;
    EXPECT_EQ(
        c.how == kLook
            ? directory.OpenToLook(c.name, &file)
            : directory.OpenName(c.name, static_cast<WriteOpen>(c.how), &file),
        c.error);
    EXPECT_EQ(ReadFile(dir.path() / "file"), "old\n");
    if (c.created) expected.push_back(c.created);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Entries(), expected);
  }
}

// An unnamed file is in no directory until it is linked, under a name that
// must be free; once linked, it is the file written, which the object
// still holds, but for no one to write.
TEST(FileSystemTest, AnUnnamedFileHasANameOnlyOnceLinked) {
  TempDir dir;
  WriteFile(dir.path() / "taken", "old\n");
  Directory directory;
  ASSERT_EQ(directory.Open(dir.path().c_str()), 0);
  File file;
  const int error = directory.CreateUnnamed(true, &file);
  if (error == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
  ASSERT_EQ(error, 0);
  EXPECT_EQ(file.Write("new\n"), 0);
  bool named = false;
  EXPECT_EQ(file.CloseKeepingOpen(&named), 0);
  EXPECT_TRUE(named);
  EXPECT_EQ(dir.Entries(), Names{"taken"});
  EXPECT_EQ(directory.Link(file, "taken"), EEXIST);
  ASSERT_EQ(directory.Link(file, "input.txt"), 0);
  EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "new\n");
  // Still open, it is open for writing to no one.
  File reader;
  ASSERT_EQ(directory.OpenToRead("input.txt", false, &reader), 0);
  EXPECT_EQ(reader.TakeLease(), 0);
  EXPECT_TRUE(reader.LeaseKept());
  reader.GiveBackLease();
  EXPECT_EQ(fs::status(dir.path() / "input.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(dir.path() / "taken"), "old\n");
}

// The lock is one of the open file, not of the process and not flock's: a
// second open of the same file waits for it as long as its patience lasts,
// at least that long by the monotonic clock, and uses it up; flock does
// not hold it.
TEST(FileSystemTest, ALockWaitsForAnotherOpenOfTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "input.txt";
  WriteFile(path, "old\n");
  const int flocked = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(flocked, LOCK_EX), 0);
  File first, second;
  ASSERT_EQ(first.Open(path.c_str(), WriteOpen::kNameItself), 0);
  ASSERT_EQ(second.Open(path.c_str(), WriteOpen::kNameItself), 0);
  Patience ample(std::chrono::milliseconds(1000));
  EXPECT_EQ(first.Lock(&ample), 0);
  const auto start = std::chrono::steady_clock::now();
  Patience brief(std::chrono::milliseconds(50));
  EXPECT_EQ(second.Lock(&brief), EWOULDBLOCK);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(50));
  std::chrono::milliseconds step = Patience::kFirstStep;
  EXPECT_FALSE(brief.Pause(&step)) << "some patience was left";
  EXPECT_EQ(first.Close(), 0);
  EXPECT_EQ(second.Lock(&brief), 0);
  close(flocked);
}

// Locate tells where an open file is now, not the way it was opened; a
// pipe has no such place.
TEST(FileSystemTest, LocateTellsWhereAFileIsNow) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  WriteFile(dir.path() / "sub" / "real.txt", "old\n");
  fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
  Directory directory;
  ASSERT_EQ(directory.Open(dir.path().c_str()), 0);
  File file;
  ASSERT_EQ(directory.OpenToLook("input.txt", &file), 0);
  fs::rename(dir.path() / "sub" / "real.txt", dir.path() / "sub" / "moved");
  file_system::Location where;
  ASSERT_EQ(file.Locate(&where), 0);
  EXPECT_EQ(std::string(where.directory),
            fs::canonical(dir.path() / "sub").string());
  EXPECT_EQ(std::string(where.name), "moved");

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_ends[1]),
                     dir.path() / "pipe");
  File pipe;
  ASSERT_EQ(directory.OpenToLook("pipe", &pipe), 0);
  EXPECT_EQ(pipe.Locate(&where), ENOENT);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
