#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The POSIX file-system calls that putting new content in place of a file
// takes.  Every call that can fail returns 0 on success or an errno value;
// none throws but for std::bad_alloc.  A call that opens something into an
// object that is open already fails with EBADF and leaves it as it was.
namespace file_system {

// How a file is opened, combined with |: kFollow follows a symbolic link
// (without it, ELOOP for one, whatever the system calls that), kCreate
// creates a missing file with 0666 less the umask (without it, ENOENT),
// kLookOnly opens it only to look at, never to read or write: that needs
// no right to the file and never waits, not even for a FIFO's reader.  A
// file opened for writing is not emptied.
enum OpenOptions { kAsItIs = 0, kFollow = 1, kCreate = 2, kLookOnly = 4 };

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`, as `options` say.  REQUIRES: not open.
  int Open(const std::filesystem::path& path, int options);

  bool IsOpen() const { return fd_ >= 0; }

  // Sets *info to the file's status, as fstat gives it.  REQUIRES: open.
  int Stat(struct stat* info) const;

  // Gives this file, while it is still empty, the inode flags that a user
  // may set on `like` (chattr's: no atime updates, no dump, synchronous,
  // no copy on write and the like), then the owner and group of `like`,
  // whose status is `info`, then its extended attributes and ACL, and no
  // others, then its permissions, set-id bits included.  So until it has
  // the ACL no one but its owner may open a file that was made private.
  // A file system with no such flags is no failure.  REQUIRES: both open,
  // this one for writing.
  int CopyAttributesOf(const File& like, const struct stat& info);

  // Sets *directory to the absolute path of the directory that holds this
  // file, as the kernel knows it now, and *name to the file's name there.
  // Fails where the kernel cannot tell: ENOENT for a file with no path (a
  // pipe, a socket) or a path too long, ENOTSUP on a system that never
  // tells.  REQUIRES: open.
  int Locate(std::string* directory, std::string* name) const;

  // Takes an exclusive advisory lock (flock) on the file, held until it
  // is closed, waiting for it 10 seconds at most: then EWOULDBLOCK.  Fails
  // where the file system has no such locks.  REQUIRES: open.
  int Lock();

  // Empties a regular file.  REQUIRES: open for writing.
  int Truncate();

  // Writes all of `text` at the current offset.  A write that makes no
  // progress fails with EIO.  REQUIRES: open for writing.
  int Write(std::string_view text);

  // Closes the file, reporting what the close reports (a quota, an I/O
  // error); it is closed whatever the result.  REQUIRES: open.
  int Close();

 private:
  friend class Directory;
  int fd_ = -1;
};

// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory `path`, following symbolic links, only to look
  // names up in it, which needs no right to read it.  REQUIRES: not open.
  int Open(const std::filesystem::path& path);

  // Sets *info to the directory's own status.
  int Stat(struct stat* info) const;

  // Sets *info to the status of `name`: of a symbolic link itself, or,
  // with `follow`, of what it leads to.
  int StatName(const std::string& name, bool follow, struct stat* info) const;

  // Opens `name` into *file, for writing unless kLookOnly, as `options`
  // say.  REQUIRES: *file not open.
  int OpenName(const std::string& name, int options, File* file);

  // Creates `name`, which must not exist yet (EEXIST if it does, a
  // symbolic link included), open for writing.  Its permissions are 0600
  // when `privately`, else 0666 less the umask.  REQUIRES: *file not open.
  int CreateNew(const std::string& name, bool privately, File* file);

  // Whether a file made here might not be removable again: where the
  // directory only grows (Linux's append-only attribute), or cannot tell.
  bool MayBeAppendOnly() const;

  // Renames `from` here to `to`.  With `replace` any file there is
  // replaced; without it, EEXIST where `to` exists, but where the system or
  // the file system cannot rename without replacing, it replaces all the
  // same.
  int Rename(const std::string& from, const std::string& to, bool replace);

  // Removes the file `name`.
  int Remove(const std::string& name);

 private:
  int fd_ = -1;
};

// Sets *info to the status of `path`: of a symbolic link itself, or, with
// `follow`, of what it leads to.
int StatPath(const std::filesystem::path& path, bool follow, struct stat* info);

// Whether the file whose status is `info` is this process's standard
// input, output or error.
bool IsStandardStream(const struct stat& info);

// While one exists, every signal that can wait waits, and takes effect when
// it goes: all but those that a fault of the program itself raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), and SIGKILL and
// SIGSTOP, which no program can hold.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  sigset_t saved_;
};

// 64 random bits from the system, or, where it has none to give, from the
// clock, the process id and a count of calls: never the same twice in one
// process.
std::uint64_t RandomBits();

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
