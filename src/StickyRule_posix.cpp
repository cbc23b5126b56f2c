/*
 * Decides the sticky rule from status alone: Judge refuses a link, regular file or FIFO in a
 * sticky, world-writable directory unless the effective user or the directory's owner owns it;
 * JudgeOpenFile applies Judge in the directory the kernel locates an open file in.
 */
#include "StickyRule.h"

#include <unistd.h>

#include <cerrno>

namespace sticky_rule {

bool IsGuarded(const struct stat& directory) {
  // Both bits must be set: mode 01755, sticky but not writable by others, is not guarded.
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (directory.st_mode & shared) == shared;
}

int Judge(const struct stat& file, const struct stat& directory) {
  const bool guarded =
      S_ISLNK(file.st_mode) || S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
  const bool mayOpen = !guarded || !IsGuarded(directory) ||
                       file.st_uid == geteuid() ||
                       file.st_uid == directory.st_uid;
  return mayOpen ? 0 : EACCES;
}

#if WORDGEN_LINUX
int JudgeOpenFile(const file_system::File& file, const struct stat& info,
                  file_system::Location* where) {
  struct stat directory;
  // Other kinds pass with *where left as given.
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return 0;
  if (file.Locate(where) != 0 ||
      file_system::StatPath(where->directory, true, &directory) != 0) {
    *where = file_system::Location();
    return 0;
  }
  return Judge(info, directory);
}
#endif

}  // namespace sticky_rule
