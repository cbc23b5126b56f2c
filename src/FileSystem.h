#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

// The POSIX file-system calls that putting new content in place of a file
// takes.  Every call that can fail returns 0 on success or an errno value;
// none throws but for std::bad_alloc.  A call on an object that is not
// open, and an open into one that is open already, fail with EBADF.  The
// calls marked "Linux" exist only there.
namespace file_system {

// How a name is opened for writing.  None empties the file.
enum class WriteOpen {
  kNameItself,       // a symbolic link gives ELOOP, a missing file ENOENT
  kFollowLinks,      // a missing file gives ENOENT
  kAsThePlainWrite,  // following links, creating a missing file with 0666
                     // less the umask
};

// What the kernel says about where an open file is now (Linux).
struct Location {
  std::string directory;  // absolute
  std::string name;       // in it
};

// A file descriptor, closed when the object goes.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Sets *info to the status of what is open, as fstat gives it.
  int Stat(struct stat* info) const;

 protected:
  int fd_ = -1;
};

// An open file.
class File : public Descriptor {
 public:
  // Opens `path` for writing as `how` says.
  int Open(const std::filesystem::path& path, WriteOpen how);

  // Opens what `path` leads to, following links, only to look at it: that
  // needs no right to the file and never waits for a FIFO's peer (Linux).
  int LookAt(const std::filesystem::path& path);

  // Gives this file, while it is new and empty, what a user may set of
  // `like`, whose status is `info`, in this order: its chattr flags (no
  // atime updates, no dump, DAX and the like), its owner and group, its
  // extended attributes and ACL and no others, its permissions with the
  // set-id bits, and its access time.  A file system with no flags or no
  // extended attributes is no failure (Linux).
  int CopyAttributesOf(const File& like, const struct stat& info);

  // Sets *where to where the kernel says the file is now.  ENOENT where it
  // cannot tell: a pipe or socket, a path too long (Linux).
  int Locate(Location* where) const;

  // Takes an exclusive lock on the whole file, held until it is closed,
  // that other runs take too (an open file description lock, which
  // flock(1) does not share).  Waits for it while *patience lasts, and
  // takes what it waited from *patience; then EWOULDBLOCK.  ENOLCK or the
  // like where the file system has no such locks.
  int Lock(std::chrono::milliseconds* patience);

  // Empties a regular file, where it is not empty already: a file just
  // created needs no emptying, which a sandbox may refuse.
  int Empty();

  // Writes all of `text` at the current offset.  A write that makes no
  // progress fails with EIO.
  int Write(std::string_view text);

  // Reports what closing the file reports, the file system's last word on
  // what was written (a network file system may report a full quota or an
  // I/O error only then), and keeps it open on another descriptor; where
  // no other descriptor can be had, it keeps it open as it is, and reports
  // nothing until it is closed.
  int Flush();

  // Closes the file, reporting what the close reports; it is closed
  // whatever the result.
  int Close();

 private:
  friend class Directory;
};

// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it (Linux).
class Directory : public Descriptor {
 public:
  // Opens the directory `path`, following links, only to look names up in
  // it, which needs no right to read it.
  int Open(const std::filesystem::path& path);

  // Sets *info to the status of `name`, following a link or not.
  int StatName(const char* name, bool followLink, struct stat* info) const;

  // Opens `name` into *file for writing, as `how` says.
  int OpenName(const char* name, WriteOpen how, File* file) const;

  // Opens what `name` leads to into *file, only to look at it.
  int LookAtName(const char* name, File* file) const;

  // Creates `name`, which must not exist yet (EEXIST if it does, a link
  // included), open for writing, with permissions 0666 less the umask.
  int CreateNew(const char* name, File* file) const;

  // The same, for a file with no name in this directory (O_TMPFILE), which
  // goes with its descriptor unless Link names it.  EOPNOTSUPP, EISDIR or
  // EINVAL where the file system or the kernel has no such files.
  int CreateUnnamed(bool privately, File* file) const;

  // Gives `file`, made by CreateUnnamed, the name `name` here; EEXIST where
  // it is taken.
  int Link(const File& file, const char* name) const;

  // Whether a name made here might never be removed again: where the
  // directory only grows (the append-only attribute), or cannot tell.
  bool MayBeAppendOnly() const;

  // Renames `from` here to `to`, replacing any file there.
  int Rename(const char* from, const char* to) const;

  // Removes the file `name`.
  int Remove(const char* name) const;
};

// Sets *info to the status of `path`: of a link itself, or, with
// `followLink`, of what it leads to.
int StatPath(const std::filesystem::path& path, bool followLink,
             struct stat* info);

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
