#include "quarnel/map_layout.h"

#include <geotiff.h>
#include <geovalues.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "mapdesc/gdal_metadata.h"
#include "mapdesc/georeference.h"
#include "quarnel/describe.h"
#include "quarnel/tile_tags.h"

namespace korvane::quarnel {
namespace {

// TIFF's date and time, "YYYY:MM:DD HH:MM:SS", in UTC: the same instant
// gives the same bytes wherever the map is made.
std::string tiffDate(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "1970:01:01 00:00:00";
  if (gmtime_r(&time, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
  return text;
}

// GDAL's item saying whether a pixel's value is that of its area or of its
// centre, which GeoTIFF keys say where the map has them.
constexpr char kAreaOrPoint[] = "AREA_OR_POINT";

bool hasKeys(const MapPlan& plan) { return !plan.geoKeys.empty() || plan.crs.defined(); }

// Whether the map's keys say its pixels are points, as GDAL writes
// AREA_OR_POINT=Point (any other value is an area).
bool pointPixels(const MapPlan& plan) {
  if (!hasKeys(plan)) return false;
  for (const auto& [key, value] : plan.metadata) {
    if (mapdesc::sameItemKey(key, kAreaOrPoint)) return mapdesc::sameItemKey(value, "Point");
  }
  return false;
}

// Whether the map's item `key` is one of GDAL's metadata tag, not said by
// the keys (AREA_OR_POINT, where there are keys) or a TIFF tag of its own.
bool inMetadataTag(const MapPlan& plan, const std::string& key) {
  return !(hasKeys(plan) && mapdesc::sameItemKey(key, kAreaOrPoint)) &&
         mapdesc::tiffTextTagOf(key) == nullptr && mapdesc::tiffResolutionTagOf(key) == 0;
}

// The plan's items, band descriptions, scales and offsets, and the colours
// and statistics as GDAL's metadata items. Colours are GDAL's names, empty
// for the bands whose tags say theirs.
std::string metadataXml(const MapPlan& plan, const std::vector<std::string>& colours,
                        const std::vector<BandFigures>& figures) {
  std::vector<mapdesc::GdalItem> out;
  for (const auto& [key, value] : plan.metadata) {
    if (!inMetadataTag(plan, key)) continue;
    out.push_back({key, value, -1, "", ""});
  }
  const std::vector<std::string>& descriptions = plan.bandDescriptions;
  for (std::size_t band = 0; band < descriptions.size(); ++band) {
    out.push_back({"DESCRIPTION", descriptions[band], static_cast<int>(band), "description", ""});
  }
  for (std::size_t band = 0; band < colours.size(); ++band) {
    if (colours[band].empty()) continue;
    out.push_back({"COLORINTERP", colours[band], static_cast<int>(band), "colorinterp", ""});
  }
  for (const mapdesc::BandItem& item : plan.bandMetadata) {
    // Statistics computed anew replace those given.
    if (plan.statistics && item.name.rfind("STATISTICS_", 0) == 0) continue;
    out.push_back({item.name, item.value, item.band, "", ""});
  }
  for (int band = 0; band < plan.format.samplesPerPixel; ++band) {
    // The value every band is given is over each band's own.
    const auto k = static_cast<std::size_t>(band);
    const auto ofBand = [k](const std::optional<double>& all,
                            const std::vector<std::optional<double>>& own) {
      if (all) return mapdesc::numberText(*all);
      return k < own.size() && own[k] ? mapdesc::numberText(*own[k]) : std::string();
    };
    const std::string offset = ofBand(plan.offset, plan.bandOffsets);
    const std::string scale = ofBand(plan.scale, plan.bandScales);
    if (!offset.empty()) out.push_back({"OFFSET", offset, band, "offset", ""});
    if (!scale.empty()) out.push_back({"SCALE", scale, band, "scale", ""});
    if (k < plan.bandUnits.size() && !plan.bandUnits[k].empty()) {
      out.push_back({"UNITTYPE", plan.bandUnits[k], band, "unittype", ""});
    }
  }
  for (std::size_t band = 0; band < figures.size(); ++band) {
    const BandFigures& f = figures[band];
    if (f.valid == 0) continue;
    const std::pair<const char*, double> kItems[] = {{"STATISTICS_MAXIMUM", f.maximum},
                                                     {"STATISTICS_MEAN", f.mean},
                                                     {"STATISTICS_MINIMUM", f.minimum},
                                                     {"STATISTICS_STDDEV", f.deviation}};
    for (const auto& [name, value] : kItems) {
      out.push_back({name, mapdesc::numberText(value), static_cast<int>(band), "", ""});
    }
  }
  return mapdesc::gdalMetadataXml(out);
}

// The key directory `directory` with its raster type `raster`, an entry
// added in the keys' order where it has none.
std::vector<std::uint16_t> withRasterType(std::vector<std::uint16_t> directory,
                                          std::uint16_t raster) {
  std::size_t k = 4;
  while (k + 3 < directory.size() && directory[k] < mapdesc::kRasterTypeKey) k += 4;
  if (k + 3 < directory.size() && directory[k] == mapdesc::kRasterTypeKey &&
      directory[k + 1] == 0) {
    directory[k + 3] = raster;
    return directory;
  }
  if (k + 3 < directory.size() && directory[k] == mapdesc::kRasterTypeKey) return directory;
  if (raster == RasterPixelIsArea) return directory;  // the default
  const std::uint16_t entry[4] = {mapdesc::kRasterTypeKey, 0, 1, raster};
  directory.insert(directory.begin() + static_cast<std::ptrdiff_t>(k), entry, entry + 4);
  ++directory[3];
  return directory;
}

// The tags every directory of the map has: what it is, its tiles, and the
// pixels' shape. Baseline TIFF asks for a resolution; a map's pixels have
// no size on paper, only their shape: square.
bool describeDirectory(TIFF* t, const TileFormat& format, const LevelSize& size,
                       std::uint32_t subfileType, const std::vector<std::uint16_t>& extraSamples) {
  return TIFFSetField(t, TIFFTAG_SUBFILETYPE, subfileType) &&
         setTileTags(t, format, static_cast<std::uint32_t>(size.width),
                     static_cast<std::uint32_t>(size.height), extraSamples) &&
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0f) && TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0f) &&
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
}

}  // namespace

// libtiff's file: the map's descriptor through the environment, at the
// place libtiff last sought; a write that fails keeps the system's reason.
struct MapFileIo {
  static MapLayout* of(thandle_t handle) { return static_cast<MapLayout*>(handle); }
  static tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
    MapLayout* layout = of(handle);
    std::size_t got = 0;
    if (layout->env_.readAt(layout->mapFile_, data, static_cast<std::size_t>(size), layout->place_,
                            &got) != 0) {
      return -1;
    }
    layout->place_ += got;
    return static_cast<tmsize_t>(got);
  }
  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
    MapLayout* layout = of(handle);
    const int error = layout->env_.writeAt(layout->mapFile_, data, static_cast<std::size_t>(size),
                                           layout->place_);
    if (error != 0) {
      layout->tiffErrors_.systemError = error;
      return -1;
    }
    layout->place_ += static_cast<std::uint64_t>(size);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    MapLayout* layout = of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = layout->place_;
    if (whence == SEEK_END && layout->env_.fileSize(layout->mapFile_, &base) != 0) {
      return static_cast<toff_t>(-1);
    }
    layout->place_ = base + offset;
    return layout->place_;
  }
  static int close(thandle_t) { return 0; }  // the descriptor stays the writer's, for publishing
  static toff_t size(thandle_t handle) {
    std::uint64_t bytes = 0;
    return of(handle)->env_.fileSize(of(handle)->mapFile_, &bytes) == 0 ? bytes : 0;
  }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

