// Standard input as the job reads it: first the text header, then the binary
// pixel blocks. The header is read through a buffer; whatever the buffer
// holds beyond the header is handed out first when the blocks are read, and
// block reads never ask the source for more than the caller needs, so the
// converter never waits for bytes the controller has not been asked to send.
// Main thread only.
#ifndef KORVANE_CONVERTER_CHANNEL_INPUT_BUFFER_H_
#define KORVANE_CONVERTER_CHANNEL_INPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "converter/platform/platform.h"

namespace korvane {

class InputBuffer {
 public:
  explicit InputBuffer(ByteSource& source);

  // Header reading. Each returns false when the item could not be read (end
  // of input before it, a read error, a malformed number); later calls then
  // fail too.

  // A line up to the next line feed, which is consumed; a carriage return
  // right before it is dropped. At end of input, what was read is the line.
  bool readLine(std::string* line);
  // White space, then an optional sign and decimal digits that fit 32 bits.
  bool readNumber(std::int32_t* value);
  // White space, then a run of non-white-space characters; the character
  // that ends it is not consumed.
  bool readWord(std::string* word);

  // Drops what has been received and not consumed, up to and including the
  // first line feed; all of it when it holds none. Never waits for input.
  void discardThroughLineFeed();

  // False once end of input was met or a read failed.
  bool good() const { return !atEnd_ && !failed_; }

  // Reads exactly `size` bytes; false when fewer arrived.
  bool readExact(void* destination, std::size_t size);
  // Reads exactly `lines` lines of `lineBytes` bytes, line k to
  // first + k * stride; false when fewer arrived.
  // REQUIRES: stride >= lineBytes > 0.
  bool readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride, std::size_t lines);

 private:
  // Makes at least one byte available; false at end of input or on an error.
  bool fill();
  bool skipWhiteSpace();
  // Records why a read gave nothing: end of input (0) or an error.
  void noteFailedRead(std::ptrdiff_t got);
  std::size_t buffered() const { return end_ - next_; }
  std::size_t takeBuffered(std::uint8_t* destination, std::size_t size);

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
};

}  // namespace korvane

#endif  // KORVANE_CONVERTER_CHANNEL_INPUT_BUFFER_H_
