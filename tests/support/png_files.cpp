/*
 * Makes random PNG images in memory, writes them to disk and decodes files to one common pixel
 * layout. A PngImage holds rows already packed as PNG stores them, so writePng passes them to
 * libpng untouched, while decodePngToRgba16 has libpng undo the packing, palette and transparency.
 * Both file functions catch libpng errors with setjmp, then free the structs and close the file
 * before reporting failure.
 */
#include "tests/support/png_files.h"

#include <png.h>

#include <cstdio>
#include <random>

namespace korvane::testing {

PngImage randomPng(std::uint32_t width, std::uint32_t height, int colourType, int bitDepth,
                   std::uint32_t seed) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.colourType = colourType;
  image.bitDepth = bitDepth;
  // One generator feeds the palette first and then the rows, so a seed fixes the whole image for a
  // given size and format.
  std::mt19937 random(seed);
  const int channels = colourType == PNG_COLOR_TYPE_RGB          ? 3
                       : colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                 : 1;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    // Depth 8 gets 200 entries rather than 256, and depth 4 gets its full 16.
    const int entries = 1 << bitDepth > 200 ? 200 : 1 << bitDepth;
    for (int k = 0; k < 3 * entries; ++k)
      image.palette.push_back(static_cast<std::uint8_t>(random()));
  }
  const std::size_t bits = std::size_t{width} * channels * bitDepth;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows round up to whole bytes: three grey pixels of 2 bits take 6 bits, so 1 byte, and the
    // spare low bits stay 0.
    std::string row((bits + 7) / 8, '\0');
    for (std::size_t s = 0; s < std::size_t{width} * channels; ++s) {
      unsigned value = random() & ((1u << bitDepth) - 1);
      // Keeps indices inside the palette: with 200 entries, a random 255 becomes 55.
      if (colourType == PNG_COLOR_TYPE_PALETTE) value %= image.palette.size() / 3;
      if (bitDepth == 16) {
        // PNG stores 16-bit samples high byte first.
        row[2 * s] = static_cast<char>(value >> 8);
        row[2 * s + 1] = static_cast<char>(value & 0xff);
      } else {
        const std::size_t bit = s * bitDepth;
        // Samples fill each byte from the top bit down: at depth 2, sample 1 starts at bit 2 and
        // is shifted left by 8 - 2 - 2 = 4. The OR relies on the row starting as zeros.
        row[bit / 8] = static_cast<char>(row[bit / 8] | value << (8 - bitDepth - bit % 8));
      }
    }
    image.rows.push_back(row);
  }
  return image;
}

bool writePng(const std::string& path, const PngImage& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Raises libpng's default limits on width and height to the largest the format allows, so very
  // wide or tall images pass.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colourType,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  for (std::size_t k = 0; k + 2 < image.palette.size(); k += 3) {
    colours.push_back({image.palette[k], image.palette[k + 1], image.palette[k + 2]});
  }
  if (!colours.empty()) png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  // Palette alpha wins if both kinds of transparency are set. Entries past the end of paletteAlpha
  // stay opaque.
  if (!image.paletteAlpha.empty()) {
    png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()),
                 nullptr);
  } else if (image.transparentValue) {
    png_color_16 value = {};
    // libpng uses gray for grey images and the other three for RGB, so filling all four serves
    // both.
    value.gray = image.transparentRed;
    value.red = image.transparentRed;
    value.green = image.transparentGreen;
    value.blue = image.transparentBlue;
    png_set_tRNS(png, info, nullptr, 0, &value);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const std::string& row : image.rows) {
    rows.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(row.data())));
  }
  // Needs image.height rows of full length. For interlaced output libpng takes the Adam7 passes
  // from these same full rows.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

std::vector<std::uint16_t> decodePngToRgba16(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint16_t> pixels;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return {};
  }
  png_init_io(png, file);
  png_read_info(png, info);
  // Turns palette and low-depth grey into 8-bit samples and a tRNS chunk into alpha.
  png_set_expand(png);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  // Adds opaque alpha only where the image has none after expansion.
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  // Puts 16-bit samples in little-endian order for reading as uint16_t on such a host. Widened
  // 8-bit samples have two equal bytes, 0x80 becoming 0x8080, so order does not matter for them.
  png_set_swap(png);
  png_set_interlace_handling(png);
  // Applies the transformations requested above, so they must all come before it; rows are then
  // four 16-bit values per pixel.
  png_read_update_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  // Sized before the row pointers are taken, since a later resize could move the storage they
  // point into.
  pixels.resize(std::size_t{width} * height * 4);
  std::vector<png_bytep> rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(reinterpret_cast<png_bytep>(pixels.data() + std::size_t{y} * width * 4));
  }
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return pixels;
}

}  // namespace korvane::testing
