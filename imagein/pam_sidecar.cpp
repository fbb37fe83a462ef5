#include "imagein/pam_sidecar.h"

#include <expat.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "imagein/input_file.h"
#include "mapdesc/gdal_metadata.h"
#include "mapdesc/map_options.h"

namespace korvane::imagein {
namespace {

// Far more than the items and bands of any image need; a histogram of
// every band fits many times over.
constexpr std::uint64_t kMostSidecarBytes = std::uint64_t{64} << 20;

using Items = std::vector<std::pair<std::string, std::string>>;

struct PamBand {
  std::optional<std::string> description;
  std::optional<std::string> unit;
  std::optional<std::string> scale;
  std::optional<std::string> offset;
  std::optional<std::string> nodata;
  std::optional<std::string> colour;  // its ColorInterp, GDAL's word
  Items items;

  bool empty() const {
    return !description && !unit && !scale && !offset && !nodata && !colour && items.empty();
  }
};

// What GDAL reads from a sidecar that a map can carry: the default
// domain's items of the dataset and of each band (from 0), and each band's
// own values.
struct Pam {
  Items items;
  std::map<int, PamBand> bands;
  std::optional<std::string> crs;        // its SRS, WKT
  std::optional<std::string> transform;  // its GeoTransform, six numbers
  // Its ground control points, six numbers a point as ImagePlace holds
  // them, and their system's WKT; its RPC domain's items.
  std::vector<double> controlPoints;
  std::string controlPointsCrs;
  std::map<std::string, std::string> rpc;
};

// `text` with the tabs and line breaks of its attributes' values written as
// character references: GDAL reads an item's key attribute as written,
// where XML (and so expat) would make each a space. Comments, character
// data sections and processing instructions are passed over as they are.
std::string rawAttributes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    if (text[k] != '<') {
      out += text[k++];
      continue;
    }
    static const std::pair<const char*, const char*> kPassed[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    bool passed = false;
    for (const auto& [open, close] : kPassed) {
      if (text.compare(k, std::strlen(open), open) == 0) {
        const std::size_t end = text.find(close, k);
        const std::size_t to = end == std::string::npos ? text.size() : end + std::strlen(close);
        out.append(text, k, to - k);
        k = to;
        passed = true;
        break;
      }
    }
    if (passed) continue;
    // A tag, to its '>' outside quotes.
    char quote = 0;
    for (; k < text.size(); ++k) {
      const char c = text[k];
      if (quote != 0 && (c == '\t' || c == '\n' || c == '\r')) {
        out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        continue;
      }
      out += c;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++k;
        break;
      }
    }
  }
  return out;
}

// Expat's walk through the document: the elements open above the text
// being read, and the band and item they are of.
class PamReader {
 public:
  explicit PamReader(Pam* pam) : pam_(pam) {}

