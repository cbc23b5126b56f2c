#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <cstdint>
#include <filesystem>
#include <string_view>

// The file-system calls that putting new content in place of a file needs,
// one implementation for POSIX and one for Windows.  Every call returns 0
// on success or an errno value; none throws but for std::bad_alloc.
namespace file_system {

// What a name leads to once its links are followed.
struct Target {
  enum Type { kMissing, kRegular, kDirectory, kOther };
  std::filesystem::path path;  // the name with no symbolic link left in it
  Type type = kMissing;        // kOther: a device, FIFO, socket or the like
  std::uintmax_t links = 0;    // the number of hard links to a kRegular file
  unsigned owner = 0, group = 0, mode = 0;  // POSIX only
};

// Follows every symbolic link on the way to `name`, but only those that the
// kernel's symlink protection lets this process follow, whatever the
// system's setting: in a sticky, world-writable directory, only a link owned
// by the process's effective user or by the directory's owner.  Fills in
// *target.  Fails with EACCES for a link refused so and ELOOP after 40.
int FindTarget(const std::filesystem::path& name, Target* target);

// Returns 0 if this process may open the existing file `path` for writing,
// else the reason it may not, such as EACCES for a read-only file.
int CheckWritable(const std::filesystem::path& path);

// Creates the file `path`, which must not exist yet (EEXIST if it does),
// open for writing, in text mode on Windows.  Its permissions are 0600 when
// `privately`, else 0666 less the umask.  Sets *fd.
int CreateNewFile(const std::filesystem::path& path, bool privately, int* fd);

// Gives the open file `fd` the owner and group of `like` and then its
// permission bits, set-id bits included.  EPERM where the process may not.
// Does nothing on Windows, where RenameOver keeps them.
int CopyOwnerAndMode(int fd, const Target& like);

// Opens `path` for writing as the C runtime's "w" does: truncated, created
// if missing, in text mode on Windows.  On POSIX a symbolic link that
// appeared since FindTarget is not followed.  Sets *fd.
int OpenInPlace(const std::filesystem::path& path, int* fd);

// Writes all of `text` to `fd` and closes it, also on failure.
int WriteAndClose(int fd, std::string_view text);

// Renames the file `from` to `to`, replacing the file there if `replacing`.
// On Windows the replaced file's attributes and security are kept, and a
// refusal because either file is held open is retried for about a second;
// EACCES at once if `to` is held open without leave to delete it.
int RenameOver(const std::filesystem::path& from,
               const std::filesystem::path& to, bool replacing);

// Removes the file `path`; on Windows retried as RenameOver is.
int RemoveFile(const std::filesystem::path& path);

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