MapLayout::MapLayout(korvane::env::Env& env, const MapPlan& plan, TileStore& tiles, int mapFile,
                     std::vector<BandFigures> figures, std::atomic<std::int32_t>* progress)
    : env_(env),
      plan_(plan),
      tiles_(tiles),
      mapFile_(mapFile),
      figures_(std::move(figures)),
      progress_(progress) {}

bool MapLayout::fail(const std::string& text) {
  if (error_.empty()) error_ = text;
  return false;
}

bool MapLayout::write() {
  totalBytes_ = tiles_.bytes();
  // Each level's image, and its mask after it where there is one.
  const std::size_t planes = plan_.mask ? 2 : 1;
  tiffErrors_.clear();
  place_ = 0;
  TIFFOpenOptions* options = mapdesc::keepingMessages(&tiffErrors_);
  TIFF* tiff =
      TIFFClientOpenExt(plan_.request.path.c_str(), plan_.bigTiff(totalBytes_) ? "w8" : "w", this,
                        MapFileIo::read, MapFileIo::write, MapFileIo::seek, MapFileIo::close,
                        MapFileIo::size, MapFileIo::map, MapFileIo::unmap, options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) {
    return fail("cannot start the TIFF for '" + plan_.request.path + "': " + tiffErrors_.error +
                ".");
  }
  const bool ok = writeDirectories(tiff, planes);
  TIFFClose(tiff);
  if (ok) return true;
  // A step that failed in libtiff itself has no text yet.
  const std::string reason =
      tiffErrors_.systemError != 0
          ? std::string(std::strerror(tiffErrors_.systemError)) + " (" + tiffErrors_.error + ")"
          : tiffErrors_.error;
  return fail("cannot write the map '" + plan_.request.path + "': " + reason + ".");
}

