#ifndef WORDGEN_TARGET_H_
#define WORDGEN_TARGET_H_

#include <sys/stat.h>

#include <variant>

#include "FileSystem.h"
#include "Outcome.h"

// What the target leads to, as one attempt of a run finds it (Linux).  Each
// kind of what is found is a type of its own that carries all that writing
// it needs, down to where a rename would be made; Find throws Failure with
// the reason where the plain write's open would fail, or where the sticky
// rule refuses.
namespace target {

// A name that the target is: `name` in `dir`, followed where it is a link.
struct Name {
  const file_system::Directory& dir;
  const char* name;
  bool followLink;

  // Whether it still leads to the file whose status is `file` (POSIX).
  bool LeadsTo(const struct stat& file) const;
};

// Nothing has the name.
struct FreeName {};

// A regular file with one link that no one holds as the run's own stream,
// which `target` leads to: to be renamed over in its own directory, under
// its own name there, where no one else writes it.  The run holds it open
// for reading alone, so that the kernel can tell whether anyone does.
struct FileToRename {
  explicit FileToRename(const Name& name) : target(name) {}

  Name target;
  file_system::File reader;
  struct stat info {};
  // Where a link led to it: its own directory, and where the kernel said
  // it is.
  file_system::Directory linkedDir;
  file_system::Location linked;

  // Its own directory, and its name there.
  const file_system::Directory& dir() const;
  const char* name() const;

  // Whether its own name still leads to it, where a link led to it.
  bool KeepsItsOwnName() const;
};

// Anything else that the plain write would write, which `target` leads to:
// open for writing.
struct FileToWriteInPlace {
  explicit FileToWriteInPlace(const Name& name) : target(name) {}

  Name target;
  file_system::File file;
  struct stat info {};
};

// What was found, or, where nothing is to be written, what the attempt
// does next: kStartOver where what was found changed under the run;
// kThePlainWrite for a link that leads to the directory itself or to a
// descriptor of the run's own, or a call that the plain write never makes
// refused (a sandbox's).
using Found = std::variant<FreeName, FileToRename, FileToWriteInPlace, Outcome>;

// What `name` in `dir`, whose status is `dirInfo`, leads to.
Found Find(const file_system::Directory& dir, const struct stat& dirInfo,
           const char* name);

// The file that `target` led to, whose status is `info`, opened for
// writing again, to write it in place after all: FileToWriteInPlace, or
// kStartOver where the target leads to another file now.
Found Reopen(const Name& target, const struct stat& info);

}  // namespace target

#endif  // WORDGEN_TARGET_H_
