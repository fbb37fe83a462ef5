// Writes a generated test image for the map benchmark: continuous tones
// like an aerial photograph (fractal value noise in correlated colour
// channels with a little sensor noise), as binary PPM or PNG, or a palette
// image of flat classes with sharp borders as PNG.
//   make_image rgb|palette WIDTH HEIGHT OUT.ppm|OUT.png [SEED]

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Smooth noise in [0, 1): random values on lattices of halving spacing,
// interpolated bilinearly and summed with falling weights.
class FractalNoise {
 public:
  // One generator fills the lattices in order, so a seed gives the same noise each time. The
  // largest value is 65535/65536, which keeps the noise below 1.
  FractalNoise(std::uint32_t seed, int octaves) : octaves_(octaves) {
    std::mt19937 random(seed);
    for (int o = 0; o < octaves; ++o) {
      std::vector<float> lattice(kLattice * kLattice);
      for (float& v : lattice) v = static_cast<float>(random() % 65536) / 65536.0f;
      lattices_.push_back(std::move(lattice));
    }
  }

  // The first octave puts its lattice points 512 pixels apart and each further one halves that, so
  // seven octaves reach down to 8 pixels.
  float at(double x, double y) const {
    double sum = 0, weight = 0, amplitude = 1, scale = 1.0 / 512;
    for (int o = 0; o < octaves_; ++o) {
      sum += amplitude * sample(lattices_[static_cast<std::size_t>(o)], x * scale, y * scale);
      weight += amplitude;
      amplitude *= 0.55;
      scale *= 2;
    }
    // Dividing by the summed weights gives a weighted mean, which stays below 1 as the lattice
    // values do; two octaves divide by 1.55.
    return static_cast<float>(sum / weight);
  }

 private:
  // Must stay a power of two, because sample() wraps its indices by masking with kLattice - 1.
  static constexpr int kLattice = 256;

  // Takes coordinates in lattice cells. Cell 255 blends into cell 0 without a seam, so an octave
  // repeats every 256 cells, or 2048 pixels at a spacing of 8.
  static double sample(const std::vector<float>& lattice, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int x0 = static_cast<int>(fx) & (kLattice - 1),
              y0 = static_cast<int>(fy) & (kLattice - 1);
    const int x1 = (x0 + 1) & (kLattice - 1), y1 = (y0 + 1) & (kLattice - 1);
    double tx = x - fx, ty = y - fy;
    // Smoothstep has zero slope at both ends of a cell, so no creases show along the lattice
    // lines; 0.25 becomes 0.15625.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double top = lattice[y0 * kLattice + x0] * (1 - tx) + lattice[y0 * kLattice + x1] * tx;
    const double bottom = lattice[y1 * kLattice + x0] * (1 - tx) + lattice[y1 * kLattice + x1] * tx;
    return top * (1 - ty) + bottom * ty;
  }

  int octaves_;
  std::vector<std::vector<float>> lattices_;
};

// Limits the value before the cast, as converting a double outside the byte's range is undefined.
// The fraction is cut off.
std::uint8_t clamp(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Draws one number from random for each pixel, so rows must be made in order from the top for a
// seed to repeat its image.
void rgbRow(const FractalNoise& land, const FractalNoise& tint, const FractalNoise& detail,
            std::mt19937& random, int width, int y, std::uint8_t* row) {
  for (int x = 0; x < width; ++x) {
    const double l = land.at(x, y), t = tint.at(x + 9000, y + 3000);
    // Fine texture a few pixels across, as fields, roofs and canopy give,
    // and a level or so of sensor noise.
    const double grain =
        24 * (detail.at(x * 128.0, y * 128.0) - 0.5) + static_cast<double>(random() % 3) - 1;
    // Land and grain move all three channels together, while tint moves red and blue against
    // green. With l and t at 0.5 and no grain the pixel is 135, 135, 100. Red can reach about 258
    // and blue about -13, hence the clamp.
    row[3 * x] = clamp(40 + 190 * l + 30 * (t - 0.5) + grain);
    row[3 * x + 1] = clamp(50 + 170 * l - 20 * (t - 0.5) + grain);
    row[3 * x + 2] = clamp(30 + 140 * l + 60 * (t - 0.5) + grain);
  }
}

void paletteRow(const FractalNoise& land, int width, int y, std::uint8_t* row) {
  // Noise below 1 times 12 truncates to 0 through 11, the indices of the twelve colours writePng()
  // sets; 0.5 gives 6.
  for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(land.at(x, y) * 12);
}

bool writePng(const std::string& path, int width, int height, bool palette,
              const FractalNoise& land, const FractalNoise& tint, const FractalNoise& detail,
              std::mt19937& random) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colours[12];
  for (int k = 0; k < 12; ++k) {
    colours[k].red = static_cast<png_byte>(30 + 19 * k);
    colours[k].green = static_cast<png_byte>(200 - 13 * k);
    colours[k].blue = static_cast<png_byte>((k * 97) % 256);
  }
  // Has to come before png_write_info(), which writes the palette ahead of the pixel data.
  if (palette) png_set_PLTE(png, info, colours, 12);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * (palette ? 1 : 3));
  for (int y = 0; y < height; ++y) {
    if (palette) {
      paletteRow(land, width, y, row.data());
    } else {
      rgbRow(land, tint, detail, random, width, y, row.data());
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make_image rgb|palette WIDTH HEIGHT OUT.ppm|OUT.png [SEED]\n");
    return 2;
  }
  const bool palette = std::strcmp(argv[1], "palette") == 0;
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const std::string out = argv[4];
  const std::uint32_t seed = argc > 5 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : 1;
  const FractalNoise land(seed, 7), tint(seed + 1, 4), detail(seed + 2, 3);
  std::mt19937 random(seed);
  // The suffix alone picks the format, and it is case-sensitive: any other name gets a PPM, which
  // rgb images alone can use.
  const bool png = out.size() > 4 && out.compare(out.size() - 4, 4, ".png") == 0;
  if (png) return writePng(out, width, height, palette, land, tint, detail, random) ? 0 : 1;
  if (palette) {
    std::fprintf(stderr, "make_image: a palette image is written as PNG only\n");
    return 2;
  }
  std::FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) return 1;
  std::fprintf(file, "P6\n%d %d\n255\n", width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    rgbRow(land, tint, detail, random, width, y, row.data());
    std::fwrite(row.data(), 1, row.size(), file);
  }
  return std::fclose(file) == 0 ? 0 : 1;
}
