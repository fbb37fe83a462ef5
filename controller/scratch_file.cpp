/*
 * Keeps bytes on disk at offsets the caller chooses, in a file that has no name left once create()
 * returns. write() and read() pass the offset with each call, so the descriptor's own position
 * neither matters nor moves. Both go on after partial transfers and interrupted calls until the
 * whole size is done, and leave the reason for a failure in error_. The space is freed when the
 * last descriptor on the file closes, duplicates included.
 */
#include "controller/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane::controller {

std::unique_ptr<ScratchFile> ScratchFile::create(std::string* error) {
  const char* variable = std::getenv("TMPDIR");
  const std::string folder = variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, gone at once.
    std::vector<char> name(folder.begin(), folder.end());
    const char kTemplate[] = "/korvane-run-XXXXXX";
    // sizeof counts the closing zero byte, which mkostemp and unlink need.
    name.insert(name.end(), kTemplate, kTemplate + sizeof kTemplate);
    descriptor = mkostemp(name.data(), O_CLOEXEC);
    if (descriptor >= 0) unlink(name.data());
  }
  if (descriptor < 0) {
    *error = "cannot make room in '" + folder + "' (TMPDIR): " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ScratchFile>(new ScratchFile(descriptor, folder));
}

ScratchFile::~ScratchFile() { ::close(descriptor_); }

bool ScratchFile::write(const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t wrote = pwrite(descriptor_, bytes, size, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop forever, so it is reported as a full disk.
    if (wrote <= 0) {
      error_ = "cannot keep the image in '" + folder_ +
               "' (TMPDIR): " + std::strerror(wrote < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

bool ScratchFile::read(void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = pread(descriptor_, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ =
          "cannot read back the image from '" + folder_ + "' (TMPDIR): " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      // With 100 bytes written, reading 40 at offset 80 gives 20 stored bytes, then 20 zeros.
      std::memset(bytes, 0, size);  // past what was written
      return true;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace korvane::controller