bool MapLayout::writeDirectories(TIFF* tiff, std::size_t planes) {
  const std::size_t levels = plan_.levels.size();
  const auto describePlane = [&](std::size_t level, std::size_t plane) {
    return plane == 0 ? describeLevel(tiff, level) : describeMask(tiff, level);
  };
  bool ok = true;
  if (plan_.fileLayout != Layout::kCloudOptimised) {
    // Each level's tiles, then its directory, the main image first.
    for (std::size_t level = 0; ok && level < levels; ++level) {
      for (std::size_t plane = 0; ok && plane < planes; ++plane) {
        ok = describePlane(level, plane) && copyLevelTiles(tiff, level, plane == 1) &&
             TIFFWriteDirectory(tiff);
      }
    }
    return ok;
  }
  // Every directory first, its tile tables left for later; then the tiles,
  // the smallest overview's first and the main image's last, each level
  // followed by its tables.
  for (std::size_t level = 0; ok && level < levels; ++level) {
    for (std::size_t plane = 0; ok && plane < planes; ++plane) {
      ok = describePlane(level, plane) && TIFFDeferStrileArrayWriting(tiff) &&
           TIFFWriteCheck(tiff, 1, "layOut") && TIFFWriteDirectory(tiff);
    }
  }
  for (std::size_t level = levels; ok && level-- > 0;) {
    for (std::size_t plane = 0; ok && plane < planes; ++plane) {
      ok = TIFFSetDirectory(tiff, static_cast<tdir_t>(level * planes + plane)) &&
           copyLevelTiles(tiff, level, plane == 1) && TIFFForceStrileArrayWriting(tiff);
    }
  }
  return ok;
}

