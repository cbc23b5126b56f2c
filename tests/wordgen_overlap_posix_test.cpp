// Runs that overlap on POSIX: other runs, readers and programs that rename
// or link files over input.txt while a run is at work.  Each sees it
// replaced at one instant.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "TestSupport.h"

namespace {

// Repeated runs, two at a time, replace the file while another process
// reads it: every read finds a whole list, whether "input.txt" is the file
// or a link to a file in another directory.
struct ReaderCase {
  std::string name;
  bool throughLink;
};

class WordgenReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(WordgenReaderTest, NeverSeesAPartialList) {
  const bool throughLink = GetParam().throughLink;
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  if (throughLink) fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
  ASSERT_EQ(RunWordgen(dir.path()).status, 0);
  std::atomic<int> writing{2};
  Result runs[2];
  std::vector<std::thread> writers;
  for (Result& result : runs) {
    writers.emplace_back([&] {
      result = RunInShell(dir.path(), "", "for i in $(seq 20); do",
                          "|| exit 1; done");
      --writing;
    });
  }
  int reads = 0, partial = 0;
  while (writing > 0) {
    ++reads;
    if (!IsWholeList(ReadFile(dir.path() / "input.txt"))) ++partial;
  }
  for (std::thread& writer : writers) writer.join();
  for (const Result& result : runs) EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
  EXPECT_EQ(fs::is_symlink(dir.path() / "input.txt"), throughLink);
  EXPECT_EQ(EntriesOf(dir.path() / "sub"),
            throughLink ? Names{"real.txt"} : Names{});
}

INSTANTIATE_TEST_SUITE_P(Wordgen, WordgenReaderTest,
                         ::testing::Values(ReaderCase{"the file itself", false},
                                           ReaderCase{"through a link", true}),
                         RowName());

// Another run renames its list over "input.txt" after this run opened the
// old file, and before it looked at it: the old file then no longer has
// that name.  Writing it would change it under a reader that holds it, or
// under its other names, and the list would not be in "input.txt"; the run
// must start over on the file that has the name now.  strace holds the run
// up at its open of "input.txt", and the other run is a plain mv.  The
// reader's descriptor is not inherited, which would make the run look as if
// it had the file open from its start.
struct LostNameCase {
  std::string name;
  Names others;  // the old file's other names
};

class WordgenLostNameTest : public ::testing::TestWithParam<LostNameCase> {};

TEST_P(WordgenLostNameTest, TheFileThatLostItIsNotWritten) {
  const Names& others = GetParam().others;
  const std::string strace =
      Strace("-P input.txt -e inject=openat:delay_exit=2000000:when=1");
  SKIP_IF_UNTRACED(strace);
  TempDir dir;
  const fs::path input = fs::canonical(dir.path()) / "input.txt";
  std::string old;
  for (int line = 1; line <= 100; ++line) old += std::to_string(line) + "\n";
  WriteFile(input, old);
  for (const std::string& other : others)
    fs::create_hard_link(input, dir.path() / other);
  WriteFile(dir.path() / "other.txt", "other\n");
  const int reader = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  BackgroundRun background(dir.path(), "", strace);
  EXPECT_TRUE(background.WaitWhileRunning([&] { return OpenElsewhere(input); }))
      << "the run was not seen to open input.txt";
  fs::rename(dir.path() / "other.txt", input);
  const Result run = background.Finish();
  std::string held(old.size() + 1, '\0');
  held.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, read(reader, held.data(), held.size()))));
  close(reader);
  EXPECT_EQ(held, old);
  for (const std::string& other : others)
    EXPECT_EQ(ReadFile(dir.path() / other), old) << other;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  Names expected = others;
  expected.push_back("input.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Wordgen, WordgenLostNameTest,
                         ::testing::Values(LostNameCase{"one name", {}},
                                           LostNameCase{"three names",
                                                        {"a.txt", "b.txt"}}),
                         RowName());

