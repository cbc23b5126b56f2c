#ifndef WORDGEN_TARGET_H_
#define WORDGEN_TARGET_H_

#include <sys/stat.h>

#include <variant>

#include "FileSystem.h"

// What the target leads to, as one attempt of a run finds it (Linux).  Each
// kind of what is found is a type of its own, with what writing it needs;
// Find throws Failure with the reason where the plain write's open would
// fail, or where the sticky rule refuses.
namespace target {

// A name that the target is: `name` in `dir`, followed where it is a link.
struct Name {
  const file_system::Directory& dir;
  const char* name;
  bool followLink;

  // Whether it still leads to the file whose status is `file`.
  bool LeadsTo(const struct stat& file) const;
};

// Nothing has the name.
struct FreeName {};

// A regular file with one link that no one holds as the run's own stream:
// to be renamed over, where no one else writes it.  The run holds it open
// for reading alone, so that the kernel can tell whether anyone does.
struct FileToRename {
  file_system::File reader;
  struct stat info;
};

// The same, that a link leads to: renamed over in its own directory, under
// its own name there, which the kernel told.
struct LinkedFileToRename {
  file_system::File reader;
  struct stat info;
  file_system::Directory own;
  file_system::Location where;
};

// Anything else that the plain write would write: open for writing.
struct FileToWriteInPlace {
  file_system::File file;
  struct stat info;
  bool throughLink;  // found through a link, which the check of identity
                     // follows
};

// What was found changed under the run: the attempt starts over.
struct ChangedMeanwhile {};

// A link that leads to the directory itself, or to a descriptor of the
// run's own, or a look that the plain write never makes refused (a
// sandbox's): the plain write, with none of the run's own open, decides.
struct LeftToThePlainWrite {};

using Found =
    std::variant<FreeName, FileToRename, LinkedFileToRename, FileToWriteInPlace,
                 ChangedMeanwhile, LeftToThePlainWrite>;

// What `name` in `dir`, whose status is `dirInfo`, leads to.
Found Find(const file_system::Directory& dir, const struct stat& dirInfo,
           const char* name);

// The file that `target` led to, whose status is `info`, opened for
// writing again, to write it in place after all: FileToWriteInPlace, or
// ChangedMeanwhile where the target leads to another file now.
Found Reopen(const Name& target, const struct stat& info);

}  // namespace target

#endif  // WORDGEN_TARGET_H_
