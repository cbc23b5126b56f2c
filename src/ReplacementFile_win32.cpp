// How the content replaces the target on Windows: written in place, as the
// C runtime's "w" open writes it.  A rename there lost more than it kept:
// the old file's owner and security, readers that do not share deleting,
// and the new file itself wherever a virus scanner held it (see
// docs/writing-input-txt.md).  So a reader can see part of the content,
// and a failure can leave the file partly written.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "Failure.h"
#include "ReplacementFile.h"

namespace fs = std::filesystem;

namespace {

// The errno value for what a failed Win32 call reports.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_SUCCESS:  // a failure that says no more
      return EIO;
    default:
      return -static_cast<int>(error);
  }
}

[[noreturn]] void ThrowLastError() { Fail(ErrnoOf(GetLastError())); }

// `text` as the C runtime's text mode writes it, each "\n" as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

// A handle, closed when the object goes unless Close took it.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }

  // Closes it, reporting what the close reports.
  bool Close() {
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE handle_;
};

// Opens `path` for writing as the C runtime's "w" does, following links and
// creating a missing file, but neither emptying it nor replacing its
// attributes, so that a hidden or system file stays one; shared for reading
// and writing, as the runtime's open shares.
HANDLE OpenToWrite(const fs::path& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY))
        Fail(EISDIR);
    }
    Fail(ErrnoOf(error));
  }
  return handle;
}

}  // namespace

// A full disk may first give a short write that reports success, and fail
// only on the next call, so the write goes on until all is written or a
// call fails.
//
// Windows refuses a read-only file; wine, run by root, opens it, so the
// attribute is read as well, which reading the attributes allows.
// An errno value in the C runtime's words, which the plain write would
// print; any other reason in the system's own, as FormatMessage gives it,
// without its line end.
const char* ReplacementFile::Reason(int reason) {
  if (reason >= 0) return std::strerror(reason);
  static char text[512];
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(-reason), 0, text, sizeof text, nullptr);
  if (size == 0) return std::strerror(EIO);
  for (DWORD end = size;
       end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' ||
                   text[end - 1] == ' ');)
    text[--end] = '\0';
  return text;
}

int ReplacementFile::Commit(std::string_view content) try {
  Handle file(OpenToWrite(target_));
  if (GetFileType(file.get()) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
      Fail(EACCES);
    if (!SetEndOfFile(file.get())) ThrowLastError();
  }
  const std::string converted = WithCrLf(content);
  for (std::string_view left = converted; !left.empty();) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), left.data(), chunk, &written, nullptr))
      ThrowLastError();
    if (written == 0) Fail(EIO);
    left.remove_prefix(written);
  }
  if (!file.Close()) ThrowLastError();
  return 0;
} catch (const Failure& failure) {
  return failure.error;
}
