// Where a map goes: the checks that can be made before any work, so a path
// that cannot take the map fails at once, not after the last tile. Used by
// the reference library at CreateMap and by korvane-run before it starts a
// job. A link is followed to the file it names, which the map replaces in
// that file's own folder (the link stays); a dangling link's target is
// created. A path that is (or links to) a folder, a device, a FIFO or a
// socket is refused and left as it is.
#ifndef KORVANE_MAPDESC_MAP_TARGET_H_
#define KORVANE_MAPDESC_MAP_TARGET_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "env/env.h"

namespace korvane::mapdesc {

struct MapTarget {
  std::string path;    // the file the map becomes, links followed
  std::string folder;  // its folder, where the temporary files go
  bool exists = false;
  // Of the file the map replaces, when it exists.
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// False with `error` set (one sentence naming the path) when the map cannot
// go to `path`. What is looked at, through `env`.
bool resolveMapTarget(const std::string& path, MapTarget* target, std::string* error,
                      korvane::env::Env& env = korvane::env::Env::posix());

// Temporary files in a map's folder are named ".korvane-PPPPPPPPRRRRRRRR"
// (the writer's process id and a random number, in hex) with a suffix for
// their kind, whatever the map's name, so the name always fits; each is
// locked while its writer lives.
enum class TemporaryKind { kMap, kTiles };
// `random` from the writer's own source; the process id from `env`.
std::string temporaryName(TemporaryKind kind, std::uint32_t random,
                          korvane::env::Env& env = korvane::env::Env::posix());

// Removes leftovers of killed runs from `folder`: temporary files by their
// name, regular and locked by no one. With `process` 0, only those not just
// made (a writer locks its file a moment after it makes it); otherwise those
// of that process (which has ended) whatever their age.
// Their age is told by `env`'s clock, and every file call goes through it.
void removeLeftovers(const std::string& folder, pid_t process,
                     korvane::env::Env& env = korvane::env::Env::posix());

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_MAP_TARGET_H_