// Sets the tags of the directory for `level` (the main image at 0).
bool MapLayout::describeLevel(TIFF* t, std::size_t level) {
  const std::string& nodata = plan_.nodata.text;
  bool ok = describeDirectory(t, plan_.formatOf(level), plan_.levels[level],
                              level == 0 ? 0 : FILETYPE_REDUCEDIMAGE, extraSamples()) &&
            describeCoding(t, level);
  // Readers take an overview's nodata from its own directory, and draw from
  // overviews when zoomed out: without it there, nodata shows as data.
  if (level > 0 && !nodata.empty()) {
    ok = ok && mapdesc::learnMapTags(t) && TIFFSetField(t, mapdesc::kNodataTag, nodata.c_str());
  }
  if (level == 0 && !describeMainImage(t)) ok = false;
  if (!ok) {
    return fail("cannot describe level " + std::to_string(level) + " of '" + plan_.request.path +
                "': " + tiffErrors_.error + ".");
  }
  return true;
}

// The palette, and what JPEG's tiles need said beside them.
bool MapLayout::describeCoding(TIFF* t, std::size_t level) {
  const TileFormat& format = plan_.formatOf(level);
  bool ok = true;
  if (plan_.layout.palette) {
    const std::size_t entries = std::size_t{1} << format.bitsPerSample;
    std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
    for (std::size_t k = 0; k < plan_.request.palette.size(); ++k) {
      const std::int32_t rgb = plan_.request.palette[k];
      red[k] = static_cast<std::uint16_t>(((rgb >> 16) & 0xff) * 257);
      green[k] = static_cast<std::uint16_t>(((rgb >> 8) & 0xff) * 257);
      blue[k] = static_cast<std::uint16_t>((rgb & 0xff) * 257);
    }
    ok = TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  if (format.photometric == PHOTOMETRIC_YCBCR) {
    // What libtiff's JPEG codec writes for YCbCr of 8 bits.
    float blackWhite[6] = {0, 255, 128, 255, 128, 255};
    ok = ok && TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2) &&
         TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, blackWhite);
  }
  if (format.compression == COMPRESSION_JPEG) {
    ok = ok && TIFFSetField(t, TIFFTAG_JPEGTABLES,
                            static_cast<std::uint32_t>(plan_.jpegTablesOf(level).size()),
                            plan_.jpegTablesOf(level).data());
  }
  return ok;
}

// What each sample beyond the colours is: a data raster's plain bands
// (grey or R, G, B, the others of no meaning but alpha), or a picture's
// alpha.
std::vector<std::uint16_t> MapLayout::extraSamples() const {
  const TileFormat& format = plan_.format;
  const int colourSamples = format.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  std::vector<std::uint16_t> extra;
  if (plan_.layout.data() && format.samplesPerPixel > colourSamples) {
    extra.assign(static_cast<std::size_t>(format.samplesPerPixel - colourSamples),
                 EXTRASAMPLE_UNSPECIFIED);
    if (plan_.alphaBand > colourSamples && plan_.alphaBand <= format.samplesPerPixel) {
      extra[static_cast<std::size_t>(plan_.alphaBand - colourSamples - 1)] = EXTRASAMPLE_UNASSALPHA;
    }
  } else if (format.samplesPerPixel == 4) {
    extra.assign(1, EXTRASAMPLE_UNASSALPHA);
  }
  return extra;
}

