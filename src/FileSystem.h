#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <limits.h>
#include <sys/stat.h>

#include <string_view>

#include "Patience.h"

// The POSIX file-system calls that replacing a file with new content
// takes.  Every call that can fail returns 0 on success or an errno value,
// which the caller must heed; none throws but for std::bad_alloc.  A
// call on an object that is not open, and an open into one that is open
// already, fail with EBADF.  The calls marked "Linux" exist only there.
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
  char directory[PATH_MAX] = "";  // absolute
  char name[NAME_MAX + 1] = "";   // in it
};

// Whether `a` and `b` are the status of one file: the same device and
// inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file descriptor, closed when the object goes; moving it moves the
// descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Sets *info to the status of what is open, as fstat gives it.
  [[nodiscard]] int Stat(struct stat* info) const;

 protected:
  int fd_ = -1;
};

// An open file.
class File : public Descriptor {
 public:
  // Opens `path` for writing as `how` says.
  [[nodiscard]] int Open(const char* path, WriteOpen how);

  // Opens what `path` leads to, following links, only to look at it: that
  // needs no right to the file and never waits for a FIFO's peer (Linux).
  [[nodiscard]] int OpenToLook(const char* path);

  // Gives this file, while it is new and empty, what a user may set of
  // `like`, whose status is `info`, in this order: its chattr flags (no
  // atime updates, no dump, DAX and the like), its file system's own
  // settings (XFS's flags and extent size hints, a project id), its owner
  // and group, its extended attributes and ACL and no others, its
  // permissions with the set-id bits, and its access time.  A file system
  // with no flags, settings or extended attributes is no failure; one that
  // does not keep a setting it was given is (Linux).
  [[nodiscard]] int CopyAttributesOf(const File& like, const struct stat& info);

  // Sets *where to where the kernel says the file is now.  ENOENT where it
  // cannot tell: a pipe or socket, a path too long (Linux).
  [[nodiscard]] int Locate(Location* where) const;

  // Takes an exclusive lock on the whole file, held until it is closed,
  // that other runs take too (an open file description lock, which
  // flock(1) does not share).  Waits for it while *patience lasts; then
  // EWOULDBLOCK.  Where the lock is refused rather than held by another (a
  // file system with no such locks, a sandbox), that error at once.
  [[nodiscard]] int Lock(Patience* patience);

  // Empties a regular file, where it is not empty already: a file just
  // created needs no emptying, which a sandbox may refuse.  Where the call
  // that empties a file is refused, an open that empties does it, as the
  // plain write's own open does (Linux).
  [[nodiscard]] int Empty();

  // Writes all of `text` at the current offset.  A write that makes no
  // progress fails with EIO.
  [[nodiscard]] int Write(std::string_view text);

  // Reports what closing the file reports, the file system's last word on
  // what was written (a network file system may report a full quota or an
  // I/O error only then), and keeps it open on another descriptor that
  // only names it, for a link, no longer for writing: *named then.  Where
  // no such descriptor can be had, it keeps it open as it is, and reports
  // nothing until it is closed (Linux).
  [[nodiscard]] int CloseKeepingOpen(bool* named);

  // Closes the file, reporting what the close reports; it is closed
  // whatever the result.
  [[nodiscard]] int Close();

  // Whether no other open file description holds a lock on the file: 0
  // where none does; EWOULDBLOCK where one does, a POSIX record lock or an
  // open file description lock, shared or exclusive, or an exclusive flock
  // lock; another error where the kernel cannot tell.  It takes a shared
  // flock lock of its own, held until the file is closed (Linux).
  [[nodiscard]] int CheckUnlocked() const;

  // Takes a read lease on the file, which the kernel grants only where no
  // open file description has it open for writing: 0; EAGAIN where one
  // has, this process's own included; another error where the kernel
  // cannot tell (leases off, another user's file).  While it is held, an
  // open for writing of the file waits for it, and breaks it.  REQUIRES:
  // open for reading alone (Linux).
  [[nodiscard]] int TakeLease() const;

