#include "NewFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ErrorClass.h"

NewFile::~NewFile() {
  // The body runs before the members go, so that signals wait until the
  // name is removed.  Where even that fails, the name is left: the one
  // moment a run leaves something behind.
  if (state_ == State::kTemporaryName)
    static_cast<void>(dir_.Remove(temporary_));
}

int NewFile::Create(bool toReplace) {
  if (toReplace && dir_.MayBeAppendOnly()) return EPERM;
  if (int error = dir_.CreateUnnamed(toReplace, &file_)) return error;
  state_ = State::kUnnamed;
  return 0;
}

int NewFile::TakeAttributesOf(const file_system::File& old,
                              const struct stat& info) {
  if (state_ != State::kUnnamed || written_) return EINVAL;
  return file_.CopyAttributesOf(old, info);
}

int NewFile::Write(std::string_view content) {
  written_ = true;
  if (int error = file_.Write(content)) return error;
  return file_.CloseKeepingOpen(&onlyNamed_);
}

// A descriptor that only names the file has nothing written through it to
// report: the list is whole and closed, so that its close, once the file
// has the name, cannot have harmed it.
int NewFile::Close() {
  const int error = file_.Close();
  return onlyNamed_ ? 0 : error;
}

int NewFile::LinkAs(const char* name) {
  if (int error = dir_.Link(file_, name)) return error;
  state_ = State::kNamed;
  return 0;
}

int NewFile::RenameOver(const char* name) {
  if (state_ != State::kTemporaryName) return EINVAL;
  if (int error = dir_.Rename(temporary_, name)) return error;
  state_ = State::kNamed;
  return 0;
}

// The name is of a fixed length, so that a long target name cannot make it
// too long, and random, so that no one can take it beforehand; a name that
// is taken is followed by another, 100 at most.
int NewFile::LinkAside() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  deferred_.emplace();
  int error = 0;
  int names = 0;
  do {
    std::uint64_t bits = process::RandomBits();
    std::memcpy(temporary_, ".wordgen-0123456789", sizeof temporary_);
    for (char* c = temporary_ + 9; *c != '\0'; ++c, bits /= 36)
      *c = kDigits[bits % 36];
    error = dir_.Link(file_, temporary_);
  } while (error_class::IsNameTaken(error) && ++names < 100);
  if (error == 0) state_ = State::kTemporaryName;
  return error;
}