// The main image's place, the words that go with the map and the items
// of GDAL's metadata.
bool MapLayout::describeMainImage(TIFF* t) {
  const MapRequest& request = plan_.request;
  bool ok = describePlace(t);
  // The map's title, attribution, maker and time, and the TIFF tags the
  // items name (GDAL's TIFFTAG_*) over them.
  std::map<ttag_t, std::string> texts = {
      {TIFFTAG_IMAGEDESCRIPTION, request.title},
      {TIFFTAG_COPYRIGHT, request.attribution},
      {TIFFTAG_SOFTWARE, "Korvane reference raster library " KORVANE_VERSION},
      {TIFFTAG_DATETIME, tiffDate(plan_.creationTime)}};
  for (const auto& [key, value] : plan_.metadata) {
    if (const mapdesc::TiffTextTag* tag = mapdesc::tiffTextTagOf(key)) texts[tag->tag] = value;
  }
  for (const auto& [tag, text] : texts) {
    if (!text.empty()) ok = ok && TIFFSetField(t, tag, text.c_str());
  }
  // The resolution the items give over the map's (square pixels of no size
  // on paper); the reader took only those that are one.
  for (const auto& [key, value] : plan_.metadata) {
    const ttag_t tag = mapdesc::tiffResolutionTagOf(key);
    double number = 0;
    if (tag == 0 || !mapdesc::tiffResolutionValue(tag, value, &number)) continue;
    ok = ok &&
         (tag == TIFFTAG_RESOLUTIONUNIT ? TIFFSetField(t, tag, static_cast<std::uint16_t>(number))
                                        : TIFFSetField(t, tag, static_cast<float>(number)));
  }
  std::vector<BandFigures> figures = figures_;
  // Alpha kept as a mask is no band of the map.
  if (figures.size() > static_cast<std::size_t>(plan_.format.samplesPerPixel))
    figures.resize(static_cast<std::size_t>(plan_.format.samplesPerPixel));
  const std::vector<std::string> colours = statedColours();
  const bool items =
      std::any_of(plan_.metadata.begin(), plan_.metadata.end(),
                  [this](const auto& item) { return inMetadataTag(plan_, item.first); });
  if (items || !plan_.bandMetadata.empty() || !plan_.bandDescriptions.empty() || !colours.empty() ||
      !figures.empty() || plan_.scale || plan_.offset || !plan_.bandScales.empty() ||
      !plan_.bandOffsets.empty() || !plan_.bandUnits.empty()) {
    ok = ok && TIFFSetField(t, mapdesc::kMetadataTag, metadataXml(plan_, colours, figures).c_str());
  }
  return ok;
}

// The bands' colours GDAL does not take from the tags: the photometric's
// (a palette, 1-bit grey, which GDAL shows through a palette of black and
// white, grey, or red, green and blue, as GDAL reads JPEG's YCbCr), then
// alpha for the alpha band and no stated meaning for the others. Empty
// where every band's is the tags'.
std::vector<std::string> MapLayout::statedColours() const {
  using mapdesc::BandColour;
  static const BandColour kRgb[] = {BandColour::kRed, BandColour::kGreen, BandColour::kBlue};
  const TileFormat& format = plan_.format;
  const PixelLayout& layout = plan_.layout;
  const bool rgb = format.photometric == PHOTOMETRIC_RGB || format.photometric == PHOTOMETRIC_YCBCR;
  const bool palette = layout.palette || (!layout.data() && format.bitsPerSample == 1);
  const int alpha = layout.data() ? plan_.alphaBand : format.samplesPerPixel == 4 ? 4 : 0;
  std::vector<std::string> out;
  for (std::size_t band = 0; band < plan_.bandColours.size(); ++band) {
    const BandColour tagged = rgb && band < 3                       ? kRgb[band]
                              : band == 0 && palette                ? BandColour::kPalette
                              : band == 0                           ? BandColour::kGray
                              : static_cast<int>(band) + 1 == alpha ? BandColour::kAlpha
                                                                    : BandColour::kUndefined;
    if (plan_.bandColours[band] == tagged) continue;
    out.resize(band + 1);
    out[band] = mapdesc::bandColourName(plan_.bandColours[band]);
  }
  return out;
}

// A level's mask: 1 bit a pixel, shown where set, marked as a mask (of a
// reduced image for an overview) so readers take it as the image's.
bool MapLayout::describeMask(TIFF* t, std::size_t level) {
  const std::uint32_t type = FILETYPE_MASK | (level == 0 ? 0 : FILETYPE_REDUCEDIMAGE);
  if (!describeDirectory(t, plan_.maskFormat, plan_.levels[level], type, {})) {
    return fail("cannot describe the mask of level " + std::to_string(level) + " of '" +
                plan_.request.path + "': " + tiffErrors_.error + ".");
  }
  return true;
}

