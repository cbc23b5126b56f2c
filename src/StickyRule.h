#ifndef WORDGEN_STICKY_RULE_H_
#define WORDGEN_STICKY_RULE_H_

#include <sys/stat.h>

#include "FileSystem.h"

// The program's one rule of its own, the kernel's sticky protections
// (fs.protected_symlinks, _regular, _fifos) whatever the system sets them
// to: in a sticky directory that others may write, such as /tmp, a link, a
// regular file or a FIFO is opened only where it belongs to the user who
// runs the program or to the directory's owner, so that nothing planted
// there by another user is written through or fed.  Each judgement returns
// 0, or EACCES where the rule refuses.
namespace sticky_rule {

// Whether a sticky directory that others may write is what `directory` is
// the status of.
bool IsGuarded(const struct stat& directory);

// The rule itself: `file` and `directory` are the status of a file and of
// the directory that holds it.
[[nodiscard]] int Judge(const struct stat& file, const struct stat& directory);

// The rule for the file open on `file`, whose status is `info`, in the
// directory the kernel tells for it: what a link leads to, opened to look
// at it or through it, or whatever the plain write opened.  *where is set
// to where it is.  Where the kernel cannot tell (and for anything but a
// regular file or a FIFO, which it does not guard), 0, and *where is left
// empty (Linux).
[[nodiscard]] int JudgeOpenFile(const file_system::File& file,
                                const struct stat& info,
                                file_system::Location* where);

}  // namespace sticky_rule

#endif  // WORDGEN_STICKY_RULE_H_
