#include "imagein/warp.h"

#include <proj.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::imagein {
namespace {

using mapdesc::GeoTransform;
using mapdesc::SampleType;

struct ContextDeleter {
  void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
struct PjDeleter {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using PjObject = std::unique_ptr<PJ, PjDeleter>;

// One thread's way between two coordinate systems, east-north in both:
// PROJ's objects serve one thread at a time.
class Reprojection {
 public:
  bool open(const std::string& from, const std::string& to, std::string* error) {
    context_.reset(proj_context_create());
    proj_log_level(context_.get(), PJ_LOG_NONE);
    // A PROJ string (as libgeotiff writes a system it names no code of)
    // is a system only with +type=crs; without, PROJ reads an operation.
    const auto system = [](const std::string& definition) {
      return definition.compare(0, 1, "+") == 0 && definition.find("+type=crs") == std::string::npos
                 ? definition + " +type=crs"
                 : definition;
    };
    PjObject source(proj_create(context_.get(), system(from).c_str()));
    PjObject target(proj_create(context_.get(), system(to).c_str()));
    if (source == nullptr || target == nullptr) {
      *error = "PROJ cannot read the coordinate system";
      return false;
    }
    targetGeographic_ = proj_get_type(target.get()) == PJ_TYPE_GEOGRAPHIC_2D_CRS ||
                        proj_get_type(target.get()) == PJ_TYPE_GEOGRAPHIC_3D_CRS;
    sourceGeographic_ = proj_get_type(source.get()) == PJ_TYPE_GEOGRAPHIC_2D_CRS ||
                        proj_get_type(source.get()) == PJ_TYPE_GEOGRAPHIC_3D_CRS;
    PjObject operation(proj_create_crs_to_crs_from_pj(context_.get(), source.get(), target.get(),
                                                      nullptr, nullptr));
    if (operation != nullptr) {
      operation_.reset(proj_normalize_for_visualization(context_.get(), operation.get()));
    }
    if (operation_ == nullptr) {
      *error = "PROJ finds no way from the image's coordinate system to the target's";
      return false;
    }
    return true;
  }

  // `count` points in place, from the source's coordinates to the
  // target's (PJ_FWD) or back; a point that cannot be taken becomes
  // infinite.
  void transform(PJ_DIRECTION direction, double* x, double* y, std::size_t count) {
    proj_errno_reset(operation_.get());
    proj_trans_generic(operation_.get(), direction, x, sizeof(double), count, y, sizeof(double),
                       count, nullptr, 0, 0, nullptr, 0, 0);
    if (direction == PJ_INV && std::isfinite(centre_)) {
      for (std::size_t k = 0; k < count; ++k) {
        if (std::isfinite(x[k])) x[k] = centre_ + std::remainder(x[k] - centre_, 360.0);
      }
    }
  }
  // A geographic image reaching past 180 degrees takes longitudes within
  // 180 of its centre, as GDAL's transformer (its CENTER_LONG) takes them.
  void centreOn(std::int32_t width, std::int32_t height, const GeoTransform& t) {
    if (!sourceGeographic_) return;
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const double column : {0.0, static_cast<double>(width)}) {
      for (const double row : {0.0, static_cast<double>(height)}) {
        const double x = t[0] + column * t[1] + row * t[2];
        low = std::min(low, x);
        high = std::max(high, x);
      }
    }
    if (low < -180 || high > 180) centre_ = (low + high) / 2;
  }
  bool point(PJ_DIRECTION direction, double* x, double* y) {
    transform(direction, x, y, 1);
    return std::isfinite(*x) && std::isfinite(*y);
  }
  // The target extent of a source rectangle, its edges followed.
  bool bounds(double xmin, double ymin, double xmax, double ymax, double out[4]) {
    return proj_trans_bounds(context_.get(), operation_.get(), PJ_FWD, xmin, ymin, xmax, ymax,
                             &out[0], &out[1], &out[2], &out[3], 2) != 0;
  }
  bool targetGeographic() const { return targetGeographic_; }
  bool sourceGeographic() const { return sourceGeographic_; }

 private:
  std::unique_ptr<PJ_CONTEXT, ContextDeleter> context_;
  PjObject operation_;
  bool targetGeographic_ = false;
  bool sourceGeographic_ = false;
  double centre_ = std::numeric_limits<double>::quiet_NaN();
};

bool invert(const GeoTransform& t, GeoTransform* inverse) {
  const double det = t[1] * t[5] - t[2] * t[4];
  if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
  const double k = 1.0 / det;
  *inverse = {(t[2] * t[3] - t[0] * t[5]) * k,  t[5] * k,  -t[2] * k,
              (-t[1] * t[3] + t[0] * t[4]) * k, -t[4] * k, t[1] * k};
  return true;
}

// An image's pixel grid and the way into the target's system.
struct ImageFrame {
  std::int32_t width, height;
  const GeoTransform& t;
  Reprojection& r;

  // The image's (column, row) in the target's system.
  bool toTarget(double column, double row, double* x, double* y) const {
    *x = t[0] + column * t[1] + row * t[2];
    *y = t[3] + column * t[4] + row * t[5];
    return r.point(PJ_FWD, x, y);
  }
};

// Points along the image's four edges in the target's system, `steps`
// spans to an edge; where one cannot be taken, every point of a grid of
// as many spans over the image instead.
struct EdgeSamples {
  int steps = 0;
  bool edgesTaken = false;
  std::vector<double> xs, ys;
  std::vector<char> ok;
};

// The least and most of the points taken.
struct Extent {
  bool got = false;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;

