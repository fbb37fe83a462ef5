/*
 * Wraps one open descriptor whose system calls all go through `env::Env`: `create` gets it,
 * `write` and `read` pass their own offsets, and the destructor closes it. A nonzero result from
 * `env` is an error number, put into words with the folder's name.
 */
#include "imagein/scratch_file.h"

#include <cstring>
#include <random>

namespace korvane::imagein {

std::unique_ptr<ScratchFile> ScratchFile::create(env::Env& env, std::string* error) {
  const std::string folder = env.temporaryFolder();
  // The name, where one is needed at all, lasts only until the file is open.
  std::random_device random;
  // 13 characters, two numbers of 8 hex digits and the ending zero take 30.
  char name[40];
  std::snprintf(name, sizeof name, "/korvane-run-%08x%08x", static_cast<unsigned>(env.processId()),
                static_cast<unsigned>(random()));
  int descriptor = -1;
  if (const int failure = env.openScratch(folder, folder + name, &descriptor); failure != 0) {
    *error = "cannot make room in '" + folder + "' (TMPDIR): " + std::strerror(failure);
    return nullptr;
  }
  // `std::make_unique` cannot reach the private constructor.
  return std::unique_ptr<ScratchFile>(new ScratchFile(env, descriptor, folder));
}

ScratchFile::~ScratchFile() { env_.close(descriptor_); }

bool ScratchFile::write(const void* data, std::size_t size, std::uint64_t offset) {
  if (const int failure = env_.writeAt(descriptor_, data, size, offset); failure != 0) {
    error_ = "cannot keep the image in '" + folder_ + "' (TMPDIR): " + std::strerror(failure);
    return false;
  }
  return true;
}

bool ScratchFile::read(void* data, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  if (const int failure = env_.readAt(descriptor_, data, size, offset, &got); failure != 0) {
    error_ =
        "cannot read back the image from '" + folder_ + "' (TMPDIR): " + std::strerror(failure);
    return false;
  }
  // With `size` 100 and `got` 60, bytes 60 to 99 become 0; `got` must not pass `size`, or the
  // unsigned difference wraps.
  std::memset(static_cast<std::uint8_t*>(data) + got, 0, size - got);  // past what was written
  return true;
}

}  // namespace korvane::imagein
