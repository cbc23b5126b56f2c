#ifndef WORDGEN_WRITING_H_
#define WORDGEN_WRITING_H_

#include <sys/stat.h>

#include <string_view>

#include "FileSystem.h"
#include "Outcome.h"
#include "Patience.h"
#include "Target.h"

// The ways the content reaches the target: a new file linked in as a free
// name or renamed over a file (Linux), or the file written in place.  Each
// throws Failure where the content cannot be written, and returns what the
// attempt does next.
namespace writing {

// A new file with `content`, linked in as the free name `name` in `dir`
// only while it is free: kInPlaceInstead where no new file can be had.
Outcome LinkNewFile(const file_system::Directory& dir, const char* name,
                    std::string_view content);

// A new file with `content`, which takes what the old file has, renamed
// over the file found: kInPlaceInstead where it cannot be.  Just before,
// the target must still lead to the file, and so must its own name; no one
// else may hold it open for writing, until the rename, and the rename must
// be allowed.
Outcome RenameNewFileOver(const target::FileToRename& found,
                          std::string_view content);

// The content in `file`, whose status is `info`, in place, as the plain
// write writes it, once `stillTarget`, where there is one, still leads to
// it: kStartOver, and nothing is written, where it does not.  A regular
// file is locked against other runs first, waiting while *patience lasts,
// and every signal that can wait waits while it is rewritten; a FIFO's
// write, which may wait for a reader, is not held up (POSIX).
Outcome WriteInPlace(file_system::File& file, const struct stat& info,
                     const target::Name* stillTarget, std::string_view content,
                     Patience* patience);

// The same, where the name `name` in `dir` was free: created in place, with
// the permissions of any new file, only while it still is.
Outcome CreateInPlace(const file_system::Directory& dir, const char* name,
                      std::string_view content, Patience* patience);

}  // namespace writing

#endif  // WORDGEN_WRITING_H_
