// Binary PNM: P4 (bits), P5 (grey) and P6 (R, G, B), 8 or 16 bits a sample.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "imagein/image_decoders.h"

namespace korvane::imagein {
namespace {

constexpr long long kMostSide = std::numeric_limits<std::int32_t>::max();

bool isWhiteSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class PnmSource : public ImageSource {
 public:
  // The kind is the signature's second byte: 4, 5 or 6.
  PnmSource(std::unique_ptr<InputFile> file, env::Env&)
      : file_(std::move(file)), kind_(static_cast<char>(file_->peek(2)[1])) {}

  bool open(std::string* error) {
    file_->get(), file_->get();  // the signature
    std::string width, height, maxValue = "1";
    if (!readNumber(&width) || !readNumber(&height) || (kind_ != '4' && !readNumber(&maxValue))) {
      *error = file_->failed() ? file_->error() : "the PNM header is incomplete";
      return false;
    }
    // The character that ended the last number is the one white-space
    // character before the pixels.
    if (!isWhiteSpace(ended_)) {
      *error = "the PNM header is incomplete";
      return false;
    }
    const long long columns = value(width), rows = value(height), maximum = value(maxValue);
    if (columns < 1 || rows < 1 || columns > kMostSide || rows > kMostSide) {
      *error = "the PNM size " + width + " x " + height + " is outside 1 to " +
               std::to_string(kMostSide) + " a side";
      return false;
    }
    if (maximum < 1 || maximum > 65535) {
      *error = "the PNM maximum value " + maxValue + " is outside 1 to 65535";
      return false;
    }
    maxValue_ = static_cast<int>(maximum);
    format_.width = static_cast<std::int32_t>(columns);
    format_.height = static_cast<std::int32_t>(rows);
    samples_ = kind_ == '6' ? 3 : 1;
    // Above 255 a sample takes two bytes, and stays 16 bits.
    const std::size_t sampleBytes = maxValue_ > 255 ? 2 : 1;
    format_.bitsPerPixel = kind_ == '4' ? 1 : 8 * static_cast<int>(sampleBytes) * samples_;
    rowBytes_ = kind_ == '4' ? format_.lineBytes()
                             : static_cast<std::size_t>(columns) * samples_ * sampleBytes;
    format_.description = kind_ == '4'   ? "PBM, 1 bit per pixel"
                          : kind_ == '5' ? "PGM, grey, maximum " + maxValue
                                         : "PPM, RGB, maximum " + maxValue;
    if (kind_ != '4') format_.description += maxValue_ > 255 ? " (16 bits)" : " (8 bits)";
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    row_.resize(rowBytes_);
    if (file_->read(row_.data(), rowBytes_) != rowBytes_) {
      error_ = file_->failed() ? file_->error() : "the image ends before its last line";
      return false;
    }
    if (kind_ == '4') {
      // In PBM 1 is black; a grey map has 0 for black.
      invertPacked(row_.data(), rowBytes_, static_cast<std::size_t>(format_.width), line);
      return true;
    }
    const std::size_t count = static_cast<std::size_t>(format_.width) * samples_;
    if (maxValue_ > 255) {
      // Big-endian in the file; 16 bits a sample, scaled to the full range.
      samples16_.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        const unsigned sample = std::min<unsigned>(row_[2 * k] << 8 | row_[2 * k + 1], maxValue_);
        samples16_[k] = static_cast<std::uint16_t>(
            maxValue_ == 65535 ? sample : (sample * 65535u + maxValue_ / 2) / maxValue_);
      }
      toLibraryLine(samples16_.data(), static_cast<std::size_t>(format_.width), samples_, 16, line);
      return true;
    }
    if (maxValue_ != 255) {
      for (std::size_t k = 0; k < count; ++k) {
        const unsigned sample = std::min<unsigned>(row_[k], maxValue_);
        row_[k] = static_cast<std::uint8_t>((sample * 255 + maxValue_ / 2) / maxValue_);
      }
    }
    // R, G, B in the file; B, G, R as the library takes them.
    toLibraryLine(row_.data(), static_cast<std::size_t>(format_.width), samples_, 8, line);
    return true;
  }

 private:
  // A number's digits as written (shown in full when too large).
  bool readNumber(std::string* digits) {
    int c = hasEnded_ ? ended_ : file_->get();
    for (;;) {
      if (c == '#') {
        while (c != '\n' && c != -1) c = file_->get();
      } else if (isWhiteSpace(c)) {
        c = file_->get();
      } else {
        break;
      }
    }
    if (c < '0' || c > '9') return false;
    digits->clear();
    while (c >= '0' && c <= '9') {
      if (digits->size() < 40) digits->push_back(static_cast<char>(c));
      c = file_->get();
    }
    ended_ = c;
    hasEnded_ = true;
    return isWhiteSpace(c) || c == '#';
  }

  // The value of digits, or one past the largest side for anything longer.
  static long long value(const std::string& digits) {
    if (digits.size() > 12) return kMostSide + 1;
    return std::stoll(digits);
  }

  std::unique_ptr<InputFile> file_;
  char kind_;
  int ended_ = -1;  // the character after the last number read
  bool hasEnded_ = false;
  int maxValue_ = 255;
  int samples_ = 1;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> row_;
  std::vector<std::uint16_t> samples16_;
};

bool recognisesPnm(const std::vector<std::uint8_t>& signature) {
  return signature.size() >= 2 && signature[0] == 'P' &&
         (signature[1] == '4' || signature[1] == '5' || signature[1] == '6');
}

}  // namespace

const ImageReader kPnmReader = {"PNM", recognisesPnm, openAs<PnmSource>};

}  // namespace korvane::imagein
