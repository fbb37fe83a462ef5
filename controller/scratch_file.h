// Room on disk for what a decoder cannot keep in memory (an interlaced
// image's rows until its last pass, a TIFF read from a pipe): an unnamed
// file in TMPDIR (else /tmp) that vanishes with the process and takes up
// only what was written to it. Every write is checked.
#ifndef KORVANE_CONTROLLER_SCRATCH_FILE_H_
#define KORVANE_CONTROLLER_SCRATCH_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane::controller {

class ScratchFile {
 public:
  // Null with `error` set when no such file can be made.
  static std::unique_ptr<ScratchFile> create(std::string* error);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // False with error() set (the folder and the system's reason).
  bool write(const void* data, std::size_t size, std::uint64_t offset);
  // What was written at `offset`; zeros where nothing was.
  bool read(void* data, std::size_t size, std::uint64_t offset);
  const std::string& error() const { return error_; }
  int descriptor() const { return descriptor_; }

 private:
  ScratchFile(int descriptor, std::string folder)
      : descriptor_(descriptor), folder_(std::move(folder)) {}

  int descriptor_;
  std::string folder_;
  std::string error_;
};

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_SCRATCH_FILE_H_