  void take(double x, double y) {
    if (!got) {
      minX = maxX = x;
      minY = maxY = y;
      got = true;
    }
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
};

EdgeSamples sampleEdges(const ImageFrame& image) {
  EdgeSamples s;
  const std::int32_t width = image.width, height = image.height;
  s.steps = std::clamp(static_cast<int>(static_cast<double>(std::min(width, height)) / 50 + 0.5),
                       20, 100);
  const int n1 = s.steps + 1;
  const double step = 1.0 / s.steps;
  const auto ratio = [&](int k) { return k == s.steps ? 1.0 : k * step; };
  const auto add = [&](double column, double row) {
    double x = 0, y = 0;
    s.ok.push_back(image.toTarget(column, row, &x, &y));
    s.xs.push_back(x);
    s.ys.push_back(y);
  };
  for (int k = 0; k < n1; ++k) add(ratio(k) * width, 0);
  for (int k = 0; k < n1; ++k) add(ratio(k) * width, height);
  for (int k = 0; k < n1; ++k) add(0, ratio(k) * height);
  for (int k = 0; k < n1; ++k) add(width, ratio(k) * height);
  s.edgesTaken = std::all_of(s.ok.begin(), s.ok.end(), [](char c) { return c != 0; });
  if (!s.edgesTaken) {
    s.xs.clear();
    s.ys.clear();
    s.ok.clear();
    for (int row = 0; row < n1; ++row) {
      for (int column = 0; column < n1; ++column) add(ratio(column) * width, ratio(row) * height);
    }
  }
  return s;
}

// Where x changes sign between sample `i` and the one before it on a row
// (a discontinuity, or only 0 crossed), the interval is halved for a
// closer extent.
void narrowSignChange(const ImageFrame& image, const EdgeSamples& s, std::size_t i, int xi, int yi,
                      Extent* extent) {
  const int steps = s.steps;
  double outBefore = s.xs[i - 1], outAfter = s.xs[i];
  double inBefore = static_cast<double>(xi - 1) * image.width / steps;
  double inAfter = static_cast<double>(xi) * image.width / steps;
  bool invalidBefore = !s.ok[i - 1], invalidAfter = !s.ok[i];
  for (int iteration = 0;
       (invalidBefore || invalidAfter || outBefore * outAfter < 0) && iteration < 16; ++iteration) {
    double x = 0, y = 0;
    const double middle = (inBefore + inAfter) / 2;
    if (image.toTarget(middle, static_cast<double>(yi) * image.height / steps, &x, &y)) {
      extent->take(x, y);
      if (invalidBefore || outBefore * x < 0) {
        invalidAfter = false;
        inAfter = middle;
        outAfter = x;
      } else {
        invalidBefore = false;
        outBefore = x;
        inBefore = middle;
      }
    } else if (invalidBefore) {
      inBefore = middle;
    } else if (invalidAfter) {
      inAfter = middle;
    } else {
      break;
    }
  }
}

// Every sample taken into the extent, each row's changes of sign
// narrowed down; how many samples could not be taken.
std::size_t takeSamples(const ImageFrame& image, const EdgeSamples& s, Extent* extent) {
  const std::size_t count = s.xs.size();
  const int n1 = s.steps + 1;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int xi = 0, yi = 0;
    if (!s.edgesTaken) {
      xi = static_cast<int>(i % n1);
      yi = static_cast<int>(i / n1);
    } else if (i < 2 * static_cast<std::size_t>(n1)) {
      xi = static_cast<int>(i % n1);
      yi = i < static_cast<std::size_t>(n1) ? 0 : s.steps;
    }
    if (xi > 0 && (s.ok[i - 1] || s.ok[i])) narrowSignChange(image, s, i, xi, yi, extent);
    if (!s.ok[i]) {
      ++failed;
      continue;
    }
    extent->take(s.xs[i], s.ys[i]);
  }
  return failed;
}

// A pole within the image: the target reaches it, all the way round.
void reachPoles(const ImageFrame& image, Extent* extent) {
  Reprojection& r = image.r;
  if (!(r.targetGeographic() && !r.sourceGeographic())) return;
  GeoTransform inverse;
  for (const int sign : {-1, 1}) {
    double x = 0, y = 90.0 * sign;
    if (!invert(image.t, &inverse) || !r.point(PJ_INV, &x, &y)) continue;
    const double column = inverse[0] + x * inverse[1] + y * inverse[2];
    const double row = inverse[3] + x * inverse[4] + y * inverse[5];
    constexpr double kEpsilon = 1e-5;
    if (column >= -kEpsilon && column <= image.width + kEpsilon && row >= -kEpsilon &&
        row <= image.height + kEpsilon && r.point(PJ_FWD, &x, &y) &&
        std::fabs(y - 90.0 * sign) <= 1e-6) {
      extent->minX = -180;
      extent->maxX = 180;
      (sign < 0 ? extent->minY : extent->maxY) = 90.0 * sign;
    }
  }
}

// A north-up image's rectangle, its edges followed by PROJ.
void followEdges(const ImageFrame& image, Extent* extent) {
  const GeoTransform& t = image.t;
  if (!(t[1] != 0 && t[2] == 0 && t[4] == 0 && t[5] != 0)) return;
  const double ulx = t[0], uly = t[3];
  const double lrx = t[0] + t[1] * image.width, lry = t[3] + t[5] * image.height;
  double box[4];
  if (image.r.bounds(std::min(ulx, lrx), std::min(uly, lry), std::max(ulx, lrx), std::max(uly, lry),
                     box)) {
    extent->minX = std::min(extent->minX, box[0]);
    extent->minY = std::min(extent->minY, box[1]);
    extent->maxX = std::max(extent->maxX, box[2]);
    extent->maxY = std::max(extent->maxY, box[3]);
  }
}

// Square pixels keeping the pixels along the diagonal.
double diagonalPixelSize(const ImageFrame& image, const EdgeSamples& s, const Extent& extent) {
  const std::size_t count = s.xs.size();
  double dx = 0, dy = 0;
  if (s.ok[0] && s.ok[count - 1]) {
    dx = s.xs[count - 1] - s.xs[0];
    dy = s.ys[count - 1] - s.ys[0];
  }
  if (dx == 0 || dy == 0) {
    dx = extent.maxX - extent.minX;
    dy = extent.maxY - extent.minY;
  }
  const double width = image.width, height = image.height;
  return std::sqrt(dx * dx + dy * dy) / std::sqrt(width * width + height * height);
}

// Where no point of the grid's right (bottom) edge comes back to itself
// through the source's system, as where a Mercator grid's edge lies past
// the antimeridian, the pixels narrow a little, up to a whole column
// (line) in all, till one does (GDAL's nudging).
void nudgePixels(Reprojection& r, const Extent& extent, int columns, int rows, double* pixelX,
                 double* pixelY) {
  const auto edgeLost = [&](bool right, double sizeX, double sizeY) {
    for (int k = 0; k <= 20; ++k) {
      const double share = k == 20 ? 1.0 : k * 0.05;
      const double x =
          right ? extent.minX + columns * sizeX : extent.minX + sizeX * share * columns;
      const double y = right ? extent.maxY - sizeY * share * rows : extent.maxY - rows * sizeY;
      double px = x, py = y;
      if (r.point(PJ_INV, &px, &py) && r.point(PJ_FWD, &px, &py) && std::fabs(px - x) <= sizeX &&
          std::fabs(py - y) <= sizeY) {
        return false;
      }
    }
    return true;
  };
  for (const double narrowing : {0.0, 0.001, 0.01, 0.1, 1.0}) {
    const double tryX = *pixelX - *pixelX * narrowing / columns;
    if (!edgeLost(true, tryX, *pixelY)) {
      *pixelX = tryX;
      break;
    }
  }
  for (const double narrowing : {0.0, 0.001, 0.01, 0.1, 1.0}) {
    const double tryY = *pixelY - *pixelY * narrowing / rows;
    if (!edgeLost(false, *pixelX, tryY)) {
      *pixelY = tryY;
      break;
    }
  }
}

// The extent in whole pixels from its top-left corner; in degrees, the
// grid stops at the antimeridian and the south pole.
void wholePixels(bool degrees, int columns, int rows, Extent* extent, double* pixelX,
                 double* pixelY) {
  const double maxXNew = extent->minX + columns * *pixelX;
  if (degrees && ((extent->maxX <= 180 && maxXNew > 180) || extent->maxX == 180)) {
    extent->maxX = 180;
    *pixelX = (extent->maxX - extent->minX) / columns;
  } else {
    extent->maxX = maxXNew;
  }
  const double minYNew = extent->maxY - rows * *pixelY;
  if (degrees && extent->minY >= -90 && minYNew < -90) {
    extent->minY = -90;
    *pixelY = (extent->maxY - extent->minY) / rows;
  } else {
    extent->minY = minYNew;
  }
}

// GDALSuggestedWarpOutput2's extent and pixel size: the image's edges
// followed into the target system (every pixel of a grid over it where an
// edge point cannot be taken), the target x's changes of sign narrowed
// down, a pole within the image reached, and square pixels keeping the
// pixels along the diagonal, narrowed where the last column or line would
// fall wholly outside the image.
bool suggestGrid(std::int32_t width, std::int32_t height, const GeoTransform& t, Reprojection& r,
                 double extent[4], double* pixelX, double* pixelY, std::string* error) {
  const ImageFrame image{width, height, t, r};
  const EdgeSamples samples = sampleEdges(image);
  Extent e;
  const std::size_t failed = takeSamples(image, samples, &e);
  if (failed + 10 > samples.xs.size() || !e.got) {
    *error = "the image's corners cannot be taken into the target coordinate system";
    return false;
  }
  reachPoles(image, &e);
  followEdges(image, &e);
  const double pixelSize = diagonalPixelSize(image, samples, e);
  const double pixels = (e.maxX - e.minX) / pixelSize, lines = (e.maxY - e.minY) / pixelSize;
  if (!(pixels < INT_MAX - 1 && lines < INT_MAX - 1)) {
    *error = "the target grid would be " + mapdesc::numberText(std::floor(pixels + 0.5)) + " x " +
             mapdesc::numberText(std::floor(lines + 0.5)) + " pixels, too many";
    return false;
  }
  const int columns = static_cast<int>(pixels + 0.5), rows = static_cast<int>(lines + 0.5);
  *pixelX = *pixelY = pixelSize;
  nudgePixels(r, e, columns, rows, pixelX, pixelY);
  wholePixels(r.targetGeographic() && !r.sourceGeographic(), columns, rows, &e, pixelX, pixelY);
  extent[0] = e.minX;
  extent[1] = e.minY;
  extent[2] = e.maxX;
  extent[3] = e.maxY;
  return true;
}

// The source's pixel sizes in the target seen over a grid of the extent
// `box`, each point's steps along and down taken back into the image.
std::vector<double> pixelSizesOver(const ImageFrame& image, const std::array<double, 4>& box) {
  const double xmin = box[0], ymin = box[1], xmax = box[2], ymax = box[3];
  const double epsilon = std::min(xmax - xmin, ymax - ymin) / 1000;
  constexpr int kPoints = 10;
  std::vector<double> xs, ys;
  for (int iy = 0; iy < kPoints; ++iy) {
    for (int ix = 0; ix < kPoints; ++ix) {
      const double x = xmin + static_cast<double>(ix) * (xmax - xmin) / (kPoints - 1);
      const double y = ymin + static_cast<double>(iy) * (ymax - ymin) / (kPoints - 1);
      xs.insert(xs.end(), {x, ix == kPoints - 1 ? x - epsilon : x + epsilon, x});
      ys.insert(ys.end(), {y, y, iy == kPoints - 1 ? y - epsilon : y + epsilon});
    }
  }
  image.r.transform(PJ_INV, xs.data(), ys.data(), xs.size());
  GeoTransform inverse;
  std::vector<double> sizes;
  if (!invert(image.t, &inverse)) return sizes;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const double x = xs[k], y = ys[k];
    xs[k] = inverse[0] + x * inverse[1] + y * inverse[2];
    ys[k] = inverse[3] + x * inverse[4] + y * inverse[5];
  }
  for (std::size_t k = 0; k < xs.size(); k += 3) {
    if (!(xs[k] >= 0 && xs[k] <= image.width && ys[k] >= 0 && ys[k] <= image.height)) continue;
    const double along = epsilon / std::hypot(xs[k + 1] - xs[k], ys[k + 1] - ys[k]);
    const double down = epsilon / std::hypot(xs[k + 2] - xs[k], ys[k + 2] - ys[k]);
    if (std::isfinite(along) && std::isfinite(down)) sizes.push_back((along + down) / 2);
  }
  return sizes;
}

// gdalwarp's size for an extent alone: the finest of the source's pixels
// seen over a grid of the extent, past outliers; false where none is seen.
bool finestPixelOver(const ImageFrame& image, const std::array<double, 4>& box, double* size) {
  std::vector<double> sizes = pixelSizesOver(image, box);
  std::sort(sizes.begin(), sizes.end());
  if (sizes.empty()) return false;
  const double median = sizes[sizes.size() / 2];
  for (const double seen : sizes) {
    if (seen > median / 10) {
      *size = seen;
      return true;
    }
  }
  return false;
}

// A north-up grid: its extent, pixel size and pixels across and down.
struct GridShape {
  double minX, minY, maxX, maxY;
  double xRes, yRes;
  double pixels, lines;
};

// gdalwarp's: the suggested extent in whole pixels of the suggested size,
// then -tr and -te over it.
GridShape requestedGrid(const double extent[4], double xRes, double yRes,
                        const GridRequest& request) {
  GridShape g{extent[0], extent[1], extent[2], extent[3], xRes, yRes, 0, 0};
  g.pixels = std::floor((g.maxX - g.minX) / g.xRes + 0.5);
  g.lines = std::floor((g.maxY - g.minY) / g.yRes + 0.5);
  const auto takeExtent = [&] {
    g.minX = request.extent[0];
    g.minY = request.extent[1];
    g.maxX = request.extent[2];
    g.maxY = request.extent[3];
  };
  if (request.hasResolution) {
    if (request.hasExtent) {
      takeExtent();
    } else {
      g.maxX = g.minX + g.xRes * g.pixels;
      g.minY = g.maxY - g.yRes * g.lines;
    }
    g.xRes = request.xResolution;
    g.yRes = request.yResolution;
    g.pixels = std::floor((g.maxX - g.minX + g.xRes / 2) / g.xRes);
    g.lines = std::floor((std::fabs(g.maxY - g.minY) + g.yRes / 2) / g.yRes);
  } else if (request.hasExtent) {
    takeExtent();
    g.pixels = std::floor((g.maxX - g.minX + g.xRes / 2) / g.xRes);
    g.lines = std::floor((g.maxY - g.minY + g.yRes / 2) / g.yRes);
    g.xRes = (g.maxX - g.minX) / g.pixels;
    g.yRes = (g.maxY - g.minY) / g.lines;
  }
  return g;
}

}  // namespace

