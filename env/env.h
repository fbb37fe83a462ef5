// The environment the reference library and the image-input library act
// through: files, threads, the clock, the temporary folder and the
// process's user and id. The real one is POSIX (Env::posix()); tests wrap
// it to fail any call on demand, so every error path of the code above can
// be reached.
//
// Files are descriptors, as libtiff and file locks take them. Every call
// that can fail returns 0 or the system's error number, and leaves errno
// as it found it only by chance. An Env is used from any thread at once.
#ifndef KORVANE_ENV_ENV_H_
#define KORVANE_ENV_ENV_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::env {

class Env {
 public:
  virtual ~Env() = default;

  // The process's one POSIX environment; never destroyed.
  static Env& posix();

  // A file in `folder` that has no name and vanishes with its last
  // descriptor unless linked (an error lacksUnnamedFiles() knows where the
  // file system has none).
  virtual int openUnnamed(const std::string& folder, mode_t mode, int* file) = 0;
  // Whether openUnnamed()'s `error` says the file system has no unnamed
  // files, so a named one is to stand in.
  static bool lacksUnnamedFiles(int error);
  // A new file at `path`, which must not exist.
  virtual int createNew(const std::string& path, mode_t mode, int* file) = 0;
  // The file at `path`, to read.
  virtual int openToRead(const std::string& path, int* file) = 0;
  // Room that vanishes with its descriptor: an unnamed file in `folder`,
  // or where the file system has none (or `unnamed` is false), `fallback`
  // (a new file there) removed as soon as it is made.
  int openScratch(const std::string& folder, const std::string& fallback, int* file,
                  bool unnamed = true);

  // Whether `file` is a regular file, a folder or another kind (a pipe, a
  // device).
  enum class FileKind { kRegular, kFolder, kOther };
  virtual int fileKind(int file, FileKind* kind) = 0;
  // Up to `size` bytes from the file's place, which moves past them: what
  // a pipe holds now (at least a byte), 0 (`*got`) at the end. Not tried
  // again when a signal comes first (EINTR), so a cancelling signal ends
  // a read that waits.
  virtual int read(int file, void* data, std::size_t size, std::size_t* got) = 0;
  // Waits until `file` can be read, or `cancel` can (`*cancelled` then).
  virtual int waitReadable(int file, int cancel, bool* cancelled) = 0;

  // What the system knows of a file.
  struct FileStatus {
    mode_t mode = 0;  // its kind and permissions
    uid_t owner = 0;
    gid_t group = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified = 0;  // seconds since 1970
  };
  // Of the file at `path`, or of the link there itself where `followLink`
  // is false.
  virtual int pathStatus(const std::string& path, bool followLink, FileStatus* status) = 0;
  virtual int fileStatus(int file, FileStatus* status) = 0;
  // The text of the link at `path` (ENAMETOOLONG past PATH_MAX).
  virtual int readLink(const std::string& path, std::string* text) = 0;
  // The longest file name `folder`'s file system takes (0: no bound told).
  virtual int longestName(const std::string& folder, long* bytes) = 0;
  // 0 where this process may make and remove files in `folder`, else why not.
  virtual int mayChangeFolder(const std::string& folder) = 0;
  // The names in `folder`, all but . and ..
  virtual int folderNames(const std::string& folder, std::vector<std::string>* names) = 0;
  // The file at `path` to look at and lock, not a link and without waiting
  // (a FIFO opens at once).
  virtual int openToLook(const std::string& path, int* file) = 0;
  // An exclusive lock on the whole file where no one holds one, else
  // EWOULDBLOCK.
  virtual int tryLock(int file) = 0;
  // The user this process acts as, and its process id.
  virtual uid_t user() = 0;
  virtual pid_t processId() = 0;

