// Room on disk for what a decoder cannot keep in memory (an interlaced
// image's rows until its last pass, a TIFF read from a pipe): an unnamed
// file in the environment's temporary folder (TMPDIR, else /tmp) that
// vanishes with the process and takes up only what was written to it.
// Every write is checked.
#ifndef KORVANE_IMAGEIN_SCRATCH_FILE_H_
#define KORVANE_IMAGEIN_SCRATCH_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "env/env.h"

namespace korvane::imagein {

class ScratchFile {
 public:
  // Null with `error` set when no such file can be made. `env` outlives
  // the file.
  static std::unique_ptr<ScratchFile> create(env::Env& env, std::string* error);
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
  ScratchFile(env::Env& env, int descriptor, std::string folder)
      : env_(env), descriptor_(descriptor), folder_(std::move(folder)) {}

  env::Env& env_;
  int descriptor_;
  std::string folder_;
  std::string error_;
};

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_SCRATCH_FILE_H_