// "input.txt" is removed just before the run opens it: the run must find
// it missing and link its list in as the free name, not make an empty
// file that a reader would take for an empty list.  strace holds the run
// up before its open, and then as it links the list in, where the test
// looks.
TEST(WordgenOverlapTest, AFileRemovedAsItIsOpenedIsNotMadeAgain) {
  const std::string strace = Strace(
      "-P input.txt -e inject=openat:delay_enter=1000000:when=1 "
      "-e inject=linkat:delay_enter=1000000");
  SKIP_IF_UNTRACED(strace);
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  BackgroundRun background(dir.path(), "", strace);
  EXPECT_TRUE(background.WaitWhileRunning([] { return HeldAt(SYS_openat); }))
      << "the run was not held up at its open";
  fs::remove(input);
  EXPECT_TRUE(background.WaitWhileRunning([&] {
    return NewFileWritten(dir.path());
  })) << "the run was not held up as it links the list in";
  EXPECT_FALSE(fs::exists(fs::symlink_status(input)))
      << "size " << ReadFile(input).size();
  const Result run = background.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// What the run found changes as it is about to rename its list over it:
// strace holds the run up as it gives the new file its mode, which it does
// once, before the list is written and the target checked.  The run must
// not replace what took the place of the file it found, but start over and
// treat that as it treats any file:
// - the file a link leads to is renamed over in its own directory only
//   while both names still lead to it: here another program links
//   "input.txt" to another name of the same file and puts a file of its
//   own in place of the first name, which the run must leave alone;
// - a file moved away and replaced by a link to it: the link stays a link,
//   and the file gets the list;
// - another file renamed over "input.txt": the list replaces that file,
//   with that file's mode.
struct HeldCase {
  std::string name;
  std::string setup;   // shell commands run first
  std::string where;   // the directory the new file is made in
  std::string change;  // shell commands run while the run is held up
  std::function<void(const fs::path& dir)> check;
};

class WordgenHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(WordgenHeldTest, WhatTookThePlaceOfTheFileIsNotReplaced) {
  const HeldCase& c = GetParam();
  const std::string strace =
      Strace("-e trace=fchmod -e inject=fchmod:delay_enter=1000000:when=1");
  SKIP_IF_UNTRACED(strace);
  TempDir dir;
  ASSERT_TRUE(SetUpIn(dir.path(), c.setup));
  BackgroundRun background(dir.path(), "", strace);
  EXPECT_TRUE(background.WaitWhileRunning([&] {
    return !NewFileHeldIn(dir.path() / c.where).empty();
  })) << "the run was not held up";
  EXPECT_FALSE(NewFileWritten(dir.path() / c.where)) << "held up too late";
  ASSERT_TRUE(SetUpIn(dir.path(), c.change));
  const Result run = background.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  c.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenHeldTest,
    ::testing::Values(
        HeldCase{"a link turned to another name of its file",
                 "mkdir sub && echo old >sub/real.txt && "
                 "ln -s sub/real.txt input.txt",
                 "sub",
                 "ln sub/real.txt sub/other.txt && ln -s sub/other.txt turned "
                 "&& mv -T turned input.txt && echo theirs >sub/theirs.txt && "
                 "mv sub/theirs.txt sub/real.txt",
                 [](const fs::path& dir) {
                   EXPECT_TRUE(IsWholeList(ReadFile(dir / "input.txt")));
                   EXPECT_EQ(ReadFile(dir / "sub/real.txt"), "theirs\n");
                   EXPECT_EQ(EntriesOf(dir / "sub"),
                             (Names{"other.txt", "real.txt"}));
                 }},
        HeldCase{"a file moved away and replaced by a link to it",
                 "mkdir sub && echo old >input.txt", ".",
                 "mv input.txt sub/moved.txt && ln -s sub/moved.txt input.txt",
                 [](const fs::path& dir) {
                   EXPECT_TRUE(fs::is_symlink(dir / "input.txt"));
                   EXPECT_TRUE(IsWholeList(ReadFile(dir / "sub/moved.txt")));
                   EXPECT_EQ(EntriesOf(dir / "sub"), Names{"moved.txt"});
                 }},
        HeldCase{"another file renamed over it",
                 "echo old >input.txt && chmod 0644 input.txt", ".",
                 "echo theirs >theirs.txt && chmod 0600 theirs.txt && "
                 "mv theirs.txt input.txt",
                 [](const fs::path& dir) {
                   EXPECT_TRUE(IsWholeList(ReadFile(dir / "input.txt")));
                   EXPECT_EQ(StatusOf(dir / "input.txt").mode, 0600u);
                   EXPECT_EQ(EntriesOf(dir), Names{"input.txt"});
                 }}),
    RowName());

// Something takes the name "input.txt" during the run, where the run found
// it missing, a plain file or a link: a link to a file in another
// directory, another name of a file there, a file of its own, or nothing.
// The run must not replace a link or write through one it did not check,
// but find the name again and treat what it finds as any file: follow the
// link, write the file with two names in place, rename over the plain
// file, which a reader that holds it sees unchanged, rename into the free
// name.  strace holds the run up as it links the list in as the free name,
// by when the new file has the list, or at a link that then fails, so that
// the run creates the name in place, or as it opens the name: before the
// open, or after it, before it looked at what it opened.
enum class Taker { kLink, kHardLink, kFile, kNothing };

const char kAtRename[] = "-P input.txt -e inject=linkat:delay_enter=1500000",
           kAtFailedRename[] =
               "-P input.txt -e inject=linkat:error=EXDEV:delay_enter=1500000",
           kBeforeOpen[] =
               "-P input.txt -e inject=openat:delay_enter=1500000:when=1",
           kAfterOpen[] =
               "-P input.txt -e inject=openat:delay_exit=1500000:when=1";

struct TakerCase {
  std::string name;
  const char* setup;  // shell commands run first
  const char* hold;   // where the run is held up
  Taker taker;
  bool heldAtTheLink;  // by when it has written its new file; else at the
                       // open
};

class WordgenTakerTest : public ::testing::TestWithParam<TakerCase> {};

TEST_P(WordgenTakerTest, WhatTakesTheNameIsFoundAgain) {
  const TakerCase& c = GetParam();
  const std::string strace = Strace(c.hold);
  SKIP_IF_UNTRACED(strace);
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  const fs::path input = dir.path() / "input.txt",
                 target = dir.path() / "sub" / "target.txt";
  WriteFile(target, "old\n");
  BackgroundRun background(dir.path(), c.setup, strace);
  EXPECT_TRUE(background.WaitWhileRunning([&] {
    return c.heldAtTheLink ? NewFileWritten(dir.path()) : HeldAt(SYS_openat);
  })) << "the run was not held up";
  int reader = -1;
  fs::remove(input);
  switch (c.taker) {
    case Taker::kLink:
      fs::create_symlink("sub/target.txt", input);
      break;
    case Taker::kHardLink:
      fs::create_hard_link(target, input);
      break;
    case Taker::kFile:
      WriteFile(input, "other\n");
      reader = open(input.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case Taker::kNothing:
      break;
  }
  const Result run = background.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::is_symlink(input), c.taker == Taker::kLink);
  if (c.taker == Taker::kFile) {
    char held[16] = {};
    EXPECT_EQ(read(reader, held, sizeof held), 6);
    close(reader);
    EXPECT_STREQ(held, "other\n");
  }
  if (c.taker == Taker::kFile || c.taker == Taker::kNothing) {
    EXPECT_TRUE(IsWholeList(ReadFile(input)));
    EXPECT_EQ(ReadFile(target), "old\n");
  } else {
    EXPECT_TRUE(IsWholeList(ReadFile(target)));
    EXPECT_EQ(fs::hard_link_count(target),
              c.taker == Taker::kHardLink ? 2u : 1u);
  }
  EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenTakerTest,
    ::testing::Values(TakerCase{"a symbolic link where there was nothing",
                                "true", kAtRename, Taker::kLink, true},
                      TakerCase{"a hard link where there was nothing", "true",
                                kAtRename, Taker::kHardLink, true},
                      TakerCase{"a file where there was nothing", "true",
                                kAtRename, Taker::kFile, true},
                      TakerCase{"a symbolic link where there was nothing, "
                                "before the name is created in place",
                                "true", kAtFailedRename, Taker::kLink, true},
                      TakerCase{"a symbolic link in place of a file",
                                "echo old >input.txt", kBeforeOpen,
                                Taker::kLink, false},
                      TakerCase{"nothing where a link was opened",
                                "ln -s sub/target.txt input.txt", kAfterOpen,
                                Taker::kNothing, false}),
    RowName());

// The identity check compares the device as well as the inode number: a
// link turned, while the run waits for its lock, to a file with the same
// inode number on another file system starts the run over, and the list
// goes to that file, not to the one the link led to before.  Two new
// file systems of the same kind number their first files alike.
TEST(WordgenOverlapTest, AnEqualInodeNumberElsewhereIsAnotherFile) {
  SKIP_UNLESS_IT_MAY_MOUNT();
  TempDir dir, scripts;
  const std::string strace =
      Strace("-P '" + (fs::canonical(dir.path()) / "a/f").string() +
             "' -e trace=fcntl -e inject=fcntl:delay_enter=1000000");
  SKIP_IF_UNTRACED(strace);
  const fs::path script = scripts.path() / "run.sh";
  WriteFile(script,
            "mkdir a b && mount -t tmpfs a a && mount -t tmpfs b b && "
            "echo old >a/f && ln a/f a/second && echo theirs >b/f && "
            "{ [ $(stat -c %i a/f) = $(stat -c %i b/f) ] || exit 77; } && "
            "ln -s a/f input.txt && { " +
                strace + " '" + WORDGEN_PATH +
                "' & } && sleep 0.5 && ln -sfn b/f input.txt && wait $! && "
                "head -n 1 a/f && wc -l <b/f\n");
  const Result run =
      RunInShell(dir.path(), "", "unshare --mount sh", "", script.string());
  if (run.status == 77) GTEST_SKIP() << "the inode numbers differ";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "old\n1500\n");
}

