/*
 * Wraps an image source so that it gives only a rectangle of its pixels. windowOf() checks the
 * rectangle against the image and refuses what cannot be moved; ImageWindow then copies the
 * source's format and corrects what depends on size or position. Lines are still read from the
 * source whole and in order, into one buffer, and the window's columns are cut out of it. The
 * window's rows must therefore be read from the top, as with other sources.
 */
#include "imagein/image_window.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace korvane::imagein {
namespace {

class ImageWindow : public ImageSource {
 public:
  ImageWindow(std::unique_ptr<ImageSource> source, const Window& window)
      : source_(std::move(source)), window_(window) {
    // Taken from source_, as the parameter has been moved from by now.
    const ImageFormat& given = source_->format();
    format_ = given;
    format_.width = static_cast<std::int32_t>(window.width);
    format_.height = static_cast<std::int32_t>(window.height);
    format_.description += ", a window of " + std::to_string(window.width) + " x " +
                           std::to_string(window.height) + " from column " +
                           std::to_string(window.column) + ", row " + std::to_string(window.row);
    ImagePlace& place = format_.place;
    if (place.placed) place.transform = movedTransform(place.transform, window.column, window.row);
    // Each control point's pixel, counted from the window's corner.
    for (std::size_t k = 0; k + 1 < place.controlPoints.size(); k += 6) {
      // The points' x, y and z stay as they are, since the ground does not move: with a window
      // from column 100, a point at column 130 is now at column 30.
      place.controlPoints[k] -= static_cast<double>(window.column);
      place.controlPoints[k + 1] -= static_cast<double>(window.row);
    }
    // The input's statistics are of all its pixels, not the window's.
    std::vector<mapdesc::BandItem>& items = format_.bandMetadata;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](const mapdesc::BandItem& item) {
                                 return item.name.rfind("STATISTICS_", 0) == 0;
                               }),
                items.end());
    // Sized by the source's width, not the window's: the source writes its full line here.
    line_.resize(given.lineBytes());
  }

  bool readLine(std::uint8_t* line) override {
    // The count is kept between calls, so rows above the window are read and dropped on the first
    // call only: for row 100 it reads 101 lines, and later calls read one each.
    for (; skipped_ < window_.row; ++skipped_) {
      if (!readGiven()) return false;
    }
    if (!readGiven()) return false;
    const auto bits = static_cast<std::size_t>(format_.bitsPerPixel);
    const auto first = static_cast<std::size_t>(window_.column) * bits;
    const std::size_t count = static_cast<std::size_t>(window_.width) * bits;
    // Whole bytes can be copied as they are: at 24 bits, column 10 begins at bit 240, which is
    // byte 30. One-bit pixels from column 3 begin inside a byte and take the loop below.
    if (first % 8 == 0 && count % 8 == 0) {
      std::memcpy(line, line_.data() + first / 8, count / 8);
      return true;
    }
    // Pixels of fewer than 8 bits, most significant first, as TIFF and
    // PNM pack them.
    std::memset(line, 0, format_.lineBytes());
    for (std::size_t bit = 0; bit < count; ++bit) {
      const std::size_t from = first + bit;
      if ((line_[from / 8] >> (7 - from % 8)) & 1) {
        line[bit / 8] = static_cast<std::uint8_t>(line[bit / 8] | (0x80 >> (bit % 8)));
      }
    }
    return true;
  }

 private:
  bool readGiven() {
    if (source_->readLine(line_.data())) return true;
    // Callers see only this object's error(), so the source's text is copied over.
    error_ = source_->error();
    return false;
  }

  std::unique_ptr<ImageSource> source_;
  Window window_;
  std::int64_t skipped_ = 0;
  std::vector<std::uint8_t> line_;
};

}  // namespace

mapdesc::GeoTransform movedTransform(const mapdesc::GeoTransform& transform, std::int64_t column,
                                     std::int64_t row) {
  mapdesc::GeoTransform moved = transform;
  const auto x = static_cast<double>(column);
  const auto y = static_cast<double>(row);
  // Only the origin moves; pixel size and rotation keep their values. With an origin x of 500, 2
  // units a column and no rotation, column 10 gives 520.
  moved[0] = transform[0] + x * transform[1] + y * transform[2];
  moved[3] = transform[3] + x * transform[4] + y * transform[5];
  return moved;
}

std::unique_ptr<ImageSource> windowOf(std::unique_ptr<ImageSource> source, const Window& window,
                                      std::string* error) {
  const ImageFormat& given = source->format();
  // A window that ends exactly at the right or bottom edge is allowed: column 90 with width 10
  // fits an image 100 wide.
  if (window.column < 0 || window.row < 0 || window.width < 1 || window.height < 1 ||
      window.column + window.width > given.width || window.row + window.height > given.height) {
    *error = "the window of " + std::to_string(window.width) + " x " +
             std::to_string(window.height) + " from column " + std::to_string(window.column) +
             ", row " + std::to_string(window.row) + " is not within the image's " +
             std::to_string(given.width) + " x " + std::to_string(given.height) + " pixels";
    return nullptr;
  }
  if (!given.place.rpc.empty()) {
    *error =
        "the image's RPC coefficients speak of its whole lines and samples, and are not "
        "moved to a window";
    return nullptr;
  }
  return std::make_unique<ImageWindow>(std::move(source), window);
}

}  // namespace korvane::imagein
