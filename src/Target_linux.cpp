// Finding what the target leads to, in the order an attempt goes: the
// name's status, judged by the sticky rule; through a link, a look at what
// it leads to, judged in its own directory; then the open, to read it or
// as the plain write would open it.

#include "Target.h"

#include <utility>

#include "ErrorClass.h"
#include "Failure.h"
#include "Process.h"
#include "StickyRule.h"

namespace target {

using file_system::Directory;
using file_system::File;
using file_system::SameFile;
using file_system::WriteOpen;

namespace {

// Whether a new file renamed over the file whose status is `file` loses
// nothing it had, as far as its status tells: a regular file with one
// name, which no one holds as the run's own standard stream.
bool RenameKeepsAll(const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
         !process::IsStandardStream(file);
}

// The open for writing of what the target leads to, `expected` as the run
// found it.
Found OpenToWrite(const Name& target, const struct stat& expected) {
  FileToWriteInPlace found{target};
  const WriteOpen how =
      target.followLink ? WriteOpen::kFollowLinks : WriteOpen::kNameItself;
  const int error = target.dir.OpenName(target.name, how, &found.file);
  if (error_class::IsChangedMeanwhile(error)) return Outcome::kStartOver;
  Check(error);
  Check(found.file.Stat(&found.info));
  if (!SameFile(found.info, expected)) return Outcome::kStartOver;
  return Found(std::move(found));
}

// To rename it, the run holds it open for reading alone, so that the
// kernel can tell whether another process writes it; where the run may not
// read it, it writes it in place.  A file that another holds a lock on, of
// any kind, is written in place too, where the lock keeps meaning what it
// meant.  What the plain write's open would refuse is asked of the kernel's
// check of permissions, with no open for writing, which a watch would hear
// close with the old content; where the check refuses, the open decides,
// with its own reason.
Found OpenToRename(FileToRename found, const struct stat& expected) {
  const Name& target = found.target;
  if (target.dir.OpenToRead(target.name, target.followLink, &found.reader) !=
          0 ||
      found.reader.Stat(&found.info) != 0)
    return OpenToWrite(target, expected);
  if (!SameFile(found.info, expected)) return Outcome::kStartOver;
  if (target.dir.CheckWritable(target.name, target.followLink) != 0 ||
      found.reader.CheckUnlocked() != 0)
    return OpenToWrite(target, expected);
  return Found(std::move(found));
}

// A link that leads nowhere that opens, where it is still a link: the
// plain open decides, creating a missing file or failing with its reason;
// what it opened is then judged.
Found CreateThroughLink(const Name& target) {
  struct stat link;
  if (target.dir.StatName(target.name, false, &link) != 0 ||
      !S_ISLNK(link.st_mode))
    return Outcome::kStartOver;
  FileToWriteInPlace found{target};
  Check(target.dir.OpenName(target.name, WriteOpen::kAsThePlainWrite,
                            &found.file));
  Check(found.file.Stat(&found.info));
  file_system::Location where;
  Check(sticky_rule::JudgeOpenFile(found.file, found.info, &where));
  return Found(std::move(found));
}

// What the link `target` leads to: looked at, judged in its own directory,
// which the kernel tells, and renamed over there, where it can be.  Where
// the look's status is refused, the plain write decides.
Found FindThroughLink(const Name& target, const struct stat& dirInfo) {
  File look;
  struct stat linked;
  if (target.dir.OpenToLook(target.name, &look) != 0)
    return CreateThroughLink(target);
  if (look.Stat(&linked) != 0 || SameFile(linked, dirInfo))
    return Outcome::kThePlainWrite;
  FileToRename found{target};
  Check(sticky_rule::JudgeOpenFile(look, linked, &found.linked));
  if (!RenameKeepsAll(linked) || *found.linked.directory == '\0' ||
      found.linkedDir.Open(found.linked.directory) != 0)
    return OpenToWrite(target, linked);
  return OpenToRename(std::move(found), linked);
}

}  // namespace

const Directory& FileToRename::dir() const {
  return target.followLink ? linkedDir : target.dir;
}

const char* FileToRename::name() const {
  return target.followLink ? linked.name : target.name;
}

bool FileToRename::KeepsItsOwnName() const {
  return !target.followLink ||
         Name{linkedDir, linked.name, false}.LeadsTo(info);
}

// The plain write takes no status of the name: where it is refused, the
// plain write decides.
Found Find(const Directory& dir, const struct stat& dirInfo, const char* name) {
  struct stat named;
  const int error = dir.StatName(name, false, &named);
  if (error_class::IsFreeName(error)) return FreeName{};
  if (error != 0) return Outcome::kThePlainWrite;
  Check(sticky_rule::Judge(named, dirInfo));
  if (S_ISLNK(named.st_mode))
    return FindThroughLink({dir, name, true}, dirInfo);
  const Name target{dir, name, false};
  if (!RenameKeepsAll(named)) return OpenToWrite(target, named);
  return OpenToRename(FileToRename{target}, named);
}

Found Reopen(const Name& target, const struct stat& info) {
  return OpenToWrite(target, info);
}

}  // namespace target