bool parseWarpResampling(const std::string& word, WarpResampling* method, std::string* error) {
  static const std::pair<const char*, WarpResampling> kWords[] = {
      {"near", WarpResampling::kNear},       {"bilinear", WarpResampling::kBilinear},
      {"cubic", WarpResampling::kCubic},     {"cubicspline", WarpResampling::kCubicSpline},
      {"lanczos", WarpResampling::kLanczos}, {"average", WarpResampling::kAverage},
      {"mode", WarpResampling::kMode}};
  for (const auto& [name, value] : kWords) {
    if (word != name) continue;
    *method = value;
    return true;
  }
  *error = "takes near, bilinear, cubic, cubicspline, lanczos, average or mode, not '" + word + "'";
  return false;
}

bool chooseGrid(std::int32_t width, std::int32_t height, const GridPlace& from,
                const std::string& targetCrs, const GridRequest& request, WarpGrid* grid,
                std::string* error) {
  Reprojection reprojection;
  if (!reprojection.open(from.crs, targetCrs, error)) return false;
  reprojection.centreOn(width, height, from.transform);
  double extent[4] = {};
  double xRes = 0, yRes = 0;
  if (!suggestGrid(width, height, from.transform, reprojection, extent, &xRes, &yRes, error)) {
    return false;
  }
  double finest = 0;
  if (request.hasExtent && !request.hasResolution &&
      finestPixelOver(ImageFrame{width, height, from.transform, reprojection}, request.extent,
                      &finest)) {
    xRes = yRes = finest;
  }
  const GridShape g = requestedGrid(extent, xRes, yRes, request);
  if (!(g.pixels >= 1 && g.lines >= 1)) {
    *error = "the target grid would have no pixel";
    return false;
  }
  if (g.pixels > INT_MAX - 1 || g.lines > INT_MAX - 1) {
    *error = "the target grid would be " + mapdesc::numberText(g.pixels) + " x " +
             mapdesc::numberText(g.lines) + " pixels, too many";
    return false;
  }
  grid->place.crs = targetCrs;
  grid->place.transform = {g.minX, g.xRes, 0, g.maxY, 0, -g.yRes};
  grid->width = static_cast<std::int32_t>(g.pixels);
  grid->height = static_cast<std::int32_t>(g.lines);
  return true;
}