  // False with `error` saying where the text is not XML.
  bool parse(const std::string& text, std::string* error) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
      *error = "out of memory";
      return false;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, opened, closed);
    XML_SetCharacterDataHandler(parser, characters);
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    if (!ok) {
      *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return ok;
  }

 private:
  static void opened(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<PamReader*>(data);
    const auto attribute = [attributes](const char* key) -> const char* {
      for (int k = 0; attributes[k] != nullptr; k += 2) {
        if (std::strcmp(attributes[k], key) == 0) return attributes[k + 1];
      }
      return nullptr;
    };
    reader->open(name, attribute);
  }
  static void closed(void* data, const XML_Char*) { static_cast<PamReader*>(data)->close(); }
  static void characters(void* data, const XML_Char* text, int length) {
    static_cast<PamReader*>(data)->text_.append(text, static_cast<std::size_t>(length));
  }

  template <typename Attribute>
  void open(const std::string& name, const Attribute& attribute) {
    const std::string parent = path_.empty() ? std::string() : path_.back();
    path_.push_back(name);
    text_.clear();
    if (name == "PAMRasterBand" && parent == "PAMDataset") {
      const char* band = attribute("band");
      band_ = band != nullptr ? std::atoi(band) - 1 : -1;
    } else if (name == "Metadata") {
      // The default domain's items alone, as plain items (not a domain of
      // XML).
      const char* domain = attribute("domain");
      const char* format = attribute("format");
      defaultDomain_ = (domain == nullptr || *domain == '\0') && format == nullptr;
      rpcDomain_ = domain != nullptr && std::strcmp(domain, "RPC") == 0 && format == nullptr;
    } else if (name == "MDI") {
      const char* key = attribute("key");
      key_ = key != nullptr ? key : "";
    } else if (name == "GCPList" && parent == "PAMDataset") {
      const char* projection = attribute("Projection");
      if (projection != nullptr) pam_->controlPointsCrs = projection;
    } else if (name == "GCP" && parent == "GCPList") {
      // GDAL's pixel and line are of pixels as areas already.
      const auto number = [&attribute](const char* key) {
        const char* text = attribute(key);
        return text != nullptr ? std::strtod(text, nullptr) : 0.0;
      };
      for (const double value :
           {number("Pixel"), number("Line"), 0.0, number("X"), number("Y"), number("Z")}) {
        pam_->controlPoints.push_back(value);
      }
    }
  }

  void close() {
    const std::string name = path_.back();
    path_.pop_back();
    const std::string parent = path_.empty() ? std::string() : path_.back();
    const std::string above = path_.size() < 2 ? std::string() : path_[path_.size() - 2];
    if (name == "PAMRasterBand") {
      band_ = -1;
    } else if (name == "MDI" && parent == "Metadata" && rpcDomain_ && above == "PAMDataset") {
      pam_->rpc[key_] = text_;
    } else if (name == "MDI" && parent == "Metadata" && defaultDomain_) {
      if (above == "PAMDataset") pam_->items.emplace_back(key_, text_);
      if (above == "PAMRasterBand" && band_ >= 0)
        pam_->bands[band_].items.emplace_back(key_, text_);
    } else if (parent == "PAMDataset" && name == "SRS") {
      pam_->crs = text_;
    } else if (parent == "PAMDataset" && name == "GeoTransform") {
      pam_->transform = text_;
    } else if (parent == "PAMRasterBand" && band_ >= 0) {
      PamBand& band = pam_->bands[band_];
      if (name == "Description") band.description = text_;
      if (name == "UnitType") band.unit = text_;
      if (name == "Scale") band.scale = text_;
      if (name == "Offset") band.offset = text_;
      if (name == "NoDataValue") band.nodata = text_;
      if (name == "ColorInterp") band.colour = text_;
    }
    text_.clear();
  }

  Pam* pam_;
  std::vector<std::string> path_;
  std::string text_;
  std::string key_;
  int band_ = -1;
  bool defaultDomain_ = false;
  bool rpcDomain_ = false;
};

// The sidecar's text; false with `error` set where it cannot be read.
// `*found` is false where there is none.
bool readSidecar(env::Env& env, const std::string& path, std::string* text, bool* found,
                 std::string* error) {
  env::Env::FileStatus status;
  *found = env.pathStatus(path, true, &status) == 0;
  if (!*found) return true;
  return readSmallFile(env, path, status, kMostSidecarBytes,
                       "the " + std::to_string(kMostSidecarBytes) + " such a file can need", text,
                       error);
}

// The bands GDAL reads from the image that the map takes one for one: a
// data raster's, grey's, a palette's and RGB's; 0 where the map adds alpha
// or makes grey colour.
int oneForOneBands(const ImageFormat& format) {
  if (format.sampleType != mapdesc::SampleType::kUnset) return format.bands;
  switch (format.bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
      return 1;
    case 24:
    case 48:
      return 3;
    default:
      return 0;
  }
}

// `item` over `items`: in place of one of the same key (GDAL's keys are of
// any case), or after them.
void putItem(Items* items, std::pair<std::string, std::string> item) {
  for (auto& each : *items) {
    if (mapdesc::sameItemKey(each.first, item.first)) {
      each.second = std::move(item.second);
      return;
    }
  }
  items->push_back(std::move(item));
}

// The item `key`=`value` as a map carries it, both as GDAL writes them;
// false with `error` naming it where the key holds '=', which GDAL never
// writes and a map's item cannot hold.
bool carriedItem(const std::string& key, const std::string& value,
                 std::pair<std::string, std::string>* item, std::string* error) {
  const std::string name = mapdesc::gdalWrittenValue(key);
  std::string takes;
  if (name.find('=') == std::string::npos &&
      mapdesc::parseMetadataItem(name + "=" + mapdesc::gdalWrittenValue(value), item, &takes)) {
    return true;
  }
  *error = "its .aux.xml's metadata item '" + name +
           "' has a key holding '=', which a map's "
           "item cannot";
  return false;
}

