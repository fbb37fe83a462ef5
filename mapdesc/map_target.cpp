#include "mapdesc/map_target.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace korvane::mapdesc {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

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

bool refuse(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

constexpr char kTemporaryPrefix[] = ".korvane-";
constexpr std::size_t kTemporaryDigits = 16;
constexpr char kMapSuffix[] = ".partial";
constexpr char kTilesSuffix[] = ".tiles";
constexpr time_t kYoungestLeftover = 10;  // seconds

// The process id in a temporary name; 0 when the name is none of ours.
pid_t temporaryProcess(const char* name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  if (std::strncmp(name, kTemporaryPrefix, prefix) != 0) return 0;
  for (std::size_t k = prefix; k < prefix + kTemporaryDigits; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(name[k])) || std::isupper(name[k])) return 0;
  }
  const char* rest = name + prefix + kTemporaryDigits;
  if (std::strcmp(rest, kMapSuffix) != 0 && std::strcmp(rest, kTilesSuffix) != 0) return 0;
  const pid_t process =
      static_cast<pid_t>(std::strtoul(std::string(name + prefix, 8).c_str(), nullptr, 16));
  return process > 0 ? process : -1;
}

// The file `path` names, links followed (a dangling one's target), and
// whether a link was followed.
bool followLinks(const std::string& path, std::string* final, bool* linked, std::string* error) {
  *final = path;
  *linked = false;
  for (int hops = 0;; ++hops) {
    struct stat link;
    if (lstat(final->c_str(), &link) != 0) {
      // A new file, or a dangling link's target (a name too long is said later).
      if (errno == ENOENT || errno == ENAMETOOLONG) break;
      return refuse(error,
                    "cannot look at the map path '" + *final + "': " + std::strerror(errno) + ".");
    }
    if (!S_ISLNK(link.st_mode)) break;
    if (hops == kMostLinks) {
      return refuse(error, "the map path '" + path + "' goes through too many links.");
    }
    std::vector<char> text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) +
                           1);
    const ssize_t length = readlink(final->c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
      return refuse(error, "cannot read the link '" + *final + "'.");
    }
    const std::string to(text.data(), static_cast<std::size_t>(length));
    *final = to.front() == '/' ? to : folderOf(*final) + "/" + to;
    *linked = true;
  }
  if (!final->empty() && final->back() == '/') {
    return refuse(error, "the map path '" + path + "' links to '" + *final + "', a folder.");
  }
  return true;
}

// What the map would replace: nothing, or a regular file.
bool describeExisting(const std::string& path, bool linked, MapTarget* target, std::string* error) {
  struct stat existing;
  if (stat(target->path.c_str(), &existing) != 0) return true;
  if (!S_ISREG(existing.st_mode)) {
    const std::string through = linked ? " (through a link, '" + target->path + "')" : "";
    return refuse(error, "the map path '" + path + "'" + through + " is " +
                             kindOf(existing.st_mode) +
                             ", not a regular file; it is left as it is.");
  }
  target->exists = true;
  target->mode = existing.st_mode;
  target->owner = existing.st_uid;
  target->group = existing.st_gid;
  target->device = existing.st_dev;
  target->inode = existing.st_ino;
  return true;
}

// Whether this process may make the map in its folder and put it there.
bool checkFolder(const MapTarget& target, std::string* error) {
  const std::string cannot = "cannot create the map file in '" + target.folder + "': ";
  struct stat folder;
  if (stat(target.folder.c_str(), &folder) != 0) {
    return refuse(error, cannot + std::strerror(errno) + ".");
  }
  if (!S_ISDIR(folder.st_mode)) return refuse(error, cannot + std::strerror(ENOTDIR) + ".");
  const long longest = pathconf(target.folder.c_str(), _PC_NAME_MAX);
  const std::string name = nameOf(target.path);
  if (longest > 0 && name.size() > static_cast<std::size_t>(longest)) {
    return refuse(error, "the map's file name is " + std::to_string(name.size()) +
                             " bytes long; its folder '" + target.folder + "' takes at most " +
                             std::to_string(longest) + ".");
  }
  if (faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse(error, cannot + std::strerror(errno) + ".");
  }
  // In a sticky folder (as /tmp), only the file's or the folder's owner
  // may replace it.
  const uid_t self = geteuid();
  if (target.exists && (folder.st_mode & S_ISVTX) != 0 && self != 0 && self != target.owner &&
      self != folder.st_uid) {
    return refuse(error, "cannot replace '" + target.path +
                             "': it is someone else's file in a sticky folder.");
  }
  return true;
}

}  // namespace

bool resolveMapTarget(const std::string& path, MapTarget* target, std::string* error) {
  *target = MapTarget();
  if (path.empty()) return refuse(error, "the map path (the first text) is empty.");
  if (path.back() == '/') {
    return refuse(error,
                  "the map path '" + path + "' ends in '/', so it names a folder, not a file.");
  }
  bool linked = false;
  if (!followLinks(path, &target->path, &linked, error)) return false;
  target->folder = folderOf(target->path);
  return describeExisting(path, linked, target, error) && checkFolder(*target, error);
}

std::string temporaryName(TemporaryKind kind, std::uint32_t random) {
  char text[sizeof kTemporaryPrefix + kTemporaryDigits + sizeof kMapSuffix];
  std::snprintf(text, sizeof text, "%s%08x%08x%s", kTemporaryPrefix,
                static_cast<unsigned>(getpid()), static_cast<unsigned>(random),
                kind == TemporaryKind::kMap ? kMapSuffix : kTilesSuffix);
  return text;
}

void removeLeftovers(const std::string& folder, pid_t process, korvane::env::Env& env) {
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return;
  const std::int64_t now = env.nowSeconds();
  while (const dirent* entry = readdir(entries)) {
    const pid_t writer = temporaryProcess(entry->d_name);
    if (writer == 0 || (process != 0 && writer != process)) continue;
    const int file =
        openat(dirfd(entries), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    struct stat opened, named;
    if (fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
        (process != 0 || now - opened.st_mtime >= kYoungestLeftover) &&
        flock(file, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirfd(entries), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(dirfd(entries), entry->d_name, 0);
    }
    ::close(file);
  }
  closedir(entries);
}

}  // namespace korvane::mapdesc