namespace {

// A kernel's weight at a distance in source pixels, and how far it reaches.
struct Kernel {
  double radius;
  double (*weight)(double);
  // Taps from -reach (an odd radius's) or 1 - reach to reach, as GDAL's.
  bool symmetric = false;
};

double bilinearWeight(double x) { return std::max(0.0, 1 - std::fabs(x)); }
double cubicWeight(double x) {
  // Keys' cubic convolution, a = -0.5, as GDAL's cubic.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}
double lanczosWeight(double x) {
  // Lanczos's windowed sinc, a = 3, as GDAL's: not cut at 3, where the
  // widened window's last taps reach a little past it.
  if (x == 0) return 1;
  const double pix = M_PI * x;
  return std::sin(pix) * std::sin(pix / 3) / (pix * pix / 3);
}
double boxWeight(double x) { return std::fabs(x) <= 1 ? 1 : 0; }
double cubicSplineWeight(double x) {
  x = std::fabs(x);
  if (x < 1) return (3 * x * x * x - 6 * x * x + 4) / 6;
  if (x < 2) return (2 - x) * (2 - x) * (2 - x) / 6;
  return 0;
}

Kernel kernelOf(WarpResampling method) {
  switch (method) {
    case WarpResampling::kBilinear:
      return {1, bilinearWeight};
    case WarpResampling::kCubic:
      return {2, cubicWeight};
    case WarpResampling::kCubicSpline:
      return {2, cubicSplineWeight};
    case WarpResampling::kLanczos:
      return {3, lanczosWeight, true};
    case WarpResampling::kAverage:
    case WarpResampling::kMode:
      // Not a kernel: the source pixels under the target pixel's corners.
      // Its reach, a pixel past half the target pixel, keeps their lines.
      return {1, boxWeight};
    default:
      return {0, nullptr};
  }
}

// How many lines of the target a batch holds, for each worker thread.
constexpr int kLinesPerThread = 8;
// One pixel in so many is taken back into the source to find the source
// lines each target line takes.
constexpr std::size_t kSampleStride = 16;
// A line's pixels are taken back one in so many, the others interpolated,
// within so much of a source pixel (measured on each line, halfway between
// every two; exact where it is not).
constexpr std::size_t kKnotStride = 32;
constexpr double kMostError = 1e-6;

// A target pixel's value in each band, and whether the band has one.
struct PixelValues {
  double values[mapdesc::kMostBands + 1];
  bool valid[mapdesc::kMostBands + 1];
};

// A target pixel's centre among the source pixels: the pixel whose centre
// is before it each way, and how far past that centre it lies.
struct KernelPlace {
  int x0, y0;
  double dx, dy;
};

// The weight of a kernel on pixels that show, and of all it reaches; the
// first kernel taken gives it.
struct KernelCoverage {
  double covered = 0, reached = 0;
  bool taken = false;
};

// The source pixels under a target pixel, between its corners taken back.
struct AreaWindow {
  double xMin, xMax, yMin, yMax;
  int columnMin, columnMax, rowMin, rowMax;
};

// The values mode has seen over a target pixel and how often, kept from
// pixel to pixel for their room.
struct ModeCounts {
  std::vector<float> seen;
  std::vector<int> times;
};

class WarpSource : public ImageSource {
 public:
  WarpSource(std::unique_ptr<ImageSource> source, env::Env& env)
      : source_(std::move(source)), env_(env) {}

  bool open(const GridPlace& from, const WarpGrid& grid, const WarpSettings& settings,
            mapdesc::Nodata* nodata, std::string* error);

  bool readLine(std::uint8_t* line) override;

 private:
  // A data raster's bands, and its nodata where none is given and no alpha
  // shows where the source is not.
  void takeBands(const ImageFormat& in, const WarpSettings& settings);
  // A picture's samples, with alpha added (grey made colour) where neither
  // a nodata is given nor alpha shows where the source is not.
  bool takePicture(const ImageFormat& in, const WarpSettings& settings, std::string* error);
  // A way into the source and the room of a line for each worker.
  bool openWorkers(const GridPlace& from, const WarpGrid& grid, int workers, std::string* error);
  void widenKernel(const WarpGrid& grid);
  void findLinesNeeded(const WarpGrid& grid, int workers);
  // A target line's source pixels, column and row from the image's
  // top-left corner; infinite where the target pixel has none.
  std::size_t sourcePixels(int line, Reprojection& r, std::vector<double>& xs,
                           std::vector<double>& ys, std::size_t stride = 1) const;
  // The same of a whole line, from every kKnotStride-th pixel taken back
  // and the cubic through the four nearest between them; false where a
  // pixel halfway between two, taken back too, lies further than
  // kMostError from the cubic, or one cannot be taken back.
  bool interpolatedPixels(int line, Reprojection& r, std::vector<double>& xs,
                          std::vector<double>& ys) const;
  // Whether the source pixel at (column, row) is in the image, and which.
  bool inside(double column, double row, int* ix, int* iy) const {
    if (!(column >= 0 && row >= 0)) return false;
    *ix = static_cast<int>(column + 1e-10);
    *iy = static_cast<int>(row + 1e-10);
    return *ix < sourceWidth_ && *iy < sourceHeight_;
  }
  // The source lines the first `count` pixels at `xs`, `ys` take, each
  // `margin` lines either way, [*low, *high]; empty (low past high) where
  // they take none.
  void linesNeeded(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t count,
                   double margin, int* low, int* high) const;
  bool isNodata(double v) const;
  // REQUIRES: line `sy` is held.
  const std::uint8_t* heldRow(int sy) const {
    return held_[static_cast<std::size_t>(sy - heldFirst_)].data();
  }
  // Whether the pixel at `base` is nodata in every band.
  template <typename T>
  bool allNodata(const std::uint8_t* row, std::size_t base) const;
  // A source pixel's coverage: its alpha, else 1; 0 where it shows nothing.
  template <typename T>
  double coverage(const std::uint8_t* row, int ix) const;
  template <typename T>
  double settle(double v) const;
  // The target pixel `k` of a line: its bands where `any`, else the fill,
  // and alpha from `density`.
  template <typename T>
  void putPixel(std::uint8_t* out, std::size_t k, const PixelValues& pixel, bool any,
                double density) const;
  template <typename T>
  void nearestPixel(const std::uint8_t* row, int ix, PixelValues* pixel) const;
  // The `bands` of a pixel by a kernel over the source pixels it reaches.
  template <typename T>
  void accumulate(const Kernel& kernel, int xReach, int yReach, const KernelPlace& at,
                  const bool* bands, PixelValues* pixel, KernelCoverage* taken) const;
  // Which bands take the cubic whole and which fall back to bilinear.
  template <typename T>
  void cubicBands(const KernelPlace& at, bool* cubic, bool* bilinear) const;
  // A pixel by the kernel at source (column, row); whether any band has a
  // value, and the share of the kernel that shows.
  template <typename T>
  bool kernelPixel(double column, double row, PixelValues* pixel, double* density) const;
  template <typename T>
  void warpLine(const std::vector<double>& xs, const std::vector<double>& ys,
                std::uint8_t* out) const;
  // The source pixels of a target line's pixel corners, its top edge's
  // then its bottom's, width + 1 each.
  void pixelCorners(int line, Reprojection& r, std::vector<double>& xs,
                    std::vector<double>& ys) const;
  AreaWindow areaWindow(double x1, double y1, double x2, double y2) const;
  // A source sample of band `c` that shows and is not nodata, in `v`.
  template <typename T>
  bool shownSample(const std::uint8_t* row, std::size_t base, int c, double* v) const;
  template <typename T>
  bool averageOf(const AreaWindow& w, int c, double* value) const;
  template <typename T>
  bool modeOf(const AreaWindow& w, int c, ModeCounts* counts, double* value) const;
  // A target line by average or mode, over the source pixels between
  // each target pixel's top-left and bottom-right corners taken back;
  // false where they fall on lines not held.
  template <typename T>
  bool areaLine(int line, Reprojection& r, std::uint8_t* out) const;
  void warpLines(int first, int last, int worker);
  // `work` for each worker, on threads of their own; `meanwhile` on this
  // one where given.
  bool runWorkers(const std::function<void(int)>& work,
                  const std::function<void()>& meanwhile = nullptr);
  // The last source line target lines [first, last) take; -1: none.
  int lastLineNeeded(int first, int last) const;
  // The source lines held: those target lines from `first` take, up to
  // line `high`.
  bool holdLines(int first, int high);
  // Source lines [from, high] read into ahead_.
  void readAhead(int from, int high);
  bool nextBatch();

  std::unique_ptr<ImageSource> source_;
  env::Env& env_;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  std::size_t sourceLineBytes_ = 0;
  SampleType type_ = SampleType::kUint8;
  int channels_ = 1;      // samples a source pixel
  int alpha_ = -1;        // the source's alpha sample; -1: none
  double alphaMost_ = 1;  // what alpha is when it shows all
  bool addAlpha_ = false;
  bool greyToColour_ = false;
  int outChannels_ = 1;
  mapdesc::Nodata sourceNodata_;
  mapdesc::Nodata outNodata_;
  WarpResampling method_ = WarpResampling::kNear;
  Kernel kernel_{0, nullptr};
  double xScale_ = 1, yScale_ = 1;  // kernels' shrink where the warp reduces
  int xReach_ = 0, yReach_ = 0;     // source pixels a kernel takes each side
  bool pointCubic_ = false;         // cubic, not widened
  GeoTransform targetTransform_{};
  GeoTransform sourceInverse_{};
  std::vector<std::unique_ptr<Reprojection>> reprojections_;  // one a worker
  std::vector<std::vector<double>> xs_, ys_;                  // one a worker
  std::vector<int> needLow_, needHigh_;                       // source lines each target line takes
  std::vector<int> keepFrom_;                   // the least line any later target line takes
  std::deque<std::vector<std::uint8_t>> held_;  // source lines from heldFirst_
  int heldFirst_ = 0;
  std::vector<std::uint8_t> batch_;
  int batchFirst_ = 0;
  int batchEnd_ = 0;
  int nextLine_ = 0;
  bool failed_ = false;
  std::atomic<bool> lostLine_{false};  // a line needed a source line let go
  // Source lines read ahead, after those held, while a batch is warped.
  std::vector<std::vector<std::uint8_t>> ahead_;
  bool readFailed_ = false;
};

std::size_t WarpSource::sourcePixels(int line, Reprojection& r, std::vector<double>& xs,
                                     std::vector<double>& ys, std::size_t stride) const {
  const GeoTransform& t = targetTransform_;
  const std::size_t width = static_cast<std::size_t>(format_.width);
  std::size_t count = 0;
  for (std::size_t k = 0; k < width; k += stride) {
    // With a stride, the last pixel too.
    const std::size_t at = k + stride >= width && stride > 1 ? width - 1 : k;
    const double column = static_cast<double>(at) + 0.5, row = line + 0.5;
    xs[count] = t[0] + column * t[1] + row * t[2];
    ys[count] = t[3] + column * t[4] + row * t[5];
    ++count;
  }
  r.transform(PJ_INV, xs.data(), ys.data(), count);
  const GeoTransform& s = sourceInverse_;
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) {
      xs[k] = ys[k] = -HUGE_VAL;
      continue;
    }
    const double x = xs[k], y = ys[k];
    xs[k] = s[0] + x * s[1] + y * s[2];
    ys[k] = s[3] + x * s[4] + y * s[5];
  }
  return count;
}