// The main image's place on the earth: the tie point and pixel size, or
// the whole matrix where the map is rotated or not north up, or ground
// control points, the RPC coefficients, the GeoTIFF keys, and the nodata
// value. Overviews are placed by readers from the
// main image.
bool MapLayout::describePlace(TIFF* t) {
  bool ok = mapdesc::learnMapTags(t);
  // Of pixels as points, the first pixel's centre is tied, as GDAL ties it.
  const double half = pointPixels(plan_) ? 0.5 : 0;
  if (plan_.placed) {
    GeoTransform g = plan_.transform;
    g[0] += g[1] * half + g[2] * half;
    g[3] += g[4] * half + g[5] * half;
    if (g[2] == 0 && g[4] == 0 && g[1] > 0 && g[5] < 0) {
      // Heights as they are where the system has a vertical part, as GDAL
      // writes it.
      double scale[3] = {g[1], -g[5], plan_.crs.vertical ? 1.0 : 0.0};
      double tie[6] = {0, 0, 0, g[0], g[3], 0};
      ok = TIFFSetField(t, mapdesc::kModelPixelScaleTag, 3, scale) &&
           TIFFSetField(t, mapdesc::kModelTiepointTag, 6, tie);
    } else {
      double matrix[16] = {g[1], g[2], 0, g[0], g[4], g[5], 0, g[3], 0, 0, 0, 0, 0, 0, 0, 1};
      ok = TIFFSetField(t, mapdesc::kModelTransformationTag, 16, matrix);
    }
  } else if (!plan_.controlPoints.empty()) {
    // Tie points alone, as GDAL writes ground control points.
    std::vector<double> points = plan_.controlPoints;
    for (std::size_t k = 0; k + 1 < points.size(); k += 6) points[k] -= half, points[k + 1] -= half;
    ok = ok && TIFFSetField(t, mapdesc::kModelTiepointTag,
                            static_cast<std::uint32_t>(points.size()), points.data());
  }
  if (ok && !plan_.rpc.empty()) {
    ok = TIFFSetField(t, mapdesc::kRpcCoefficientTag, static_cast<std::uint32_t>(plan_.rpc.size()),
                      plan_.rpc.data());
  }
  ok = ok && describeKeys(t);
  const std::string& nodata = plan_.nodata.text;
  if (ok && !nodata.empty()) ok = TIFFSetField(t, mapdesc::kNodataTag, nodata.c_str());
  return ok;
}

// GeoTIFF keys for the coordinate system where there is one, or the keys
// given whole, written as they are but for the raster type, which says
// whether pixels are areas or points. None without: a
// directory holding just the raster type names a system no one gave
// (readers make it an unnamed one).
bool MapLayout::describeKeys(TIFF* t) {
  const GeoKeys& keys = plan_.geoKeys;
  const CrsIdentity& crs = plan_.crs;
  const std::uint16_t raster = pointPixels(plan_) ? RasterPixelIsPoint : RasterPixelIsArea;
  if (!keys.empty()) {
    const std::vector<std::uint16_t> directory = withRasterType(keys.directory, raster);
    bool ok = TIFFSetField(t, mapdesc::kGeoKeyDirectoryTag,
                           static_cast<std::uint32_t>(directory.size()), directory.data());
    if (ok && !keys.doubles.empty()) {
      ok = TIFFSetField(t, mapdesc::kGeoDoubleParamsTag,
                        static_cast<std::uint32_t>(keys.doubles.size()), keys.doubles.data());
    }
    if (ok && !keys.ascii.empty())
      ok = TIFFSetField(t, mapdesc::kGeoAsciiParamsTag, keys.ascii.c_str());
    return ok;
  }
  if (!crs.defined()) return true;
  GTIF* made = GTIFNew(t);
  if (made == nullptr) return false;
  GTIFKeySet(made, GTRasterTypeGeoKey, TYPE_SHORT, 1, raster);
  for (const mapdesc::GeoKeyValue& key : crs.keys) {
    const auto id = static_cast<geokey_t>(key.key);
    switch (key.kind) {
      case mapdesc::GeoKeyValue::Kind::kShort:
        GTIFKeySet(made, id, TYPE_SHORT, 1, key.code);
        break;
      case mapdesc::GeoKeyValue::Kind::kDouble:
        // One number is passed as itself, several as an array.
        if (key.numbers.size() == 1) {
          GTIFKeySet(made, id, TYPE_DOUBLE, 1, key.numbers[0]);
        } else {
          GTIFKeySet(made, id, TYPE_DOUBLE, static_cast<int>(key.numbers.size()),
                     key.numbers.data());
        }
        break;
      case mapdesc::GeoKeyValue::Kind::kAscii:
        GTIFKeySet(made, id, TYPE_ASCII, 0, key.text.c_str());
        break;
    }
  }
  // Vertical keys are GeoTIFF 1.1's, which its key revision says.
  if (crs.vertical) {
    GTIFSetVersionNumbers(made, GEOTIFF_SPEC_1_1_VERSION, GEOTIFF_SPEC_1_1_KEY_REVISION,
                          GEOTIFF_SPEC_1_1_MINOR_REVISION);
  }
  const bool ok = GTIFWriteKeys(made) != 0;
  GTIFFree(made);
  return ok;
}