  // Whether the lease is held still, unbroken by an open for writing.
  bool LeaseKept() const;

  // Gives the lease back, and lets a writer that waits for it go on.
  void GiveBackLease() const;

  // Opens the file for writing and closes it again at once, writing
  // nothing, so that a watch for a close after writing (IN_CLOSE_WRITE)
  // hears one; where that open is refused, nothing (Linux).
  void SignalWritten() const;

 private:
  friend class Directory;
};

// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it.
class Directory : public Descriptor {
 public:
  // Opens the directory `path`, following links, to find names in it,
  // which on Linux needs no right to read it.
  [[nodiscard]] int Open(const char* path);

  // Takes this directory's turn among runs, an exclusive flock lock on it
  // held until it is closed, so that runs in one directory replace the file
  // one at a time.  Waits for it while *patience lasts; then EWOULDBLOCK.
  // Another error where the directory cannot be locked: one the user may
  // not read, which is open only to find names in.
  [[nodiscard]] int TakeTurn(Patience* patience) const;

  // Sets *info to the status of `name`, following a link or not.
  [[nodiscard]] int StatName(const char* name, bool followLink,
                             struct stat* info) const;

  // Opens `name` into *file for writing, as `how` says.
  [[nodiscard]] int OpenName(const char* name, WriteOpen how, File* file) const;

  // The calls that follow are Linux's.

  // Opens `name` into *file for reading alone, following a link or not,
  // and without waiting for a FIFO's peer.
  [[nodiscard]] int OpenToRead(const char* name, bool followLink,
                               File* file) const;

  // Opens what `name` leads to into *file, only to look at it.
  [[nodiscard]] int OpenToLook(const char* name, File* file) const;

  // Whether the user may open `name` for writing, following a link or not,
  // as the kernel's own check of permissions tells without an open: 0, or
  // the reason, for the permission bits and ACL, the immutable flag and a
  // read-only file system.  It cannot tell what only an open checks: the
  // append-only flag, a security module's or sandbox's rules, a program
  // running from the file.
  [[nodiscard]] int CheckWritable(const char* name, bool followLink) const;

  // Opens `name`, not following a link, for writing and closes it again at
  // once, as File::SignalWritten does.
  void SignalWritten(const char* name) const;

  // Creates `name`, which must not exist yet (EEXIST if it does, a link
  // included), open for writing, with permissions 0666 less the umask.
  [[nodiscard]] int CreateNew(const char* name, File* file) const;

  // The same, for a file with no name in this directory (O_TMPFILE), which
  // goes with its descriptor unless Link names it, with permissions 0600
  // when `privately`.  EOPNOTSUPP, EISDIR or EINVAL where the file system
  // or the kernel has no such files.
  [[nodiscard]] int CreateUnnamed(bool privately, File* file) const;

  // Gives `file`, made by CreateUnnamed, the name `name` here; EEXIST where
  // it is taken.
  [[nodiscard]] int Link(const File& file, const char* name) const;

  // Whether a name made here might never be removed again: where the
  // directory only grows (the append-only attribute), or cannot tell.
  bool MayBeAppendOnly() const;

  // Whether a name here may be renamed over `name`: 0, or the error that
  // the kernel gives before it checks what is renamed, a sandbox's rules
  // (which also keep a name made here from being removed again) or a
  // read-only file system.  It renames `name` onto itself, which changes
  // nothing, but is checked all the same.
  [[nodiscard]] int CheckRenameAllowed(const char* name) const;

  // Renames `from` here to `to`, replacing any file there.
  [[nodiscard]] int Rename(const char* from, const char* to) const;

  // Removes the file `name`.
  [[nodiscard]] int Remove(const char* name) const;
};

// Sets *info to the status of `path`: of a link itself, or, with
// `followLink`, of what it leads to.
[[nodiscard]] int StatPath(const char* path, bool followLink,
                           struct stat* info);

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
