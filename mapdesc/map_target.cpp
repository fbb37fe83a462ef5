/*
 * Works out where a map file will really be written, and handles the temporary files made on the
 * way there. Resolving follows the path's links first, then records what stands at the final path,
 * then checks that folder, so each step relies on the path the one before it settled. The first
 * refusal ends the chain with its text in `error`. Temporary names carry their writer's process
 * id, which the cleanup reads back to decide whose leftovers it may remove; writing and parsing
 * share the constants below and must change together.
 */
#include "mapdesc/map_target.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvane::mapdesc {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// "map.tif" gives ".", "/map.tif" gives "/" and "/a/map.tif" gives "/a". Without the case for a
// slash at 0, a file in the root would get an empty folder.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Returns false so that a caller can set the error and leave in one statement.
bool refuse(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

constexpr char kTemporaryPrefix[] = ".korvane-";
// Eight hex digits of process id, then eight of a random number.
constexpr std::size_t kTemporaryDigits = 16;
constexpr char kMapSuffix[] = ".partial";
constexpr char kTilesSuffix[] = ".tiles";
constexpr std::int64_t kYoungestLeftover = 10;  // seconds

// The process id in a temporary name; 0 when the name is none of ours.
pid_t temporaryProcess(const char* name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  if (std::strncmp(name, kTemporaryPrefix, prefix) != 0) return 0;
  // A name that ends early stops here, since its closing null is no hex digit, so nothing past it
  // is read. Capitals are turned down because the names are written with %08x.
  for (std::size_t k = prefix; k < prefix + kTemporaryDigits; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(name[k])) || std::isupper(name[k])) return 0;
  }
  const char* rest = name + prefix + kTemporaryDigits;
  if (std::strcmp(rest, kMapSuffix) != 0 && std::strcmp(rest, kTilesSuffix) != 0) return 0;
  const pid_t process =
      static_cast<pid_t>(std::strtoul(std::string(name + prefix, 8).c_str(), nullptr, 16));
  // An id of zero, or one that turns negative as a pid_t, gives -1: the name still counts as ours,
  // but matches no process asked for.
  return process > 0 ? process : -1;
}

// The file `path` names, links followed (a dangling one's target), and
// whether a link was followed.
bool followLinks(const std::string& path, std::string* final, bool* linked, std::string* error,
                 env::Env& env) {
  *final = path;
  *linked = false;
  for (int hops = 0;; ++hops) {
    env::Env::FileStatus link;
    if (const int failure = env.pathStatus(*final, false, &link); failure != 0) {
      // A new file, or a dangling link's target (a name too long is said later).
      if (failure == ENOENT || failure == ENAMETOOLONG) break;
      return refuse(
          error, "cannot look at the map path '" + *final + "': " + std::strerror(failure) + ".");
    }
    if (!S_ISLNK(link.mode)) break;
    // Forty links are followed and a forty-first is refused, which also ends a loop of links.
    if (hops == kMostLinks) {
      return refuse(error, "the map path '" + path + "' goes through too many links.");
    }
    // A relative target counts from the link's own folder: "/a/map" linking to "b/c" becomes
    // "/a/b/c".
    std::string to;
    if (env.readLink(*final, &to) != 0 || to.empty()) {
      return refuse(error, "cannot read the link '" + *final + "'.");
    }
    *final = to.front() == '/' ? to : folderOf(*final) + "/" + to;
    *linked = true;
  }
  if (!final->empty() && final->back() == '/') {
    return refuse(error, "the map path '" + path + "' links to '" + *final + "', a folder.");
  }
  return true;
}

// What the map would replace: nothing, or a regular file.
bool describeExisting(const std::string& path, bool linked, MapTarget* target, std::string* error,
                      env::Env& env) {
  env::Env::FileStatus existing;
  // A status that cannot be had counts as nothing to replace; checkFolder() then reports a folder
  // that is missing or cannot be used.
  if (env.pathStatus(target->path, true, &existing) != 0) return true;
  if (!S_ISREG(existing.mode)) {
    const std::string through = linked ? " (through a link, '" + target->path + "')" : "";
    return refuse(error, "the map path '" + path + "'" + through + " is " + kindOf(existing.mode) +
                             ", not a regular file; it is left as it is.");
  }
  target->exists = true;
  target->mode = existing.mode;
  target->owner = existing.owner;
  target->group = existing.group;
  target->device = existing.device;
  target->inode = existing.inode;
  return true;
}

