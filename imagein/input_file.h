// The image file being read: a path, or standard input for "-". Its
// first bytes can be looked at to tell the format and are then read again
// by the decoder, so a pipe works as well as a file. Descriptors are
// close-on-exec: the converter never inherits them. Every call on the file
// goes through the Env it is opened with.
#ifndef KORVANE_IMAGEIN_INPUT_FILE_H_
#define KORVANE_IMAGEIN_INPUT_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"

namespace korvane::imagein {

// What ends a job's reads of its image: once the descriptor set here is
// readable (none at first), a read that waits for more of a pipe ends as an
// error, so a cancel that comes just before such a read, which no signal
// then interrupts, still ends it. The job owns it and may set it from any
// thread while the image is open; it outlives the image.
class ReadCancel {
 public:
  void whenReadable(int descriptor) { descriptor_.store(descriptor); }
  int descriptor() const { return descriptor_.load(); }

 private:
  std::atomic<int> descriptor_{-1};
};

class InputFile {
 public:
  // Null with `error` set when the path cannot be read (missing, a folder,
  // standard input closed). Its reads end at `cancel`, where given, which
  // outlives the file; `env` does too.
  static std::unique_ptr<InputFile> open(const std::string& path, env::Env& env,
                                         const ReadCancel* cancel, std::string* error);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The first `count` bytes (fewer at the end of the file), read once and
  // kept for read() to give again.
  const std::vector<std::uint8_t>& peek(std::size_t count);

  // Reads up to `size` bytes; fewer only at the end of the file or on an
  // error (then failed() and error() say so).
  std::size_t read(void* data, std::size_t size);
  // One byte, or -1 at the end of the file or on an error.
  int get();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // The descriptor, for decoders that read the file themselves; only when
  // nothing was peeked past what they are told about (see peek()).
  int descriptor() const { return descriptor_; }
  // True for a regular file, which can be read at any place.
  bool seekable() const { return seekable_; }
  // A regular file's size; false where it cannot be told.
  bool size(std::uint64_t* bytes) const { return env_.fileSize(descriptor_, bytes) == 0; }

 private:
  InputFile(env::Env& env, const ReadCancel* cancel, int descriptor, bool owned, bool seekable)
      : env_(env), cancel_(cancel), descriptor_(descriptor), owned_(owned), seekable_(seekable) {}
  // One read of the file: what it has now, 0 at its end or on an error.
  std::size_t readSome(void* data, std::size_t size);
  // Reads until `size` bytes, the end or an error.
  std::size_t readFile(void* data, std::size_t size);

  env::Env& env_;
  const ReadCancel* cancel_;
  int descriptor_;
  bool owned_;
  bool seekable_;
  std::vector<std::uint8_t> peeked_;
  std::size_t next_ = 0;  // in peeked_
  std::vector<std::uint8_t> buffer_;
  std::size_t bufferNext_ = 0;
  std::size_t bufferEnd_ = 0;
  std::string error_;
};

// The whole of the small file at `path`, a regular file the caller found
// there (`status`) of at most `most` bytes. False with `error` set: "it
// holds N bytes, more than " `tooLarge` past `most`, else why it cannot be
// read.
bool readSmallFile(env::Env& env, const std::string& path, const env::Env::FileStatus& status,
                   std::uint64_t most, const std::string& tooLarge, std::string* text,
                   std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_INPUT_FILE_H_
