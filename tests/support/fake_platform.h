// A platform for in-process runs, as leveldb's ErrorEnv: standard input from
// memory, the fake raster library as the loaded library, and failures of
// the handle checks and the binary switch on demand. Its clock never waits
// in real time when the fake library runs the job: each wait asks the fake
// whether CloseMap waits for a poll, and is noted in the record
// ("Wait <microseconds> running|finished").
#ifndef KORVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define KORVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "converter/platform/platform.h"
#include "tests/fake/fake_library.h"
#include "tests/support/memory_source.h"

namespace korvane::testing {

struct PlatformScript {
  std::size_t chunk = 1 << 20;  // most bytes one read returns
  int readErrorAtEnd = 0;       // errno of a read error after the input; 0: end of input
  bool libraryLoads = true;
  std::set<std::string> missingExports;
  bool outputUsable = true;
  bool inputUsable = true;
  int binarySwitchError = 0;  // errno the switch fails with; 0: it works
};

class FakePlatform : public Platform {
 public:
  // With `library` null, the clock is the real one and nothing is noted:
  // for a harness that brings its own library record.
  FakePlatform(std::string input, PlatformScript script = {},
               fake::FakeLibrary* library = &fake::FakeLibrary::instance())
      : script_(std::move(script)),
        source_(std::move(input), script_.chunk, script_.readErrorAtEnd),
        library_(library) {}

  void* loadRasterLibraryFile() override { return script_.libraryLoads ? this : nullptr; }

  void* findExport(void*, const char* name) override {
    if (script_.missingExports.count(name) != 0) return nullptr;
    const RasterLibrary fake = fake::fakeRasterLibrary();
    const std::string n = name;
    if (n == "CreateMap") return reinterpret_cast<void*>(fake.CreateMap);
    if (n == "ProcessData") return reinterpret_cast<void*>(fake.ProcessData);
    if (n == "CloseMap") return reinterpret_cast<void*>(fake.CloseMap);
    if (n == "GetLastErrorQuarnel") return reinterpret_cast<void*>(fake.GetLastErrorQuarnel);
    if (n == "GetMonitorData") return reinterpret_cast<void*>(fake.GetMonitorData);
    return nullptr;
  }

  bool standardHandleUsable(StandardHandle handle) override {
    return handle == StandardHandle::kOutput ? script_.outputUsable : script_.inputUsable;
  }

  bool setStandardInputBinary() override {
    if (script_.binarySwitchError == 0) return true;
    errno = script_.binarySwitchError;
    return false;
  }

  ByteSource& standardInput() override { return source_; }

  void systemErrorText(char* buffer, std::size_t capacity) override {
    std::strncpy(buffer, std::strerror(errno), capacity);
    buffer[capacity - 1] = '\0';
  }

  bool timedJoin(boost::thread& worker, const boost::posix_time::time_duration& timeout) override {
    if (library_ == nullptr) return worker.timed_join(timeout);
    const bool running = library_->closeWantsPoll();
    if (!running) worker.join();
    library_->noteEvent("Wait " + std::to_string(timeout.total_microseconds()) +
                        (running ? " running" : " finished"));
    return !running;
  }

  const MemorySource& source() const { return source_; }

 private:
  PlatformScript script_;
  MemorySource source_;
  fake::FakeLibrary* library_;
};

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_