// `value` at `band` of `values`, which grows to hold it, where the image
// gives none of its own (GDAL reads a TIFF's own first).
template <typename T>
void putBand(std::vector<T>* values, std::size_t band, T value) {
  if (values->size() <= band) values->resize(band + 1);
  if ((*values)[band] == T()) (*values)[band] = std::move(value);
}

// Whether GDAL reads the bands' colours of the image `format` is of from its
// sidecar: a TIFF's; a PNG's or JPEG's it takes from the image alone.
bool readsColours(const ImageFormat& format) { return format.description.rfind("TIFF", 0) == 0; }

// `colour`, GDAL's word, as the colour of `band` of the `bands` the map
// takes one for one, over the image's own, the others as the image gives
// them (grey, red, green and blue where it names none).
void putColour(const std::string& colour, std::size_t band, int bands, ImageFormat* format) {
  mapdesc::BandColour named = mapdesc::BandColour::kUndefined;
  if (!mapdesc::parseBandColour(colour, &named)) return;
  std::vector<mapdesc::BandColour>& colours = format->bandColours;
  const bool picture = format->sampleType == mapdesc::SampleType::kUnset;
  while (colours.size() <= band) {
    using C = mapdesc::BandColour;
    const std::size_t k = colours.size();
    colours.push_back(picture && bands == 3 ? (k == 0   ? C::kRed
                                               : k == 1 ? C::kGreen
                                                        : C::kBlue)
                      : k == 0              ? C::kGray
                                            : C::kUndefined);
  }
  colours[band] = named;
}

// The RPC domain's items as GDAL's RPC coefficients tag holds them: the
// errors, offsets and scales, then the four sets of 20 coefficients. False
// with `error` naming an item that is missing or not numbers.
bool rpcOf(const std::map<std::string, std::string>& items, std::vector<double>* rpc,
           std::string* error) {
  static const std::pair<const char*, std::size_t> kParts[] = {
      {"ERR_BIAS", 1},        {"ERR_RAND", 1},        {"LINE_OFF", 1},
      {"SAMP_OFF", 1},        {"LAT_OFF", 1},         {"LONG_OFF", 1},
      {"HEIGHT_OFF", 1},      {"LINE_SCALE", 1},      {"SAMP_SCALE", 1},
      {"LAT_SCALE", 1},       {"LONG_SCALE", 1},      {"HEIGHT_SCALE", 1},
      {"LINE_NUM_COEFF", 20}, {"LINE_DEN_COEFF", 20}, {"SAMP_NUM_COEFF", 20},
      {"SAMP_DEN_COEFF", 20}};
  rpc->clear();
  for (const auto& [key, count] : kParts) {
    const auto found = items.find(key);
    std::vector<double> values(count);
    if (found == items.end() || !mapdesc::parseNumbers(found->second, count, values.data())) {
      *error = std::string("its .aux.xml's RPC item ") + key + " is missing or not " +
               (count == 1 ? "a number" : "20 numbers");
      return false;
    }
    rpc->insert(rpc->end(), values.begin(), values.end());
  }
  return true;
}

