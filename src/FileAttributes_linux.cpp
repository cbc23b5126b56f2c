// What a new file takes of the file it replaces: its chattr flags, its
// file system's own settings, and its extended attributes and ACL (Linux).

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "ErrorClass.h"
#include "FileSystem.h"

namespace file_system {

namespace {

using error_class::ErrnoUnless;

// The inode flags that a user may set with chattr, but for append-only and
// immutable, which no file open for writing has.
constexpr int kUserFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                           FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_PROJINHERIT_FL | FS_DAX_FL;

// Gives `to` the user's flags of `from`, keeping its own others.  A file
// that the plain write's open would refuse, append-only or immutable, is
// not replaced: EPERM, its open's reason.
int CopyFlags(int from, int to) {
  int wanted = 0, had = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0)
    return error_class::IsNoFlags(errno) ? 0 : errno;
  if (wanted & (FS_APPEND_FL | FS_IMMUTABLE_FL)) return EPERM;
  if (ioctl(to, FS_IOC_GETFLAGS, &had) != 0) return errno;
  const int flags = (had & ~kUserFlags) | (wanted & kUserFlags);
  return ErrnoUnless(flags == had || ioctl(to, FS_IOC_SETFLAGS, &flags) == 0);
}

// The flags of FS_IOC_FSSETXATTR that a user may set, all but append-only
// and immutable, which no file open for writing has, and "has extended
// attributes", which the file system sets.
constexpr unsigned kUserXflags = ~static_cast<unsigned>(
    FS_XFLAG_APPEND | FS_XFLAG_IMMUTABLE | FS_XFLAG_HASATTR);

// What of `a` a user may set: their flags, extent size hints and project
// id are the same in `b`.
bool SameSettings(const struct fsxattr& a, const struct fsxattr& b) {
  return (a.fsx_xflags & kUserXflags) == (b.fsx_xflags & kUserXflags) &&
         a.fsx_extsize == b.fsx_extsize && a.fsx_projid == b.fsx_projid &&
         a.fsx_cowextsize == b.fsx_cowextsize;
}

// Gives `to` the settings of `from` that a user may set with
// FS_IOC_FSSETXATTR: on XFS its flags and extent size hints, on XFS and
// ext4 its project id.  A file system may take a setting it cannot keep
// without a word, so they are read back.
int CopySettings(int from, int to) {
  struct fsxattr wanted {
  }, had{};
  if (ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0)
    return error_class::IsNoSettings(errno) ? 0 : errno;
  if (ioctl(to, FS_IOC_FSGETXATTR, &had) != 0) return errno;
  if (SameSettings(wanted, had)) return 0;
  struct fsxattr settings = had;
  settings.fsx_xflags =
      (had.fsx_xflags & ~kUserXflags) | (wanted.fsx_xflags & kUserXflags);
  settings.fsx_extsize = wanted.fsx_extsize;
  settings.fsx_projid = wanted.fsx_projid;
  settings.fsx_cowextsize = wanted.fsx_cowextsize;
  if (ioctl(to, FS_IOC_FSSETXATTR, &settings) != 0 ||
      ioctl(to, FS_IOC_FSGETXATTR, &had) != 0)
    return errno;
  return SameSettings(wanted, had) ? 0 : EOPNOTSUPP;
}

// A buffer for what `call(data, size)` reads, which fails with ERANGE where
// the buffer is too small and tells the size for size 0.  The first try
// uses room of its own, so that the common case needs no memory from the
// heap and no call for the size.
class ReadBuffer {
 public:
  template <typename Call>
  int Read(Call call) {
    ssize_t size = call(small_, sizeof small_);
    data_ = small_;
    while (size < 0) {
      if (errno != ERANGE) return errno;
      const ssize_t needed = call(nullptr, 0);
      if (needed < 0) return errno;
      large_.resize(std::max<std::size_t>(static_cast<std::size_t>(needed),
                                          2 * sizeof small_));
      data_ = large_.data();
      size = call(large_.data(), large_.size());
    }
    size_ = static_cast<std::size_t>(size);
    return 0;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char small_[256];
  std::string large_;
  const char* data_ = small_;
  std::size_t size_ = 0;
};

// Calls `use` with each name of `list`, a list of names each ending with
// '\0', until it fails, and returns its failure or 0.
template <typename Use>
int ForEachName(std::string_view list, Use use) {
  for (std::size_t start = 0; start < list.size();) {
    const char* name = list.data() + start;
    if (int error = use(name)) return error;
    start += std::strlen(name) + 1;
  }
  return 0;
}

// Whether `name` is in `list`, as ForEachName reads it.
bool ListHas(std::string_view list, const char* name) {
  return ForEachName(list, [name](const char* listed) {
           return std::strcmp(listed, name) == 0 ? 1 : 0;
         }) != 0;
}

// Gives `to` the extended attributes of `from`, the ACL among them
// ("system.posix_acl_access"), and removes any other it has, such as an ACL
// from its directory's default ACL.
int CopyExtendedAttributes(int from, int to) {
  ReadBuffer wanted, had;
  const auto namesOf = [](int fd) {
    return [fd](char* data, std::size_t size) {
      return flistxattr(fd, data, size);
    };
  };
  if (int error = wanted.Read(namesOf(from)))
    return error_class::IsNoExtendedAttributes(error) ? 0 : error;
  if (int error = had.Read(namesOf(to))) return error;
  if (int error = ForEachName(had.view(), [&](const char* name) {
        return ListHas(wanted.view(), name) || fremovexattr(to, name) == 0
                   ? 0
                   : errno;
      }))
    return error;
  return ForEachName(wanted.view(), [&](const char* name) {
    ReadBuffer value;
    if (int error = value.Read([from, name](char* data, std::size_t size) {
          return fgetxattr(from, name, data, size);
        }))
      return error;
    return ErrnoUnless(
        fsetxattr(to, name, value.view().data(), value.view().size(), 0) == 0);
  });
}

}  // namespace

// Changing the owner clears the set-id bits, and so may setting an ACL, so
// the mode comes after them.  The ACL sets the group bits from its mask,
// which the mode's group bits are, so the mode leaves the ACL as it is.
int File::CopyAttributesOf(const File& like, const struct stat& info) {
  if (int error = CopyFlags(like.fd_, fd_)) return error;
  if (int error = CopySettings(like.fd_, fd_)) return error;
  if (fchown(fd_, info.st_uid, info.st_gid) != 0) return errno;
  if (int error = CopyExtendedAttributes(like.fd_, fd_)) return error;
  if (fchmod(fd_, info.st_mode & 07777) != 0) return errno;
  const struct timespec times[2] = {info.st_atim, {0, UTIME_OMIT}};
  return ErrnoUnless(futimens(fd_, times) == 0);
}

}  // namespace file_system