// In a sticky directory that others may write, the file the run opens must
// be the one it judged just before: another user's file put in its place
// between the look and the open is judged in its turn, and refused.  strace
// holds the run up just after its look at the name, and shows that the
// look saw the run's own file.
TEST(WordgenOverlapTest, AFileSwappedInAfterTheLookIsJudgedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make another's file";
  TempDir dir, log;
  const fs::path trace = log.path() / "trace";
  const std::string strace = Strace(
      "-v -P input.txt -e trace=newfstatat "
      "-e inject=newfstatat:delay_exit=1000000:when=1",
      trace);
  SKIP_IF_UNTRACED(strace);
  fs::permissions(dir.path(), fs::perms(01777));
  WriteFile(dir.path() / "input.txt", "old\n");
  WriteFile(dir.path() / "theirs.txt", "theirs\n");
  ASSERT_EQ(chown((dir.path() / "theirs.txt").c_str(), 65534, 65534), 0);
  BackgroundRun background(dir.path(), "", strace);
  EXPECT_TRUE(background.WaitWhileRunning([] {
    return HeldAt(SYS_newfstatat);
  })) << "the run was not held up after its look";
  fs::rename(dir.path() / "theirs.txt", dir.path() / "input.txt");
  const Result run = background.Finish();
  const std::string traced = ReadFile(trace);
  const std::size_t look = traced.find("(DELAYED)");
  ASSERT_NE(look, std::string::npos) << "the run was not held up\n" << traced;
  ASSERT_NE(traced.rfind("st_uid=0,", look), std::string::npos)
      << "the look came after the swap\n"
      << traced;
  ExpectFailed(run, "Permission denied");
  EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "theirs\n");
}

