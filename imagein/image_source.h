// Images read line by line for the converter: PNG (libpng), JPEG
// (libjpeg-turbo), TIFF (libtiff), WebP (libwebp) and binary PNM (P4, P5,
// P6), told apart by their first bytes. Lines come out as the reference
// library takes them (doc/reference-library.md): 1, 4 or 8 bits of palette
// indices or grey, 16-bit grey, B, G, R (, A) at 8 or 16 bits a sample
// (16-bit samples little-endian), top line first. 16-bit samples stay 16
// bits; transparency becomes an alpha channel.
#ifndef KORVANE_IMAGEIN_IMAGE_SOURCE_H_
#define KORVANE_IMAGEIN_IMAGE_SOURCE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/env.h"
#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"

namespace korvane::imagein {

// Georeferencing an image carries itself (a GeoTIFF's).
struct ImagePlace {
  mapdesc::GeoKeys keys;  // a GeoTIFF's, pixels made areas; empty: none
  std::string crs;        // "EPSG:n" when the keys are one EPSG code and no more
  bool placed = false;
  mapdesc::GeoTransform transform{};
  // Ground control points, where tie points without a pixel size or matrix
  // place the image (as GDAL reads them): six numbers a point, its column
  // and row (pixels made areas), 0, and its x, y and z; empty: none.
  std::vector<double> controlPoints;
  std::vector<double> rpc;  // GDAL's RPC coefficients tag as it is; empty: none
  std::string nodata;       // empty: none
  // The image's own nodata where its samples were converted and `nodata`
  // is another value, that value converted; empty: not converted.
  std::string nodataBeforeConversion;
  // The keys say a pixel's value is that of its centre (GDAL's
  // AREA_OR_POINT=Point); the placement and points above are areas' still.
  bool pointPixels = false;
  // Where GDAL's sidecar (NAME.aux.xml) places an image that does not place
  // itself: `placed` and `transform` are the sidecar's, and the system its
  // text (WKT); empty: none.
  bool placedBySidecar = false;
  std::string sidecarCrs;
  // The control points and RPC coefficients above are the sidecar's.
  bool controlPointsBySidecar = false;
  bool rpcBySidecar = false;
  bool nodataBySidecar = false;  // `nodata` is the sidecar's
};

struct ImageFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 0;  // 1, 4, 8, 16, 24, 32, 48 or 64; a data raster's any
  // A data raster: `bands` plain bands of `sampleType`, sent as they are
  // (the map options SAMPLES and BANDS say so); kUnset: grey, colour or a
  // palette by the bits per pixel.
  mapdesc::SampleType sampleType = mapdesc::SampleType::kUnset;
  std::int32_t bands = 0;
  // The bands' descriptions the file gives (GDAL's), in band order; empty
  // texts where it gives none.
  std::vector<std::string> bandDescriptions;
  // The file's metadata items of GDAL's default domain that a map can
  // carry: its own (KEY, VALUE), in order, and its bands'.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<mapdesc::BandItem> bandMetadata;
  // Each band's scale, offset and unit type as GDAL reads them, in band
  // order; none (or empty text) where the file gives none.
  std::vector<std::optional<double>> bandScales;
  std::vector<std::optional<double>> bandOffsets;
  std::vector<std::string> bandUnits;
  // A data raster's bands' colours as GDAL reads them, in band order;
  // empty: not known.
  std::vector<mapdesc::BandColour> bandColours;
  std::int32_t alphaBand = 0;  // a data raster's band that is alpha, from 1; 0: none
  // The alpha is the file's own mask (GDAL's per-dataset mask): 0 hidden,
  // the most there is shown.
  bool maskAlpha = false;
  std::vector<std::int32_t> palette;  // 0x00RRGGBB entries; empty: grey or colour
  // The header's channel order word: lines are always sent as the library
  // takes them (B, G, R), so the converter has nothing to swap.
  std::string channelOrder = "BGR";
  // What the file holds, e.g. "PNG, palette with transparency, 8 bits per
  // sample"; summary() may add how it is sent.
  std::string description;
  ImagePlace place;

  std::size_t lineBytes() const { return (static_cast<std::size_t>(width) * bitsPerPixel + 7) / 8; }
  // The description, and with `wire` what is sent, e.g. "..., sent as
  // 32-bit B, G, R, A".
  std::string summary(bool wire) const;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  const ImageFormat& format() const { return format_; }
  // Reads the next line, format().lineBytes() bytes; false with error() set
  // when it cannot.
  virtual bool readLine(std::uint8_t* line) = 0;
  const std::string& error() const { return error_; }

 protected:
  ImageFormat format_;
  std::string error_;
};

// How far an image is opened: ready for its lines, or its headers alone,
// which gives its format without decoding (an interlaced PNG is not
// gathered, a progressive JPEG not decoded) and no line to read.
enum class Opening { kForLines, kHeaders };

class ReadCancel;

// Opens an image; "-" is standard input. Null with `error` set when the
// file cannot be opened or is not an image this reads. Every file call
// through `env`, which outlives the image, as `cancel` does, where given
// (what ends a read that waits for more of a pipe).
std::unique_ptr<ImageSource> openImage(const std::string& path, std::string* error,
                                       env::Env& env = env::Env::posix(),
                                       Opening opening = Opening::kForLines,
                                       const ReadCancel* cancel = nullptr);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_IMAGE_SOURCE_H_
