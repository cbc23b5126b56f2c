#ifndef WORDGEN_ERROR_CLASS_H_
#define WORDGEN_ERROR_CLASS_H_

#include <cerrno>

// What an errno value means to each decision the program makes on one:
// every such decision asks its own class here, so that a value added to a
// class changes that decision alone.  A call whose every failure means one
// thing (making an unnamed file, the lease, the probe of a rename) is
// asked no class; nor is a call's own signal to try again (EINTR, ERANGE,
// EWOULDBLOCK), tested where its loop is.
namespace error_class {

// 0 where a call succeeded, else the errno value it left.
inline int ErrnoUnless(bool succeeded) { return succeeded ? 0 : errno; }

namespace internal {
// The file system or the kernel has no such call for such a file.
inline bool IsNoSuchCall(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}
}  // namespace internal

// What a new file takes of the old one, found missing on the old one: the
// file system has no chattr flags, no settings of its own, or no extended
// attributes, and the new file has none to take.
inline bool IsNoFlags(int error) { return internal::IsNoSuchCall(error); }
inline bool IsNoSettings(int error) { return internal::IsNoSuchCall(error); }
inline bool IsNoExtendedAttributes(int error) {
  return internal::IsNoSuchCall(error);
}

// A directory's flags that cannot be read for this reason show that it is
// not append-only; any other reason, and it may be.
inline bool RulesOutAppendOnly(int error) {
  return internal::IsNoSuchCall(error);
}

// The status of a name that nothing has.
inline bool IsFreeName(int error) { return error == ENOENT; }

// An open of a name whose status the run has taken: what it was is gone,
// or has become a link.
inline bool IsChangedMeanwhile(int error) {
  return error == ENOENT || error == ELOOP;
}

// A name that a link or an exclusive create needed is taken.
inline bool IsNameTaken(int error) { return error == EEXIST; }

// The process or the system has no descriptor free.
inline bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// The disk or the user's quota is full.
inline bool IsOutOfSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// A lock that another holds, as fcntl reports it.
inline bool IsLockHeld(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace error_class

#endif  // WORDGEN_ERROR_CLASS_H_
