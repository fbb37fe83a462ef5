/*
 * Carries out the Env interface with POSIX calls. Calls that can fail return 0 or an errno value
 * and hand their results back through pointers. PosixEnv declares no fields, and Env::posix()
 * gives out one shared instance. The functions at the end belong to Env itself and build on the
 * virtual ones: openScratch tries an unnamed file first and turns to a named one, removed at once,
 * where lacksUnnamedFiles says the error means there are no unnamed files to be had.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "env/env.h"

namespace korvane::env {
namespace {

Env::FileStatus statusOf(const struct stat& known) {
  Env::FileStatus status;
  status.mode = known.st_mode;
  status.owner = known.st_uid;
  status.group = known.st_gid;
  status.device = known.st_dev;
  status.inode = known.st_ino;
  status.modified = static_cast<std::int64_t>(known.st_mtime);
  return status;
}

class PosixEnv : public Env {
 public:
  // O_TMPFILE makes a file with no entry in the folder. O_EXCL is left out because with it
  // linkUnnamed could not give the file a name later.
  int openUnnamed(const std::string& folder, mode_t mode, int* file) override {
    *file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    return *file < 0 ? errno : 0;
  }

  // O_EXCL makes this fail with EEXIST when anything has the name already, a dangling symbolic
  // link included, so an existing file is not opened by mistake.
  int createNew(const std::string& path, mode_t mode, int* file) override {
    *file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return *file < 0 ? errno : 0;
  }

  int openToRead(const std::string& path, int* file) override {
    *file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return *file < 0 ? errno : 0;
  }

  int fileKind(int file, FileKind* kind) override {
    struct stat status;
    if (fstat(file, &status) != 0) return errno;
    *kind = S_ISREG(status.st_mode)   ? FileKind::kRegular
            : S_ISDIR(status.st_mode) ? FileKind::kFolder
                                      : FileKind::kOther;
    return 0;
  }

  // One read only: the count may fall short of `size`, and EINTR goes back to the caller. A return
  // of 0 with `*got` at 0 means the end of the file when `size` is not 0.
  int read(int file, void* data, std::size_t size, std::size_t* got) override {
    const ssize_t read = ::read(file, data, size);
    *got = read < 0 ? 0 : static_cast<std::size_t>(read);
    return read < 0 ? errno : 0;
  }

  // Waits without a time limit until either descriptor has something to report. Hang-up and error
  // events count too, so closing the far end of a cancelling pipe cancels as a written byte does.
  // When both are ready, `*cancelled` is true.
  int waitReadable(int file, int cancel, bool* cancelled) override {
    pollfd ready[2] = {{file, POLLIN, 0}, {cancel, POLLIN, 0}};
    *cancelled = false;
    while (::poll(ready, 2, -1) < 0) {
      if (errno != EINTR) return errno;
    }
    *cancelled = ready[1].revents != 0;
    return 0;
  }

  int pathStatus(const std::string& path, bool followLink, FileStatus* status) override {
    struct stat known;
    if ((followLink ? ::stat(path.c_str(), &known) : ::lstat(path.c_str(), &known)) != 0) {
      return errno;
    }
    *status = statusOf(known);
    return 0;
  }

  int fileStatus(int file, FileStatus* status) override {
    struct stat known;
    if (fstat(file, &known) != 0) return errno;
    *status = statusOf(known);
    return 0;
  }

  int readLink(const std::string& path, std::string* text) override {
    char room[PATH_MAX + 1];
    const ssize_t length = readlink(path.c_str(), room, sizeof room);
    if (length < 0) return errno;
    // readlink cuts a long target silently and adds no terminator. A full buffer may therefore
    // hold a cut text and is refused, and the text is taken by its length.
    if (static_cast<std::size_t>(length) >= sizeof room) return ENAMETOOLONG;
    text->assign(room, static_cast<std::size_t>(length));
    return 0;
  }

  int longestName(const std::string& folder, long* bytes) override {
    // pathconf gives -1 both on failure and where there is no limit; only errno tells them apart,
    // so it is cleared first. No limit comes back as 0 bytes.
    errno = 0;
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest < 0 && errno != 0) return errno;
    *bytes = longest < 0 ? 0 : longest;
    return 0;
  }

  int mayChangeFolder(const std::string& folder) override {
    // AT_EACCESS checks against the effective user, the one user() reports, not the real one.
    // Adding or removing entries takes both write and search permission.
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int folderNames(const std::string& folder, std::vector<std::string>* names) override {
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) return errno;
    names->clear();
    while (const dirent* entry = readdir(entries)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    closedir(entries);
    return 0;
  }

  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer.
  int openToLook(const std::string& path, int* file) override {
    *file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return *file < 0 ? errno : 0;
  }

  // Gives EWOULDBLOCK at once where lock() would wait.
  int tryLock(int file) override { return flock(file, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

  uid_t user() override { return geteuid(); }
  pid_t processId() override { return getpid(); }

  int writeAt(int file, const void* data, std::size_t size, std::uint64_t offset) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      // pwrite may take fewer bytes than asked. If 4 of 10 bytes go to offset 100, the next round
      // writes the other 6 at 104.
      const ssize_t wrote = pwrite(file, bytes, size, static_cast<off_t>(offset));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return errno;
      // Without this a write that takes nothing would repeat for ever.
      if (wrote == 0) return ENOSPC;
      bytes += wrote;
      size -= static_cast<std::size_t>(wrote);
      offset += static_cast<std::uint64_t>(wrote);
    }
    return 0;
  }

  int readAt(int file, void* data, std::size_t size, std::uint64_t offset,
             std::size_t* got) override {
    auto* bytes = static_cast<std::uint8_t*>(data);
    *got = 0;
    while (*got < size) {
      const ssize_t read =
          pread(file, bytes + *got, size - *got, static_cast<off_t>(offset + *got));
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return errno;
      // The end of the file is no error: the caller sees it as `*got` below `size`.
      if (read == 0) break;
      *got += static_cast<std::size_t>(read);
    }
    return 0;
  }

  int fileSize(int file, std::uint64_t* size) override {
    struct stat status;
    if (fstat(file, &status) != 0) return errno;
    *size = static_cast<std::uint64_t>(status.st_size);
    return 0;
  }

  int syncFile(int file) override { return fsync(file) == 0 ? 0 : errno; }

  int syncFolder(const std::string& folder) override {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return errno;
    // The error is taken before the close, which may change errno.
    const int error = fsync(descriptor) == 0 ? 0 : errno;
    ::close(descriptor);
    // Some file systems cannot sync a folder and say so; their renames are
    // as lasting as they get.
    return error == EINVAL || error == ENOTSUP ? 0 : error;
  }

  int lock(int file) override {
    for (;;) {
      if (flock(file, LOCK_EX) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int linkUnnamed(int file, const std::string& path) override {
    // Following the /proc link names the open file itself, which is how a file from openUnnamed
    // gets its name. It needs /proc mounted and fails with EEXIST where `path` exists.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
  }

  int link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  // Replaces an existing file at `to` in one step, where link() fails with EEXIST.
  int rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int remove(const std::string& path) override { return unlink(path.c_str()) == 0 ? 0 : errno; }

  void close(int file) override { ::close(file); }

  int startThread(std::function<void()> body, std::thread* thread) override {
    try {
      *thread = std::thread(std::move(body));
    } catch (const std::system_error& error) {
      // An error code of 0 would read as success, so it becomes EAGAIN.
      return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
    return 0;
  }

  std::int64_t nowSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }

  void sleepFor(std::chrono::microseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

  std::string temporaryFolder() override {
    const char* variable = std::getenv("TMPDIR");
    return variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
  }
};

}  // namespace

Env& Env::posix() {
  // Never deleted, so it can still be used while other static objects are being destroyed.
  static PosixEnv* const env = new PosixEnv;
  return *env;
}

bool Env::lacksUnnamedFiles(int error) {
  // EISDIR comes from kernels that do not know O_TMPFILE: they see the O_DIRECTORY bit within it
  // and refuse to open a folder for writing.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int Env::openScratch(const std::string& folder, const std::string& fallback, int* file,
                     bool unnamed) {
  // Without `unnamed`, the error is set as if unnamed files were lacking, which leads straight to
  // the named file.
  const int error = unnamed ? openUnnamed(folder, 0600, file) : EOPNOTSUPP;
  if (!lacksUnnamedFiles(error)) return error;
  if (const int created = createNew(fallback, 0600, file); created != 0) return created;
  // The open descriptor keeps the file usable after its name is gone, and its space is freed when
  // the last descriptor closes.
  remove(fallback);
  return 0;
}

}  // namespace korvane::env
