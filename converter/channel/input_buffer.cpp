/*
 * Serves text tokens and then raw pixel lines from one byte source, through a 64 KiB buffer
 * refilled only once it is used up. Text reads go through fill(), while block reads first drain
 * what is buffered and then read straight into the caller's memory. Both paths share next_ and
 * end_, the unconsumed range, and the two flags that stop further source reads: atEnd_ for end of
 * input, failed_ for an error or an unreadable item.
 */
#include "converter/channel/input_buffer.h"

#include <cassert>
#include <cstring>
#include <limits>

namespace korvane {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

InputBuffer::InputBuffer(ByteSource& source) : source_(source), buffer_(new char[kBufferBytes]) {}

void InputBuffer::noteFailedRead(std::ptrdiff_t got) { (got == 0 ? atEnd_ : failed_) = true; }

bool InputBuffer::fill() {
  // Refilling over unconsumed bytes would lose them, so the source is read only when next_ has
  // reached end_.
  if (next_ < end_) return true;
  if (!good()) return false;
  const std::ptrdiff_t got = source_.read(buffer_.get(), kBufferBytes);
  if (got <= 0) {
    noteFailedRead(got);
    return false;
  }
  next_ = 0;
  end_ = static_cast<std::size_t>(got);
  return true;
}

bool InputBuffer::readLine(std::string* line) {
  line->clear();
  // End of input before the first byte is a failure, not an empty line; setting failed_ makes
  // later header reads fail too.
  if (failed_ || !fill()) {
    failed_ = true;
    return false;
  }
  for (;;) {
    const char* start = buffer_.get() + next_;
    const void* feed = std::memchr(start, '\n', buffered());
    if (feed != nullptr) {
      const std::size_t length = static_cast<const char*>(feed) - start;
      line->append(start, length);
      next_ += length + 1;
      break;
    }
    line->append(start, buffered());
    // Marking the buffer used up lets fill() reload it, which is why start is computed afresh on
    // each pass.
    next_ = end_;
    if (!fill()) {
      if (failed_) return false;
      return true;  // the last line, ended by the end of input
    }
  }
  // Checked on the assembled line, so a carriage return that ended the previous buffer is still
  // dropped.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool InputBuffer::skipWhiteSpace() {
  for (;;) {
    if (!fill()) return false;
    if (!isWhiteSpace(buffer_[next_])) return true;
    ++next_;
  }
}

bool InputBuffer::readNumber(std::int32_t* value) {
  if (failed_ || !skipWhiteSpace()) {
    failed_ = true;
    return false;
  }
  bool negative = false;
  if (buffer_[next_] == '+' || buffer_[next_] == '-') {
    negative = buffer_[next_] == '-';
    ++next_;
  }
  // Magnitudes past 2^31 are only tracked as "too large".
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  bool anyDigit = false;
  while (fill() && buffer_[next_] >= '0' && buffer_[next_] <= '9') {
    anyDigit = true;
    // Growth stops past 2^31, so the largest result is 2147483648 * 10 + 9, well within 64 bits;
    // further digits are still consumed.
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (buffer_[next_] - '0');
    ++next_;
  }
  // End of input right after a digit is fine, since only failed_ is tested. -2147483648 passes,
  // 2147483648 does not.
  if (failed_ || !anyDigit || magnitude > (negative ? kLimit : kLimit - 1)) {
    failed_ = true;
    return false;
  }
  *value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool InputBuffer::readWord(std::string* word) {
  word->clear();
  if (failed_ || !skipWhiteSpace()) {
    failed_ = true;
    return false;
  }
  while (fill() && !isWhiteSpace(buffer_[next_])) {
    word->push_back(buffer_[next_]);
    ++next_;
  }
  return !failed_;
}

void InputBuffer::discardThroughLineFeed() {
  const char* start = buffer_.get() + next_;
  const void* feed = std::memchr(start, '\n', buffered());
  next_ = feed == nullptr ? end_ : next_ + (static_cast<const char*>(feed) - start) + 1;
}

std::size_t InputBuffer::takeBuffered(std::uint8_t* destination, std::size_t size) {
  const std::size_t count = size < buffered() ? size : buffered();
  std::memcpy(destination, buffer_.get() + next_, count);
  next_ += count;
  return count;
}

bool InputBuffer::readExact(void* destination, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(destination);
  std::size_t done = takeBuffered(bytes, size);
  while (done < size) {
    if (!good()) return false;
    // The buffer is empty here, so reading past it keeps the byte order.
    const std::ptrdiff_t got = source_.read(bytes + done, size - done);
    if (got <= 0) {
      noteFailedRead(got);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool InputBuffer::readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride,
                            std::size_t lines) {
  assert(stride >= lineBytes && lineBytes > 0);
  std::size_t line = 0;
  // The header's buffered remainder comes first, line by line.
  while (line < lines && buffered() > 0) {
    const std::size_t got = takeBuffered(first + line * stride, lineBytes);
    // A short take means the buffer ran dry mid-line; the rest comes from the source.
    if (got < lineBytes) {
      if (!readExact(first + line * stride + got, lineBytes - got)) return false;
    }
    ++line;
  }
  while (line < lines) {
    if (!good()) return false;
    const std::ptrdiff_t got =
        source_.readLines(first + line * stride, lineBytes, stride, lines - line);
    if (got <= 0) {
      noteFailedRead(got);
      return false;
    }
    // With lineBytes 300 and got 700, two lines are whole and 100 bytes of a third arrived;
    // readExact fetches its other 200.
    const std::size_t whole = static_cast<std::size_t>(got) / lineBytes;
    const std::size_t partial = static_cast<std::size_t>(got) % lineBytes;
    line += whole;
    if (partial != 0) {
      if (!readExact(first + line * stride + partial, lineBytes - partial)) {
        return false;
      }
      ++line;
    }
  }
  return true;
}

}  // namespace korvane