  // `size` bytes at `offset`, all of them or an error (ENOSPC where the
  // system wrote nothing and said nothing).
  virtual int writeAt(int file, const void* data, std::size_t size, std::uint64_t offset) = 0;
  // Up to `size` bytes at `offset`; fewer (`*got`) only at the file's end.
  virtual int readAt(int file, void* data, std::size_t size, std::uint64_t offset,
                     std::size_t* got) = 0;
  virtual int fileSize(int file, std::uint64_t* size) = 0;
  virtual int syncFile(int file) = 0;
  // Makes the names in `folder` (a rename into it) last.
  virtual int syncFolder(const std::string& folder) = 0;
  // An exclusive lock on the whole file, waited for.
  virtual int lock(int file) = 0;
  // Gives the unnamed `file` the name `path`.
  virtual int linkUnnamed(int file, const std::string& path) = 0;
  // A second name, `to`, for the file at `from`.
  virtual int link(const std::string& from, const std::string& to) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  virtual void close(int file) = 0;

  // Starts `body` on a new thread in `*thread`; the error where none can
  // be started.
  virtual int startThread(std::function<void()> body, std::thread* thread) = 0;

  // Wall-clock seconds since 1970, as file times count them.
  virtual std::int64_t nowSeconds() = 0;
  virtual void sleepFor(std::chrono::microseconds duration) = 0;

  // Where scratch files go: TMPDIR, else /tmp.
  virtual std::string temporaryFolder() = 0;
};

// An Env that passes every call to another: the base of test environments
// that change a few calls.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  int openUnnamed(const std::string& folder, mode_t mode, int* file) override {
    return target_.openUnnamed(folder, mode, file);
  }
  int createNew(const std::string& path, mode_t mode, int* file) override {
    return target_.createNew(path, mode, file);
  }
  int openToRead(const std::string& path, int* file) override {
    return target_.openToRead(path, file);
  }
  int fileKind(int file, FileKind* kind) override { return target_.fileKind(file, kind); }
  int read(int file, void* data, std::size_t size, std::size_t* got) override {
    return target_.read(file, data, size, got);
  }
  int waitReadable(int file, int cancel, bool* cancelled) override {
    return target_.waitReadable(file, cancel, cancelled);
  }
  int pathStatus(const std::string& path, bool followLink, FileStatus* status) override {
    return target_.pathStatus(path, followLink, status);
  }
  int fileStatus(int file, FileStatus* status) override { return target_.fileStatus(file, status); }
  int readLink(const std::string& path, std::string* text) override {
    return target_.readLink(path, text);
  }
  int longestName(const std::string& folder, long* bytes) override {
    return target_.longestName(folder, bytes);
  }
  int mayChangeFolder(const std::string& folder) override {
    return target_.mayChangeFolder(folder);
  }
  int folderNames(const std::string& folder, std::vector<std::string>* names) override {
    return target_.folderNames(folder, names);
  }
  int openToLook(const std::string& path, int* file) override {
    return target_.openToLook(path, file);
  }
  int tryLock(int file) override { return target_.tryLock(file); }
  uid_t user() override { return target_.user(); }
  pid_t processId() override { return target_.processId(); }
  int writeAt(int file, const void* data, std::size_t size, std::uint64_t offset) override {
    return target_.writeAt(file, data, size, offset);
  }
  int readAt(int file, void* data, std::size_t size, std::uint64_t offset,
             std::size_t* got) override {
    return target_.readAt(file, data, size, offset, got);
  }
  int fileSize(int file, std::uint64_t* size) override { return target_.fileSize(file, size); }
  int syncFile(int file) override { return target_.syncFile(file); }
  int syncFolder(const std::string& folder) override { return target_.syncFolder(folder); }
  int lock(int file) override { return target_.lock(file); }
  int linkUnnamed(int file, const std::string& path) override {
    return target_.linkUnnamed(file, path);
  }
  int link(const std::string& from, const std::string& to) override {
    return target_.link(from, to);
  }
  int rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  int remove(const std::string& path) override { return target_.remove(path); }
  void close(int file) override { target_.close(file); }
  int startThread(std::function<void()> body, std::thread* thread) override {
    return target_.startThread(std::move(body), thread);
  }
  std::int64_t nowSeconds() override { return target_.nowSeconds(); }
  void sleepFor(std::chrono::microseconds duration) override { target_.sleepFor(duration); }
  std::string temporaryFolder() override { return target_.temporaryFolder(); }

 private:
  Env& target_;
};

}  // namespace korvane::env

#endif  // KORVANE_ENV_ENV_H_