bool WarpSource::interpolatedPixels(int line, Reprojection& r, std::vector<double>& xs,
                                    std::vector<double>& ys) const {
  const std::size_t width = static_cast<std::size_t>(format_.width);
  if (width < 4 * kKnotStride) return false;
  std::vector<std::size_t> at;
  for (std::size_t k = 0; k + 1 < width; k += kKnotStride) at.push_back(k);
  at.push_back(width - 1);
  const std::size_t knots = at.size();
  // The knots, then the pixel halfway along each span between two.
  for (std::size_t k = 0; k + 1 < knots; ++k) at.push_back((at[k] + at[k + 1]) / 2);
  const GeoTransform& t = targetTransform_;
  std::vector<double> px(at.size()), py(at.size());
  for (std::size_t k = 0; k < at.size(); ++k) {
    const double column = static_cast<double>(at[k]) + 0.5, row = line + 0.5;
    px[k] = t[0] + column * t[1] + row * t[2];
    py[k] = t[3] + column * t[4] + row * t[5];
  }
  r.transform(PJ_INV, px.data(), py.data(), px.size());
  const GeoTransform& s = sourceInverse_;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (!std::isfinite(px[k]) || !std::isfinite(py[k])) return false;
    const double x = px[k], y = py[k];
    px[k] = s[0] + x * s[1] + y * s[2];
    py[k] = s[3] + x * s[4] + y * s[5];
  }
  // Lagrange's cubic through the four knots nearest each span.
  const auto cubic = [&](std::size_t span, double u, double* x, double* y) {
    const std::size_t first = std::min(span > 0 ? span - 1 : 0, knots - 4);
    *x = *y = 0;
    for (std::size_t j = first; j < first + 4; ++j) {
      double w = 1;
      for (std::size_t m = first; m < first + 4; ++m) {
        if (m != j) {
          w *= (u - static_cast<double>(at[m])) /
               (static_cast<double>(at[j]) - static_cast<double>(at[m]));
        }
      }
      *x += w * px[j];
      *y += w * py[j];
    }
  };
  for (std::size_t k = 0; k + 1 < knots; ++k) {
    const std::size_t middle = knots + k;
    double x = 0, y = 0;
    cubic(k, static_cast<double>(at[middle]), &x, &y);
    if (std::fabs(x - px[middle]) > kMostError || std::fabs(y - py[middle]) > kMostError) {
      return false;
    }
  }
  for (std::size_t k = 0; k + 1 < knots; ++k) {
    xs[at[k]] = px[k];
    ys[at[k]] = py[k];
    for (std::size_t q = at[k] + 1; q < at[k + 1]; ++q)
      cubic(k, static_cast<double>(q), &xs[q], &ys[q]);
  }
  xs[width - 1] = px[knots - 1];
  ys[width - 1] = py[knots - 1];
  return true;
}

void WarpSource::linesNeeded(const std::vector<double>& xs, const std::vector<double>& ys,
                             std::size_t count, double margin, int* low, int* high) const {
  *low = INT_MAX;
  *high = -1;
  const bool kernel = kernel_.weight != nullptr;
  const double reachX = margin + xReach_, reachY = margin + yReach_;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = xs[k], y = ys[k];
    if (!(x >= -reachX && x < sourceWidth_ + reachX && y >= -reachY &&
          y < sourceHeight_ + reachY)) {
      continue;
    }
    int first = static_cast<int>(std::floor(y - margin + 1e-10));
    int last = static_cast<int>(std::floor(y + margin + 1e-10));
    if (kernel) {
      first =
          static_cast<int>(std::floor(y - margin - 0.5)) - yReach_ + (kernel_.symmetric ? 0 : 1);
      last = static_cast<int>(std::floor(y + margin - 0.5)) + yReach_;
    }
    *low = std::min(*low, std::max(first, 0));
    *high = std::max(*high, std::min(last, sourceHeight_ - 1));
  }
}

template <typename T>
T sampleAt(const std::uint8_t* line, std::size_t index) {
  T value;
  std::memcpy(&value, line + index * sizeof(T), sizeof(T));
  return value;
}

template <typename T>
void putSample(std::uint8_t* out, std::size_t index, double value) {
  T sample;
  if constexpr (std::numeric_limits<T>::is_integer) {
    value = std::floor(value + 0.5);
    value = std::clamp(value, static_cast<double>(std::numeric_limits<T>::lowest()),
                       static_cast<double>(std::numeric_limits<T>::max()));
  }
  sample = static_cast<T>(value);
  std::memcpy(out + index * sizeof(T), &sample, sizeof(T));
}

// Where a tap lies in the kernel. GDAL's lanczos, where it widens, takes
// its weights at whole steps from the source pixel before the centre, not
// shifted by the centre's fraction (as GDAL 3.6 does).
double tapAt(const Kernel& kernel, int i, double fraction, double scale) {
  return kernel.symmetric && scale < 1 ? i * scale : (i - fraction) * scale;
}

// Each source pixel weighs the share of it the target pixel covers (the
// first and last of a row or column partly, one alone wholly).
double coveredShare(int i, int low, int high, double from, double to) {
  if (i == low) return low + 1 == high ? 1.0 : 1 - (from - low);
  return i + 1 == high ? 1 - (high - to) : 1.0;
}

bool WarpSource::isNodata(double v) const {
  return sourceNodata_.has &&
         (v == sourceNodata_.value || (std::isnan(sourceNodata_.value) && std::isnan(v)));
}

template <typename T>
bool WarpSource::allNodata(const std::uint8_t* row, std::size_t base) const {
  bool all = true;
  for (int c = 0; c < channels_ && all; ++c) {
    all = c == alpha_ || isNodata(sampleAt<T>(row, base + c));
  }
  return all;
}

template <typename T>
double WarpSource::coverage(const std::uint8_t* row, int ix) const {
  const std::size_t base = static_cast<std::size_t>(ix) * channels_;
  if (alpha_ >= 0) {
    const double density = sampleAt<T>(row, base + alpha_) / alphaMost_;
    if (density <= 0) return 0.0;
  }
  if (sourceNodata_.has && allNodata<T>(row, base)) return 0.0;
  return alpha_ >= 0 ? sampleAt<T>(row, base + alpha_) / alphaMost_ : 1.0;
}

// A valid value that would read as nodata is moved off it, a step.
template <typename T>
double WarpSource::settle(double v) const {
  if constexpr (std::numeric_limits<T>::is_integer) {
    v = std::clamp(std::floor(v + 0.5), static_cast<double>(std::numeric_limits<T>::lowest()),
                   static_cast<double>(std::numeric_limits<T>::max()));
    if (outNodata_.has && v == outNodata_.value) {
      v += v == static_cast<double>(std::numeric_limits<T>::lowest()) ? 1 : -1;
    }
  } else if (outNodata_.has && static_cast<T>(v) == static_cast<T>(outNodata_.value)) {
    v = std::nextafter(static_cast<T>(v), std::numeric_limits<T>::infinity());
  }
  return v;
}

template <typename T>
void WarpSource::putPixel(std::uint8_t* out, std::size_t k, const PixelValues& pixel, bool any,
                          double density) const {
  const double fill = outNodata_.has ? outNodata_.value : 0;
  const std::size_t at = k * static_cast<std::size_t>(outChannels_);
  if (greyToColour_) {
    for (int c = 0; c < 3; ++c) {
      putSample<T>(out, at + c, any && pixel.valid[0] ? pixel.values[0] : fill);
    }
  } else {
    for (int c = 0; c < channels_; ++c) {
      if (c != alpha_) putSample<T>(out, at + c, any && pixel.valid[c] ? pixel.values[c] : fill);
    }
  }
  if (alpha_ >= 0 || addAlpha_) {
    const int a = alpha_ >= 0 ? alpha_ : outChannels_ - 1;
    putSample<T>(out, at + a, any ? density * alphaMost_ : 0);
  }
}

template <typename T>
void WarpSource::nearestPixel(const std::uint8_t* row, int ix, PixelValues* pixel) const {
  const std::size_t base = static_cast<std::size_t>(ix) * channels_;
  for (int c = 0; c < channels_; ++c) {
    pixel->values[c] = sampleAt<T>(row, base + c);
    pixel->valid[c] = c != alpha_ && !isNodata(pixel->values[c]);
  }
}