// Appends the level's compressed tiles (or its mask's) to the map, in tile
// order; planar, each band's tiles in turn.
bool MapLayout::copyLevelTiles(TIFF* tiff, std::size_t level, bool mask) {
  const std::int64_t tiles = plan_.levels[level].tiles();
  const std::int32_t planes = plan_.format.planar ? plan_.format.samplesPerPixel : 1;
  for (std::int32_t plane = 0; plane < planes; ++plane) {
    for (std::int64_t index = 0; index < tiles; ++index) {
      std::size_t bytes = 0;
      if (!readTile(tiles_.span(level, index), mask, plane, &bytes)) return false;
      const auto tile = static_cast<std::uint32_t>(plane * tiles + index);
      if (TIFFWriteRawTile(tiff, tile, data_.data(), static_cast<tmsize_t>(bytes)) < 0) {
        return fail(describe("cannot write the map '%s': %s (tile %zu of level %zu: %s).",
                             plan_.request.path.c_str(), std::strerror(tiffErrors_.systemError),
                             static_cast<std::size_t>(index), level, tiffErrors_.error.c_str()));
      }
      copiedBytes_ += bytes;
      progress_->store(static_cast<std::int32_t>(
                           kEncodedPercent + (kLaidOutPercent - kEncodedPercent) * copiedBytes_ /
                                                 std::max<std::uint64_t>(1, totalBytes_)),
                       std::memory_order_relaxed);
    }
  }
  return true;
}

// The tile at `span` (its mask's) into data_, `bytes` of it: of a planar
// tile, its bands' sizes, then band `plane`'s bytes alone, so each band's
// tiles go to the map in turn and each tile is read once.
bool MapLayout::readTile(const TileStore::Span& span, bool mask, std::int32_t plane,
                         std::size_t* bytes) {
  const std::uint32_t size = mask ? span.maskSize : span.size;
  const std::uint64_t at = mask ? span.offset + span.size : span.offset;
  const std::int32_t planes = plan_.format.samplesPerPixel;
  std::size_t from = 0;
  *bytes = size;
  int error = 0;
  const bool read =
      plan_.format.planar
          ? tiles_.readBack(at, 4 * static_cast<std::size_t>(planes), &data_, &error) &&
                planeOfTile(data_.data(), size, planes, plane, &from, bytes) &&
                tiles_.readBack(at + from, *bytes, &data_, &error)
          : tiles_.readBack(at, size, &data_, &error);
  if (read) return true;
  return fail(describe("cannot read back the compressed tiles of '%s': %s.",
                       plan_.request.path.c_str(),
                       error != 0 ? std::strerror(error) : "their file ended early"));
}

}  // namespace korvane::quarnel
