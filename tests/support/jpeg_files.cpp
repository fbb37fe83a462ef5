/*
 * Compresses rows of samples into a JPEG file through libjpeg's sequence of create, set up, start,
 * write rows, finish and destroy.
 */
#include "tests/support/jpeg_files.h"

namespace korvane::testing {

bool writeJpeg(const std::string& path, int width, int height, int components, J_COLOR_SPACE space,
               bool progressive, const std::vector<std::uint8_t>& samples) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct jpeg;
  jpeg_error_mgr errors;
  // The standard error manager exits the process on a fatal libjpeg error, so false comes only
  // from fopen or fclose.
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file);
  jpeg.image_width = static_cast<JDIMENSION>(width);
  jpeg.image_height = static_cast<JDIMENSION>(height);
  jpeg.input_components = components;
  jpeg.in_color_space = space;
  // The defaults depend on in_color_space, so it must be set first; quality and progression then
  // adjust them.
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 85, TRUE);
  if (progressive) jpeg_simple_progression(&jpeg);
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < jpeg.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(
        samples.data() + static_cast<std::size_t>(jpeg.next_scanline) * width * components);
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  return std::fclose(file) == 0;
}

}  // namespace korvane::testing