template <typename T>
void WarpSource::accumulate(const Kernel& kernel, int xReach, int yReach, const KernelPlace& at,
                            const bool* bands, PixelValues* pixel, KernelCoverage* taken) const {
  const int channels = channels_;
  double sums[mapdesc::kMostBands + 1], weighed[mapdesc::kMostBands + 1];
  double weights[mapdesc::kMostBands + 1];
  for (int c = 0; c < channels; ++c) {
    if (bands[c]) sums[c] = weighed[c] = weights[c] = 0;
  }
  const bool takeCoverage = !taken->taken;
  taken->taken = true;
  double covered = 0, reached = 0;
  for (int j = kernel.symmetric ? -yReach : 1 - yReach; j <= yReach; ++j) {
    const int sy = at.y0 + j;
    if (sy < 0 || sy >= sourceHeight_) continue;
    const double ty = tapAt(kernel, j, at.dy, yScale_);
    if (!(std::fabs(ty) <= kernel.radius) && kernel.symmetric) continue;
    const double wy = kernel.weight(ty);
    if (wy == 0) continue;
    const std::uint8_t* row = heldRow(sy);
    for (int i = kernel.symmetric ? -xReach : 1 - xReach; i <= xReach; ++i) {
      const int sx = at.x0 + i;
      if (sx < 0 || sx >= sourceWidth_) continue;
      const double tx = tapAt(kernel, i, at.dx, xScale_);
      if (!(std::fabs(tx) <= kernel.radius) && kernel.symmetric) continue;
      const double w = wy * kernel.weight(tx);
      if (w == 0) continue;
      const double density = coverage<T>(row, sx);
      if (density <= 0) continue;
      const std::size_t base = static_cast<std::size_t>(sx) * channels;
      for (int c = 0; c < channels; ++c) {
        if (!bands[c]) continue;
        const double v = sampleAt<T>(row, base + c);
        if (isNodata(v)) continue;
        sums[c] += w * density * v;
        weighed[c] += w * density;
        weights[c] += w;
      }
      if (takeCoverage) {
        covered += w * density;
        reached += w;
      }
    }
  }
  if (takeCoverage) {
    taken->covered = covered;
    taken->reached = reached;
  }
  const double least = kernel.weight == bilinearWeight ? 1e-5 : 1e-6;
  for (int c = 0; c < channels; ++c) {
    if (!bands[c]) continue;
    pixel->valid[c] = std::fabs(weights[c]) >= least && std::fabs(weighed[c]) >= least;
    if (pixel->valid[c]) pixel->values[c] = settle<T>(sums[c] / weighed[c]);
  }
}

// GDAL's cubic takes a band's 4 x 4 whole or falls back to bilinear: at
// the image's edge, beside a pixel that shows nothing, and beside the
// band's nodata.
template <typename T>
void WarpSource::cubicBands(const KernelPlace& at, bool* cubic, bool* bilinear) const {
  const int channels = channels_, x0 = at.x0, y0 = at.y0;
  bool whole = x0 >= 1 && x0 + 2 < sourceWidth_ && y0 >= 1 && y0 + 2 < sourceHeight_;
  for (int j = -1; whole && j <= 2; ++j) {
    const std::uint8_t* row = heldRow(y0 + j);
    const std::size_t start = static_cast<std::size_t>(x0 - 1) * channels;
    for (int i = 0; whole && i < 4; ++i) {
      const std::size_t base = start + static_cast<std::size_t>(i) * channels;
      whole = coverage<T>(row, x0 - 1 + i) > 0;
      for (int c = 0; whole && sourceNodata_.has && c < channels; ++c) {
        if (cubic[c] && isNodata(sampleAt<T>(row, base + c))) {
          cubic[c] = false;
          bilinear[c] = true;
        }
      }
    }
  }
  if (!whole) {
    for (int c = 0; c < channels; ++c) {
      bilinear[c] = c != alpha_;
      cubic[c] = false;
    }
  }
}

template <typename T>
bool WarpSource::kernelPixel(double column, double row, PixelValues* pixel, double* density) const {
  const double cx = column - 0.5, cy = row - 0.5;
  KernelPlace at;
  at.x0 = static_cast<int>(std::floor(cx));
  at.y0 = static_cast<int>(std::floor(cy));
  at.dx = cx - at.x0;
  at.dy = cy - at.y0;
  // Each band's weights over its valid pixels the kernel reaches, made
  // whole again; the first kernel taken gives the coverage.
  KernelCoverage taken;
  bool first[mapdesc::kMostBands + 1], second[mapdesc::kMostBands + 1];
  for (int c = 0; c < channels_; ++c) {
    first[c] = c != alpha_;
    second[c] = false;
    pixel->valid[c] = false;
  }
  if (!pointCubic_) {
    accumulate<T>(kernel_, xReach_, yReach_, at, first, pixel, &taken);
  } else {
    cubicBands<T>(at, first, second);
    accumulate<T>(Kernel{2, cubicWeight}, 2, 2, at, first, pixel, &taken);
    accumulate<T>(Kernel{1, bilinearWeight}, 1, 1, at, second, pixel, &taken);
  }
  bool any = false;
  for (int c = 0; c < channels_; ++c) any = any || pixel->valid[c];
  *density = any && taken.reached != 0 ? std::clamp(taken.covered / taken.reached, 0.0, 1.0) : 0;
  return any;
}

template <typename T>
void WarpSource::warpLine(const std::vector<double>& xs, const std::vector<double>& ys,
                          std::uint8_t* out) const {
  PixelValues pixel;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    int ix = 0, iy = 0;
    if (!inside(xs[k], ys[k], &ix, &iy)) {
      putPixel<T>(out, k, pixel, false, 0);
      continue;
    }
    // A pixel whose centre falls where the source shows nothing has none,
    // whatever its neighbours (as GDAL's kernels).
    const std::uint8_t* centreRow = heldRow(iy);
    const double centre = coverage<T>(centreRow, ix);
    if (centre <= 0) {
      putPixel<T>(out, k, pixel, false, 0);
      continue;
    }
    if (kernel_.weight == nullptr) {
      nearestPixel<T>(centreRow, ix, &pixel);
      putPixel<T>(out, k, pixel, true, centre);
      continue;
    }
    double density = 0;
    const bool any = kernelPixel<T>(xs[k], ys[k], &pixel, &density);
    putPixel<T>(out, k, pixel, any, density);
  }
}

void WarpSource::pixelCorners(int line, Reprojection& r, std::vector<double>& xs,
                              std::vector<double>& ys) const {
  const std::size_t width = static_cast<std::size_t>(format_.width);
  const GeoTransform& t = targetTransform_;
  for (std::size_t k = 0; k <= width; ++k) {
    for (int edge = 0; edge < 2; ++edge) {
      const double column = static_cast<double>(k), row = line + edge;
      const std::size_t at = static_cast<std::size_t>(edge) * (width + 1) + k;
      xs[at] = t[0] + column * t[1] + row * t[2];
      ys[at] = t[3] + column * t[4] + row * t[5];
    }
  }
  r.transform(PJ_INV, xs.data(), ys.data(), xs.size());
  const GeoTransform& s = sourceInverse_;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const double x = xs[k], y = ys[k];
    xs[k] = s[0] + x * s[1] + y * s[2];
    ys[k] = s[3] + x * s[4] + y * s[5];
  }
}

AreaWindow WarpSource::areaWindow(double x1, double y1, double x2, double y2) const {
  AreaWindow w;
  w.xMin = std::min(x1, x2);
  w.xMax = std::max(x1, x2);
  w.yMin = std::min(y1, y2);
  w.yMax = std::max(y1, y2);
  w.columnMin = std::max(static_cast<int>(std::floor(w.xMin + 1e-10)), 0);
  w.columnMax = std::min(static_cast<int>(std::ceil(w.xMax - 1e-10)), sourceWidth_);
  w.rowMin = std::max(static_cast<int>(std::floor(w.yMin + 1e-10)), 0);
  w.rowMax = std::min(static_cast<int>(std::ceil(w.yMax - 1e-10)), sourceHeight_);
  if (w.columnMin == w.columnMax && w.columnMax < sourceWidth_) ++w.columnMax;
  if (w.rowMin == w.rowMax && w.rowMax < sourceHeight_) ++w.rowMax;
  return w;
}

template <typename T>
bool WarpSource::shownSample(const std::uint8_t* row, std::size_t base, int c, double* v) const {
  if (alpha_ >= 0 && !(sampleAt<T>(row, base + alpha_) > 0)) return false;
  *v = sampleAt<T>(row, base + c);
  if (isNodata(*v)) return false;
  return !(sourceNodata_.has && allNodata<T>(row, base));
}

template <typename T>
bool WarpSource::averageOf(const AreaWindow& w, int c, double* value) const {
  double total = 0, weight = 0;
  for (int sy = w.rowMin; sy < w.rowMax; ++sy) {
    const std::uint8_t* row = heldRow(sy);
    const double wy = coveredShare(sy, w.rowMin, w.rowMax, w.yMin, w.yMax);
    for (int sx = w.columnMin; sx < w.columnMax; ++sx) {
      double v = 0;
      if (!shownSample<T>(row, static_cast<std::size_t>(sx) * channels_, c, &v)) continue;
      const double share = wy * coveredShare(sx, w.columnMin, w.columnMax, w.xMin, w.xMax);
      total += share * v;
      weight += share;
    }
  }
  if (!(weight > 0)) return false;
  *value = total / weight;
  return true;
}