// Through a link, the file it led to goes between the look at it and its
// open for writing: the run starts over, and the link, which now leads
// nowhere, gets a new file, as the plain open would make it.  strace holds
// the run up as it asks the kernel where the file is, once it has the look
// open; a sanitizer's runtime may read links of its own as it starts, and
// is held up too.
TEST(WordgenOverlapTest, AFileGoneAfterTheLookStartsTheRunOver) {
  const std::string strace =
      Strace("-e trace=readlink -e inject=readlink:delay_exit=1000000");
  SKIP_IF_UNTRACED(strace);
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  const fs::path target = fs::canonical(dir.path()) / "sub" / "target.txt";
  WriteFile(target, "old\n");
  fs::create_symlink("sub/target.txt", dir.path() / "input.txt");
  BackgroundRun background(dir.path(), "", strace);
  EXPECT_TRUE(background.WaitWhileRunning([&] {
    return OpenElsewhere(target);
  })) << "the run was not seen to look at the file";
  fs::remove(target);
  const Result run = background.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(target)));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "input.txt"));
}

// Another program renames a file of its own over "input.txt" again and
// again, as fast as it can, while runs go on: each run that keeps finding
// the name taken from under it ends with the plain write, and none fails.
TEST(WordgenOverlapTest, ARenamerThatNeverStopsFailsNoRun) {
  TempDir dir;
  const fs::path input = dir.path() / "input.txt",
                 theirs = dir.path() / "theirs.txt";
  std::atomic<bool> running{true};
  std::thread renamer([&] {
    while (running) {
      WriteFile(theirs, "theirs\n");
      std::error_code ignored;
      fs::rename(theirs, input, ignored);
    }
  });
  const Result runs =
      RunInShell(dir.path(), "", "for i in $(seq 300); do", "|| exit 1; done");
  running = false;
  renamer.join();
  EXPECT_EQ(runs.status, 0) << runs.err;
  EXPECT_EQ(runs.err, "");
}

