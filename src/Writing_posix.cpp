// The file written in place, as the plain write writes it, on every POSIX
// system.

#include "Writing.h"

#include <optional>

#include "Failure.h"
#include "Process.h"

namespace writing {

// Where the lock cannot be had, or is refused, the file is written as the
// plain write would write it.
Outcome WriteInPlace(file_system::File& file, const struct stat& info,
                     const target::Name* stillTarget, std::string_view content,
                     Patience* patience) {
  const bool regular = S_ISREG(info.st_mode);
  if (regular) static_cast<void>(file.Lock(patience));
  if (stillTarget && !stillTarget->LeadsTo(info)) return Outcome::kStartOver;
  std::optional<process::SignalsDeferred> deferred;
  if (regular) {
    deferred.emplace();
    Check(file.Empty());
  }
  Check(file.Write(content));
  Check(file.Close());
  return Outcome::kWritten;
}

}  // namespace writing
