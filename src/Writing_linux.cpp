// The ways a new file takes the target's place, in the order a run goes:
// made with no name, given what the old file has, written, checked, and
// linked in or renamed over; or the name created in place.

#include "Writing.h"

#include "ErrorClass.h"
#include "Failure.h"
#include "NewFile.h"

namespace writing {

using file_system::Directory;
using file_system::File;

namespace {

// What follows the new file's write that reported `error`: a full disk or
// quota writes in place instead, which frees the old file's space first;
// any other failure fails the run, and the old file is kept.
Outcome AfterWrite(int error) {
  if (error == 0) return Outcome::kWritten;
  if (error_class::IsOutOfSpace(error)) return Outcome::kInPlaceInstead;
  Fail(error);
}

// Renames `file` over the file found, where nothing can be lost by it: the
// rename is allowed, so that its temporary name is never left, and no one
// else holds the file open for writing, who would go on writing to the old
// file.  From the read lease that tells so until the rename, two calls, a
// writer's open waits, and breaks the lease: the file is then written in
// place, and the writer goes on once the lease is given back.  Whether it
// renamed.
bool RenameWhereNothingIsLost(NewFile* file,
                              const target::FileToRename& found) {
  const File& reader = found.reader;
  if (found.dir().CheckRenameAllowed(found.name()) != 0 ||
      file->LinkAside() != 0 || reader.TakeLease() != 0)
    return false;
  const bool renamed =
      reader.LeaseKept() && file->RenameOver(found.name()) == 0;
  reader.GiveBackLease();
  // A watch for a close after a write hears it now, with the list under the
  // name.
  if (renamed) reader.SignalWritten();
  return renamed;
}

}  // namespace

// Where no new file can be had (no unnamed files, no free inode), the
// reason matters not: the name is created in place.
Outcome LinkNewFile(const Directory& dir, const char* name,
                    std::string_view content) {
  NewFile file(dir);
  if (file.Create(false) != 0) return Outcome::kInPlaceInstead;
  if (const Outcome outcome = AfterWrite(file.Write(content));
      outcome != Outcome::kWritten)
    return outcome;
  const int error = file.LinkAs(name);
  if (error_class::IsNameTaken(error)) return Outcome::kStartOver;
  if (error != 0) return Outcome::kInPlaceInstead;
  // Its write's close was heard before it had the name.
  dir.SignalWritten(name);
  Check(file.Close());
  return Outcome::kWritten;
}

// Where any step but the write fails, for whatever reason, the file is
// written in place instead.
Outcome RenameNewFileOver(const target::FileToRename& found,
                          std::string_view content) {
  NewFile file(found.dir());
  if (file.Create(true) != 0 ||
      file.TakeAttributesOf(found.reader, found.info) != 0)
    return Outcome::kInPlaceInstead;
  if (const Outcome outcome = AfterWrite(file.Write(content));
      outcome != Outcome::kWritten)
    return outcome;
  if (!found.target.LeadsTo(found.info)) return Outcome::kStartOver;
  if (!found.KeepsItsOwnName() || !RenameWhereNothingIsLost(&file, found))
    return Outcome::kInPlaceInstead;
  Check(file.Close());
  return Outcome::kWritten;
}

Outcome CreateInPlace(const Directory& dir, const char* name,
                      std::string_view content, Patience* patience) {
  File file;
  struct stat info;
  const int error = dir.CreateNew(name, &file);
  if (error_class::IsNameTaken(error)) return Outcome::kStartOver;
  Check(error);
  Check(file.Stat(&info));
  const target::Name target{dir, name, false};
  return WriteInPlace(file, info, &target, content, patience);
}

}  // namespace writing