// What `pam` says over `format`: its items, placement and system over the
// image's, its bands' values where the image gives none. False with `error` set where it gives
// bands the map does not take one for one.
bool carry(const Pam& pam, ImageFormat* format, std::string* error) {
  ImagePlace& place = format->place;
  for (const auto& [key, value] : pam.items) {
    // GeoTIFF keys say how pixels are read (GDAL reads their raster type
    // over the sidecar's item).
    if (!place.keys.empty() && mapdesc::sameItemKey(key, "AREA_OR_POINT")) continue;
    std::pair<std::string, std::string> item;
    if (!carriedItem(key, value, &item, error)) return false;
    putItem(&format->metadata, std::move(item));
  }
  // Its placement and system over the image's own, as GDAL reads the
  // sidecar's first.
  mapdesc::GeoTransform transform;
  if (pam.transform && mapdesc::parseNumbers(*pam.transform, 6, transform.data())) {
    place.placed = place.placedBySidecar = true;
    place.transform = transform;
  }
  if (pam.crs && !pam.crs->empty()) place.sidecarCrs = *pam.crs;
  if (!pam.controlPoints.empty()) {
    place.controlPoints = pam.controlPoints;
    place.controlPointsBySidecar = true;
    if (place.sidecarCrs.empty()) place.sidecarCrs = pam.controlPointsCrs;
  }
  if (!pam.rpc.empty() && !rpcOf(pam.rpc, &place.rpc, error)) return false;
  if (!pam.rpc.empty()) place.rpcBySidecar = true;
  const int bands = oneForOneBands(*format);
  for (const auto& [band, read] : pam.bands) {
    PamBand given = read;
    if (!readsColours(*format)) given.colour.reset();
    if (band < 0 || given.empty()) continue;
    if (bands == 0) {
      *error = "its .aux.xml gives band " + std::to_string(band + 1) +
               "'s metadata, and the map's bands are not the image's one for one (alpha or "
               "colour is added)";
      return false;
    }
    if (band >= bands) continue;
    const auto k = static_cast<std::size_t>(band);
    for (const auto& [key, value] : given.items) {
      std::pair<std::string, std::string> item;
      if (!carriedItem(key, value, &item, error)) return false;
      bool replaced = false;
      for (mapdesc::BandItem& each : format->bandMetadata) {
        if (each.band == band && mapdesc::sameItemKey(each.name, item.first)) {
          each.value = item.second;
          replaced = true;
        }
      }
      if (!replaced) format->bandMetadata.push_back({band, item.first, item.second});
    }
    const auto number = [](const std::string& text) {
      double value = 0;
      return mapdesc::parseNumbers(text, 1, &value) && std::isfinite(value)
                 ? std::optional<double>(value)
                 : std::nullopt;
    };
    if (given.scale) putBand(&format->bandScales, k, number(*given.scale));
    if (given.offset) putBand(&format->bandOffsets, k, number(*given.offset));
    if (given.unit && mapdesc::isMetadataText(*given.unit)) {
      putBand(&format->bandUnits, k, *given.unit);
    }
    if (given.colour) putColour(*given.colour, k, bands, format);
    if (given.description && mapdesc::isDescriptionText(*given.description)) {
      putBand(&format->bandDescriptions, k, *given.description);
    }
    // The map's nodata is one for every band, as GDAL writes the first's.
    double nodata = 0;
    if (band == 0 && given.nodata && format->place.nodata.empty() &&
        mapdesc::parseNodata(*given.nodata, &nodata)) {
      format->place.nodata = mapdesc::nodataText(nodata);
      format->place.nodataBySidecar = true;
    }
  }
  return true;
}

// The image as read, its format what the sidecar says over its own.
class SidecarSource : public ImageSource {
 public:
  SidecarSource(std::unique_ptr<ImageSource> source, ImageFormat format)
      : source_(std::move(source)) {
    format_ = std::move(format);
  }
  bool readLine(std::uint8_t* line) override {
    if (source_->readLine(line)) return true;
    error_ = source_->error();
    return false;
  }

 private:
  std::unique_ptr<ImageSource> source_;
};

}  // namespace

std::unique_ptr<ImageSource> withSidecar(std::unique_ptr<ImageSource> source,
                                         const std::string& path, std::string* error,
                                         env::Env& env) {
  if (path == "-") return source;
  const std::string sidecar = path + ".aux.xml";
  std::string text;
  bool found = false;
  std::string why;
  if (!readSidecar(env, sidecar, &text, &found, &why)) {
    *error = "cannot read '" + sidecar + "' beside it: " + why;
    return nullptr;
  }
  if (!found) return source;
  Pam pam;
  if (!PamReader(&pam).parse(rawAttributes(text), &why)) {
    *error = "its .aux.xml is not XML GDAL reads (" + why + ")";
    return nullptr;
  }
  ImageFormat format = source->format();
  if (!carry(pam, &format, error)) return nullptr;
  return std::make_unique<SidecarSource>(std::move(source), std::move(format));
}

}  // namespace korvane::imagein