// Two runs write one file with two names in place, at two seconds, so two
// lists; the first is held up just after it emptied the file.  The second
// waits for it (an exclusive lock), and then replaces its list with its
// own: at rest the file holds the second's list whole, not the first's
// over the start of the second's.
TEST(WordgenOverlapTest, RunsWritingInPlaceTakeTurns) {
  const std::string first = FrozenClock("2026-01-01 00:00:00"),
                    second = FrozenClock("2026-01-01 00:00:01");
  SKIP_IF_NO_FROZEN_CLOCK(first);
  // strace's delay needs a clock that runs: it traces faketime, not the
  // other way round.
  const std::string strace =
      Strace("-f -e trace=ftruncate -e inject=ftruncate:delay_exit=1000000");
  SKIP_IF_UNTRACED(strace);
  TempDir dir, alone;
  ASSERT_EQ(RunInShell(alone.path(), "", second).status, 0);
  const std::string secondList = ReadFile(alone.path() / "input.txt");
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  fs::create_hard_link(input, dir.path() / "other.txt");
  BackgroundRun held(dir.path(), "", strace + " " + first);
  EXPECT_TRUE(held.WaitWhileRunning([&] { return fs::file_size(input) == 0; }))
      << "the first run was not held up";
  const Result run = RunInShell(dir.path(), "", second);
  const Result heldRun = held.Finish();
  EXPECT_EQ(heldRun.status, 0) << heldRun.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(input) == secondList) << "not the second run's list";
}

}  // namespace

namespace {

// A run waits for the lock of a file it writes in place ten seconds at
// most, in all its attempts together.  Here another program keeps renaming
// new files over "input.txt", each with two links and locked for good, so
// that each attempt finds a file that someone else holds locked.  The run
// takes its ten seconds, not ten an attempt, and writes as the plain write
// would.  Labelled "slow".
TEST(WordgenSlowTest, ARunWaitsForLocksTenSecondsInAll) {
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  std::atomic<bool> running{true};
  std::vector<int> held;
  std::thread renamer([&] {
    for (int i = 0; running; ++i) {
      const fs::path file = dir.path() / ("held-" + std::to_string(i));
      WriteFile(file, "theirs\n");
      fs::create_hard_link(file, dir.path() / ("other-" + std::to_string(i)));
      const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0) held.push_back(fd);
      fs::rename(file, input);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  while (!fs::exists(input))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  const Result run = RunWordgen(dir.path());
  const auto waited = std::chrono::steady_clock::now() - start;
  running = false;
  renamer.join();
  for (int fd : held) close(fd);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(waited, std::chrono::milliseconds(9500)) << "the run did not wait";
  EXPECT_LT(waited, std::chrono::seconds(15)) << "the run waited too long";
}

}  // namespace