// The most frequent value, as single precision: of values as frequent, the
// first to be seen so often.
template <typename T>
bool WarpSource::modeOf(const AreaWindow& w, int c, ModeCounts* counts, double* value) const {
  counts->seen.clear();
  counts->times.clear();
  int most = -1;
  for (int sy = w.rowMin; sy < w.rowMax; ++sy) {
    const std::uint8_t* row = heldRow(sy);
    for (int sx = w.columnMin; sx < w.columnMax; ++sx) {
      double v = 0;
      if (!shownSample<T>(row, static_cast<std::size_t>(sx) * channels_, c, &v)) continue;
      const float f = static_cast<float>(v);
      std::size_t i = 0;
      while (i < counts->seen.size() && !(counts->seen[i] == f)) ++i;
      if (i == counts->seen.size()) {
        counts->seen.push_back(f);
        counts->times.push_back(0);
      }
      if (++counts->times[i] > (most < 0 ? 0 : counts->times[static_cast<std::size_t>(most)])) {
        most = static_cast<int>(i);
      }
    }
  }
  if (most < 0) return false;
  *value = counts->seen[static_cast<std::size_t>(most)];
  return true;
}

template <typename T>
bool WarpSource::areaLine(int line, Reprojection& r, std::uint8_t* out) const {
  const std::size_t width = static_cast<std::size_t>(format_.width);
  // The target pixels' corners along the line's top and bottom edges.
  std::vector<double> xs(2 * (width + 1)), ys(2 * (width + 1));
  pixelCorners(line, r, xs, ys);
  const int heldLast = heldFirst_ + static_cast<int>(held_.size()) - 1;
  const bool average = method_ == WarpResampling::kAverage;
  ModeCounts counts;
  for (std::size_t k = 0; k < width; ++k) {
    const double x1 = xs[k], y1 = ys[k];
    const double x2 = xs[width + 1 + k + 1], y2 = ys[width + 1 + k + 1];
    bool any = false;
    PixelValues pixel;
    std::fill(std::begin(pixel.valid), std::end(pixel.valid), false);
    if (std::isfinite(x1) && std::isfinite(y1) && std::isfinite(x2) && std::isfinite(y2)) {
      const AreaWindow w = areaWindow(x1, y1, x2, y2);
      if (w.rowMin < w.rowMax && (w.rowMin < heldFirst_ || w.rowMax - 1 > heldLast)) return false;
      for (int c = 0; c < channels_; ++c) {
        if (c == alpha_) continue;
        double& value = pixel.values[c];
        pixel.valid[c] = average ? averageOf<T>(w, c, &value) : modeOf<T>(w, c, &counts, &value);
        if (pixel.valid[c]) value = settle<T>(value);
        any = any || pixel.valid[c];
      }
    }
    // Wherever a value is made, it shows wholly (as gdalwarp's).
    putPixel<T>(out, k, pixel, any, 1.0);
  }
  return true;
}

// `f` called with a value of the sample type `type` names.
template <typename F>
auto bySampleType(SampleType type, F&& f) {
  switch (type) {
    case SampleType::kInt8:
      return f(std::int8_t{});
    case SampleType::kUint16:
      return f(std::uint16_t{});
    case SampleType::kInt16:
      return f(std::int16_t{});
    case SampleType::kUint32:
      return f(std::uint32_t{});
    case SampleType::kInt32:
      return f(std::int32_t{});
    case SampleType::kFloat32:
      return f(float{});
    case SampleType::kFloat64:
      return f(double{});
    default:
      return f(std::uint8_t{});
  }
}

void WarpSource::warpLines(int first, int last, int worker) {
  std::vector<double>& xs = xs_[static_cast<std::size_t>(worker)];
  std::vector<double>& ys = ys_[static_cast<std::size_t>(worker)];
  Reprojection& r = *reprojections_[static_cast<std::size_t>(worker)];
  const std::size_t lineBytes = format_.lineBytes();
  const int heldLast = heldFirst_ + static_cast<int>(held_.size()) - 1;
  const bool area = method_ == WarpResampling::kAverage || method_ == WarpResampling::kMode;
  for (int line = first; line < last; ++line) {
    const std::size_t count = static_cast<std::size_t>(format_.width);
    if (!interpolatedPixels(line, r, xs, ys)) sourcePixels(line, r, xs, ys);
    int low = 0, high = 0;
    linesNeeded(xs, ys, count, 0, &low, &high);
    if (low <= high && (low < heldFirst_ || high > heldLast)) {
      // Never so for a smooth warp; said rather than guessed at.
      lostLine_ = true;
      return;
    }
    std::uint8_t* out = batch_.data() + static_cast<std::size_t>(line - batchFirst_) * lineBytes;
    if (area) {
      const bool kept = bySampleType(
          type_, [&](auto sample) { return areaLine<decltype(sample)>(line, r, out); });
      if (!kept) {
        lostLine_ = true;
        return;
      }
      continue;
    }
    bySampleType(type_, [&](auto sample) { warpLine<decltype(sample)>(xs, ys, out); });
  }
}

bool WarpSource::runWorkers(const std::function<void(int)>& work,
                            const std::function<void()>& meanwhile) {
  const int workers = static_cast<int>(reprojections_.size());
  // With work of its own for this thread, every share goes to a thread.
  const int own = meanwhile ? 0 : 1;
  std::vector<std::thread> threads(static_cast<std::size_t>(workers));
  int started = 0;
  for (; started < workers - own; ++started) {
    const int worker = started + own;
    if (env_.startThread([&work, worker] { work(worker); },
                         &threads[static_cast<std::size_t>(started)]) != 0) {
      break;
    }
  }
  if (meanwhile) meanwhile();
  // Workers that could not start leave their share to this thread.
  for (int k = 0; k < own; ++k) work(k);
  for (int k = started + own; k < workers; ++k) work(k);
  for (int k = 0; k < started; ++k) threads[static_cast<std::size_t>(k)].join();
  return true;
}

void WarpSource::takeBands(const ImageFormat& in, const WarpSettings& settings) {
  type_ = in.sampleType;
  channels_ = in.bands;
  if (in.alphaBand > 0) {
    alpha_ = in.alphaBand - 1;
    alphaMost_ = type_ == SampleType::kUint16 ? 65535 : 255;
  }
  outChannels_ = channels_;
  outNodata_ = settings.nodata;
  if (!outNodata_.has && alpha_ < 0) {
    outNodata_.has = true;
    outNodata_.value =
        mapdesc::isFloat(type_)
            ? std::numeric_limits<double>::quiet_NaN()
            : (mapdesc::isSigned(type_) ? -std::ldexp(1.0, mapdesc::sampleBits(type_) - 1) : 0.0);
  }
}

bool WarpSource::takePicture(const ImageFormat& in, const WarpSettings& settings,
                             std::string* error) {
  if (!in.palette.empty() || in.bitsPerPixel % 8 != 0) {
    *error = "a warp takes grey, colour or bands of 8 bits or more a sample; this image is " +
             in.description;
    return false;
  }
  const int bits = in.bitsPerPixel;
  const int sampleBits = bits == 8 || bits == 24 || bits == 32 ? 8 : 16;
  type_ = sampleBits == 8 ? SampleType::kUint8 : SampleType::kUint16;
  channels_ = bits / sampleBits;
  alphaMost_ = sampleBits == 8 ? 255 : 65535;
  if (channels_ == 4) alpha_ = 3;
  outNodata_ = settings.nodata;
  outChannels_ = channels_;
  if (outNodata_.has || alpha_ >= 0) return true;
  // Where the source is not, alpha says so.
  addAlpha_ = true;
  greyToColour_ = channels_ == 1;
  outChannels_ = 4;
  format_.bitsPerPixel = 4 * sampleBits;
  if (greyToColour_) {
    format_.bandDescriptions.clear();
    format_.bandColours.clear();
    format_.bandMetadata.clear();
    format_.bandScales.clear();
    format_.bandOffsets.clear();
    format_.bandUnits.clear();
  } else if (!format_.bandColours.empty()) {
    format_.bandColours.push_back(mapdesc::BandColour::kAlpha);
  }
  return true;
}

bool WarpSource::openWorkers(const GridPlace& from, const WarpGrid& grid, int workers,
                             std::string* error) {
  for (int k = 0; k < workers; ++k) {
    auto r = std::make_unique<Reprojection>();
    if (!r->open(from.crs, grid.place.crs, error)) return false;
    r->centreOn(sourceWidth_, sourceHeight_, from.transform);
    reprojections_.push_back(std::move(r));
    xs_.emplace_back(static_cast<std::size_t>(grid.width));
    ys_.emplace_back(static_cast<std::size_t>(grid.width));
  }
  return true;
}

