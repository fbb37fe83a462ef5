// An environment that fails the calls a test names, passing every other to
// the real one: the fault injection behind the map writer's and the
// readers' error paths. Files are told apart by the order they were made
// in (unnamed, scratch or new), counted from 0. Any thread may call it.
#ifndef KORVANE_TESTS_SUPPORT_FAULT_ENV_H_
#define KORVANE_TESTS_SUPPORT_FAULT_ENV_H_

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "env/env.h"

namespace korvane::testing {

class FaultEnv : public env::EnvWrapper {
 public:
  enum class Call {
    kPathStatus,
    kReadLink,
    kMayChangeFolder,
    kRead,
    kWriteAt,
    kReadAt,
    kSyncFile,
    kSyncFolder,
    kLinkUnnamed,
    kRename,
    kThread
  };
  // What a failing call does: return `error`, or come up `short` (reads:
  // half of what was asked, at least a byte), or throw std::bad_alloc.
  struct Fault {
    Call call;
    int error = EIO;
    int file = -1;  // which made file it strikes, -1 any
    int after = 0;  // calls that succeed first
    bool shortRead = false;
    bool throwBadAlloc = false;
  };

  FaultEnv() : EnvWrapper(env::Env::posix()) {}
  explicit FaultEnv(const Fault& fault) : FaultEnv() { fault_ = fault, armed_ = true; }

  // Where scratch files go, where set.
  void setTemporaryFolder(const std::string& folder) { temporaryFolder_ = folder; }
  std::string temporaryFolder() override {
    return temporaryFolder_.empty() ? EnvWrapper::temporaryFolder() : temporaryFolder_;
  }

  // The user this process acts as, where set.
  void setUser(uid_t user) { user_ = user, userSet_ = true; }
  uid_t user() override { return userSet_ ? user_.load() : EnvWrapper::user(); }

  // The clock, where set: the seconds it says.
  void setNow(std::int64_t seconds) { now_ = seconds; }
  std::int64_t nowSeconds() override { return now_ != 0 ? now_.load() : EnvWrapper::nowSeconds(); }

  int openUnnamed(const std::string& folder, mode_t mode, int* file) override {
    const int error = EnvWrapper::openUnnamed(folder, mode, file);
    return made(error, *file);
  }
  int createNew(const std::string& path, mode_t mode, int* file) override {
    const int error = EnvWrapper::createNew(path, mode, file);
    return made(error, *file);
  }
  int pathStatus(const std::string& path, bool followLink, FileStatus* status) override {
    return strikes(Call::kPathStatus, -1) ? fault_.error
                                          : EnvWrapper::pathStatus(path, followLink, status);
  }
  int readLink(const std::string& path, std::string* text) override {
    return strikes(Call::kReadLink, -1) ? fault_.error : EnvWrapper::readLink(path, text);
  }
  int mayChangeFolder(const std::string& folder) override {
    return strikes(Call::kMayChangeFolder, -1) ? fault_.error : EnvWrapper::mayChangeFolder(folder);
  }
  int read(int file, void* data, std::size_t size, std::size_t* got) override {
    if (strikes(Call::kRead, file)) {
      if (!fault_.shortRead) return fault_.error;
      return EnvWrapper::read(file, data, size > 1 ? size / 2 : size, got);
    }
    return EnvWrapper::read(file, data, size, got);
  }
  int writeAt(int file, const void* data, std::size_t size, std::uint64_t offset) override {
    if (strikes(Call::kWriteAt, file)) {
      if (fault_.throwBadAlloc) throw std::bad_alloc();
      return fault_.error;
    }
    return EnvWrapper::writeAt(file, data, size, offset);
  }
  int readAt(int file, void* data, std::size_t size, std::uint64_t offset,
             std::size_t* got) override {
    if (strikes(Call::kReadAt, file)) {
      if (!fault_.shortRead) return fault_.error;
      return EnvWrapper::readAt(file, data, size / 2, offset, got);
    }
    return EnvWrapper::readAt(file, data, size, offset, got);
  }
  int syncFile(int file) override {
    return strikes(Call::kSyncFile, file) ? fault_.error : EnvWrapper::syncFile(file);
  }
  int syncFolder(const std::string& folder) override {
    return strikes(Call::kSyncFolder, -1) ? fault_.error : EnvWrapper::syncFolder(folder);
  }
  int linkUnnamed(int file, const std::string& path) override {
    return strikes(Call::kLinkUnnamed, file) ? fault_.error : EnvWrapper::linkUnnamed(file, path);
  }
  int rename(const std::string& from, const std::string& to) override {
    return strikes(Call::kRename, -1) ? fault_.error : EnvWrapper::rename(from, to);
  }
  int startThread(std::function<void()> body, std::thread* thread) override {
    return strikes(Call::kThread, -1) ? fault_.error
                                      : EnvWrapper::startThread(std::move(body), thread);
  }

  // Whether the fault struck.
  bool struck() const { return struck_; }

 private:
  int made(int error, int file) {
    if (error == 0) {
      std::lock_guard<std::mutex> lock(lock_);
      order_[file] = madeCount_++;
    }
    return error;
  }

  bool strikes(Call call, int file) {
    if (!armed_ || call != fault_.call) return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (fault_.file >= 0) {
      const auto found = order_.find(file);
      if (found == order_.end() || found->second != fault_.file) return false;
    }
    if (seen_++ < fault_.after) return false;
    struck_ = true;
    return true;
  }

  Fault fault_{};
  bool armed_ = false;
  std::mutex lock_;
  std::map<int, int> order_;  // descriptor: the order it was made in
  int madeCount_ = 0;
  int seen_ = 0;
  std::atomic<bool> struck_{false};
  std::atomic<std::int64_t> now_{0};
  std::atomic<uid_t> user_{0};
  std::atomic<bool> userSet_{false};
  std::string temporaryFolder_;
};

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_FAULT_ENV_H_
