#ifndef WORDGEN_WRITING_H_
#define WORDGEN_WRITING_H_

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "Failure.h"
#include "FileSystem.h"
#include "Process.h"
#include "Target.h"

// The ways the content reaches the target: a new file put in place of a
// free name or of a file (Linux), or the file written in place.  Each
// throws Failure where the content cannot be written, and returns what the
// attempt does next.
namespace writing {

// What an attempt does next.
enum class Outcome {
  kWritten,
  kStartOver,       // what was found changed under the run
  kInPlaceInstead,  // no new file could take the place: write in place
  kThePlainWrite,   // the plain write decides, with none of the run's own
                    // open
};

// A new file with `content` in place of the free name `name` in `dir`,
// linked in only while the name is free.
Outcome PutInPlaceOfFreeName(const file_system::Directory& dir,
                             const char* name, std::string_view content);

// A new file with `content`, which takes what the old file has, renamed
// over it in `dir` as `name`: the file that `target` led to, `reader` open
// for reading alone, whose status is `info`.  Just before, the target must
// still lead to it, and so must `name` where `dir` is the file's own
// directory that a link led to; no one else may hold it open for writing,
// until the rename, and the rename must be allowed.
Outcome PutInPlaceOfFile(const target::Name& target,
                         const file_system::Directory& dir, const char* name,
                         const file_system::File& reader,
                         const struct stat& info, std::string_view content);

// The content in `file`, whose status is `info`, in place, as the plain
// write writes it, once `stillTarget()` says that it is still the target:
// kStartOver, and nothing is written, where it is not.  A regular file is
// locked against other runs first, and every signal that can wait waits
// while it is rewritten; a FIFO's write, which may wait for a reader, is
// not held up.
template <typename StillTarget>
Outcome WriteInPlace(file_system::File& file, const struct stat& info,
                     std::string_view content, Patience* patience,
                     StillTarget stillTarget) {
  const bool regular = S_ISREG(info.st_mode);
  // Where the lock cannot be had, or is refused, the file is written as
  // the plain write would write it.
  if (regular) static_cast<void>(file.Lock(patience));
  if (!stillTarget()) return Outcome::kStartOver;
  std::optional<process::SignalsDeferred> deferred;
  if (regular) {
    deferred.emplace();
    Check(file.Empty());
  }
  Check(file.Write(content));
  Check(file.Close());
  return Outcome::kWritten;
}

// The same, where the name `name` in `dir` was free: created in place, with
// the permissions of any new file, only while it still is.
Outcome CreateInPlace(const file_system::Directory& dir, const char* name,
                      std::string_view content, Patience* patience);

}  // namespace writing

#endif  // WORDGEN_WRITING_H_