// Whether this process may make the map in its folder and put it there.
bool checkFolder(const MapTarget& target, std::string* error, env::Env& env) {
  const std::string cannot = "cannot create the map file in '" + target.folder + "': ";
  env::Env::FileStatus folder;
  if (const int failure = env.pathStatus(target.folder, true, &folder); failure != 0) {
    return refuse(error, cannot + std::strerror(failure) + ".");
  }
  if (!S_ISDIR(folder.mode)) return refuse(error, cannot + std::strerror(ENOTDIR) + ".");
  long longest = 0;
  // 0 stands for a limit that is not known, and the length check is then skipped.
  if (env.longestName(target.folder, &longest) != 0) longest = 0;
  const std::string name = nameOf(target.path);
  if (longest > 0 && name.size() > static_cast<std::size_t>(longest)) {
    return refuse(error, "the map's file name is " + std::to_string(name.size()) +
                             " bytes long; its folder '" + target.folder + "' takes at most " +
                             std::to_string(longest) + ".");
  }
  if (const int failure = env.mayChangeFolder(target.folder); failure != 0) {
    return refuse(error, cannot + std::strerror(failure) + ".");
  }
  // In a sticky folder (as /tmp), only the file's or the folder's owner
  // may replace it.
  const uid_t self = env.user();
  if (target.exists && (folder.mode & S_ISVTX) != 0 && self != 0 && self != target.owner &&
      self != folder.owner) {
    return refuse(error, "cannot replace '" + target.path +
                             "': it is someone else's file in a sticky folder.");
  }
  return true;
}

}  // namespace

bool resolveMapTarget(const std::string& path, MapTarget* target, std::string* error,
                      env::Env& env) {
  *target = MapTarget();
  // This has to come before back(), which is undefined on an empty string.
  if (path.empty()) return refuse(error, "the map path (the first text) is empty.");
  if (path.back() == '/') {
    return refuse(error,
                  "the map path '" + path + "' ends in '/', so it names a folder, not a file.");
  }
  bool linked = false;
  if (!followLinks(path, &target->path, &linked, error, env)) return false;
  target->folder = folderOf(target->path);
  return describeExisting(path, linked, target, error, env) && checkFolder(*target, error, env);
}

// Process 4660 with random 171 gives ".korvane-00001234000000ab" and the kind's suffix. The buffer
// is sized for kMapSuffix, the longer of the two.
std::string temporaryName(TemporaryKind kind, std::uint32_t random, env::Env& env) {
  char text[sizeof kTemporaryPrefix + kTemporaryDigits + sizeof kMapSuffix];
  std::snprintf(text, sizeof text, "%s%08x%08x%s", kTemporaryPrefix,
                static_cast<unsigned>(env.processId()), static_cast<unsigned>(random),
                kind == TemporaryKind::kMap ? kMapSuffix : kTilesSuffix);
  return text;
}

// A `process` of 0 takes leftovers of every writer, but only those at least kYoungestLeftover old:
// one modified 9 seconds ago stays. Naming a process waives the age, not the lock. Failures are
// passed over silently.
void removeLeftovers(const std::string& folder, pid_t process, korvane::env::Env& env) {
  std::vector<std::string> names;
  if (env.folderNames(folder, &names) != 0) return;
  const std::int64_t now = env.nowSeconds();
  for (const std::string& name : names) {
    const pid_t writer = temporaryProcess(name.c_str());
    if (writer == 0 || (process != 0 && writer != process)) continue;
    const std::string path = folder + "/" + name;
    int file = -1;
    if (env.openToLook(path, &file) != 0) continue;
    // The file opened is the one at its name still, not one put there since.
    env::Env::FileStatus opened, named;
    // The lock is tried before the name is looked up again, and the removal comes while the file
    // is still open, so device and inode are compared against the very file that was locked.
    if (env.fileStatus(file, &opened) == 0 && S_ISREG(opened.mode) &&
        (process != 0 || now - opened.modified >= kYoungestLeftover) && env.tryLock(file) == 0 &&
        env.pathStatus(path, false, &named) == 0 && named.device == opened.device &&
        named.inode == opened.inode) {
      env.remove(path);
    }
    env.close(file);
  }
}

}  // namespace korvane::mapdesc