// Where the warp reduces, kernels widen by as much (as GDAL's do, by the
// ratio of the target's size to that of the source it covers).
void WarpSource::widenKernel(const WarpGrid& grid) {
  double minColumn = HUGE_VAL, maxColumn = -HUGE_VAL, minRow = HUGE_VAL, maxRow = -HUGE_VAL;
  std::vector<double>& xs = xs_[0];
  std::vector<double>& ys = ys_[0];
  const int steps = 20;
  for (int s = 0; s <= steps; ++s) {
    const int line = std::min(grid.height - 1, s * grid.height / steps);
    sourcePixels(line, *reprojections_[0], xs, ys);
    for (std::size_t k = 0; k < xs.size(); ++k) {
      if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) continue;
      minColumn = std::min(minColumn, xs[k]);
      maxColumn = std::max(maxColumn, xs[k]);
      minRow = std::min(minRow, ys[k]);
      maxRow = std::max(maxRow, ys[k]);
    }
  }
  if (kernel_.weight != nullptr && minColumn <= maxColumn) {
    const double columns =
        std::min<double>(sourceWidth_, std::ceil(maxColumn)) - std::max(0.0, std::floor(minColumn));
    const double rows =
        std::min<double>(sourceHeight_, std::ceil(maxRow)) - std::max(0.0, std::floor(minRow));
    if (columns > 0) xScale_ = std::min(1.0, grid.width / columns);
    if (rows > 0) yScale_ = std::min(1.0, grid.height / rows);
  }
  pointCubic_ = method_ == WarpResampling::kCubic && xScale_ == 1 && yScale_ == 1;
  if (kernel_.weight != nullptr) {
    xReach_ = static_cast<int>(std::ceil(kernel_.radius / xScale_));
    yReach_ = static_cast<int>(std::ceil(kernel_.radius / yScale_));
  }
}

// The source lines each target line takes, found once, so that a line is
// let go as soon as no later target line needs it.
void WarpSource::findLinesNeeded(const WarpGrid& grid, int workers) {
  needLow_.assign(static_cast<std::size_t>(grid.height), INT_MAX);
  needHigh_.assign(static_cast<std::size_t>(grid.height), -1);
  // Every kSampleStride-th pixel of each line is taken back; between two,
  // a pixel falls no further from them than they lie apart (the warp is
  // smooth), which the margin takes in. Each line checks the lines it
  // takes against those held all the same.
  runWorkers([this, &grid, workers](int worker) {
    std::vector<double>& xs = xs_[static_cast<std::size_t>(worker)];
    std::vector<double>& ys = ys_[static_cast<std::size_t>(worker)];
    for (int line = worker; line < grid.height; line += workers) {
      const std::size_t count = sourcePixels(
          line, *reprojections_[static_cast<std::size_t>(worker)], xs, ys, kSampleStride);
      double margin = 1;
      for (std::size_t k = 1; k < count; ++k) {
        if (std::isfinite(xs[k]) && std::isfinite(xs[k - 1])) {
          margin = std::max(
              {margin, std::fabs(xs[k] - xs[k - 1]) + 1, std::fabs(ys[k] - ys[k - 1]) + 1});
        }
      }
      linesNeeded(xs, ys, count, margin, &needLow_[static_cast<std::size_t>(line)],
                  &needHigh_[static_cast<std::size_t>(line)]);
    }
  });
  keepFrom_.assign(static_cast<std::size_t>(grid.height) + 1, INT_MAX);
  for (int line = grid.height - 1; line >= 0; --line) {
    keepFrom_[static_cast<std::size_t>(line)] = std::min(
        keepFrom_[static_cast<std::size_t>(line) + 1], needLow_[static_cast<std::size_t>(line)]);
  }
}

bool WarpSource::open(const GridPlace& from, const WarpGrid& grid, const WarpSettings& settings,
                      mapdesc::Nodata* nodata, std::string* error) {
  const ImageFormat& in = source_->format();
  sourceWidth_ = in.width;
  sourceHeight_ = in.height;
  sourceLineBytes_ = in.lineBytes();
  format_ = in;
  if (in.sampleType != SampleType::kUnset) {
    takeBands(in, settings);
  } else if (!takePicture(in, settings, error)) {
    return false;
  }
  sourceNodata_ = settings.nodata;
  *nodata = outNodata_;
  method_ = settings.method;
  kernel_ = kernelOf(method_);
  format_.width = grid.width;
  format_.height = grid.height;
  format_.place = ImagePlace();
  format_.description += ", warped";
  targetTransform_ = grid.place.transform;
  if (!invert(from.transform, &sourceInverse_)) {
    *error = "the image's placement cannot be inverted";
    return false;
  }
  int workers = settings.threads > 0 ? settings.threads
                                     : static_cast<int>(std::thread::hardware_concurrency());
  workers = std::clamp(workers, 1, 64);
  if (!openWorkers(from, grid, workers, error)) return false;
  widenKernel(grid);
  findLinesNeeded(grid, workers);
  return true;
}

int WarpSource::lastLineNeeded(int first, int last) const {
  int high = -1;
  for (int line = first; line < last; ++line) {
    high = std::max(high, needHigh_[static_cast<std::size_t>(line)]);
  }
  return high;
}

bool WarpSource::holdLines(int first, int high) {
  // The lines read while the last batch was warped follow those held.
  for (std::vector<std::uint8_t>& row : ahead_) held_.push_back(std::move(row));
  ahead_.clear();
  // Let go of the lines no target line from here takes, then read on to
  // the last this batch takes.
  const int keep = keepFrom_[static_cast<std::size_t>(first)];
  while (!held_.empty() && heldFirst_ < keep) {
    held_.pop_front();
    ++heldFirst_;
  }
  const int read = heldFirst_ + static_cast<int>(held_.size());
  if (held_.empty()) heldFirst_ = read;
  for (int row = read; row <= high; ++row) {
    std::vector<std::uint8_t> bytes(sourceLineBytes_);
    if (!source_->readLine(bytes.data())) {
      error_ = source_->error();
      return false;
    }
    if (row < keep) {
      ++heldFirst_;
      continue;
    }
    held_.push_back(std::move(bytes));
  }
  return true;
}

void WarpSource::readAhead(int from, int high) {
  for (int row = from; row <= high; ++row) {
    std::vector<std::uint8_t> bytes(sourceLineBytes_);
    if (!source_->readLine(bytes.data())) {
      error_ = source_->error();
      readFailed_ = true;
      return;
    }
    ahead_.push_back(std::move(bytes));
  }
}

bool WarpSource::nextBatch() {
  const int workers = static_cast<int>(reprojections_.size());
  const int first = batchEnd_;
  const int last = std::min(format_.height, first + workers * kLinesPerThread);
  const int high = lastLineNeeded(first, last);
  if (readFailed_) return false;
  if (!holdLines(first, high)) return false;
  batch_.resize(static_cast<std::size_t>(last - first) * format_.lineBytes());
  batchFirst_ = first;
  batchEnd_ = last;
  // While this batch is warped, this thread reads the lines the next takes.
  const int nextHigh =
      lastLineNeeded(last, std::min(format_.height, last + workers * kLinesPerThread));
  const int readFrom = heldFirst_ + static_cast<int>(held_.size());
  runWorkers(
      [this, first, last, workers](int worker) {
        const int share = (last - first + workers - 1) / workers;
        const int from = first + worker * share;
        warpLines(std::min(from, last), std::min(from + share, last), worker);
      },
      [this, readFrom, nextHigh] { readAhead(readFrom, nextHigh); });
  if (lostLine_) {
    error_ = "the warp needed a line of the image it had let go";
    return false;
  }
  return true;
}

bool WarpSource::readLine(std::uint8_t* line) {
  if (failed_) return false;
  if (nextLine_ >= batchEnd_ && !nextBatch()) {
    failed_ = true;
    return false;
  }
  const std::size_t lineBytes = format_.lineBytes();
  std::memcpy(line, batch_.data() + static_cast<std::size_t>(nextLine_ - batchFirst_) * lineBytes,
              lineBytes);
  ++nextLine_;
  return true;
}

}  // namespace

std::unique_ptr<ImageSource> warpOf(std::unique_ptr<ImageSource> source, const GridPlace& from,
                                    const WarpGrid& grid, const WarpSettings& settings,
                                    mapdesc::Nodata* nodata, std::string* error, env::Env& env) {
  auto warp = std::make_unique<WarpSource>(std::move(source), env);
  if (!warp->open(from, grid, settings, nodata, error)) return nullptr;
  return warp;
}

}  // namespace korvane::imagein
