// A name that the target is, on every POSIX system.

#include "Target.h"

namespace target {

bool Name::LeadsTo(const struct stat& file) const {
  struct stat now;
  return dir.StatName(name, followLink, &now) == 0 &&
         file_system::SameFile(now, file);
}

}  // namespace target
