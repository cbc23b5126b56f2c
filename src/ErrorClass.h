#ifndef WORDGEN_ERROR_CLASS_H_
#define WORDGEN_ERROR_CLASS_H_

#include <cerrno>

// The classes of errno value that the program tells apart where more than
// one value means the same; a decision on one value tests it where it is
// made.
namespace error_class {

// 0 where a call succeeded, else the errno value it left.
inline int ErrnoUnless(bool succeeded) { return succeeded ? 0 : errno; }

// The file system or the kernel has no such thing: no inode flags, no
// extended attributes, no such call.
inline bool IsUnsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}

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
