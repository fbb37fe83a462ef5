/*
 * Wraps a data raster so that its lines hold only chosen bands, in a chosen order. selectBands
 * checks the band numbers, adds the alpha that holds a mask, and hands the source over to a
 * BandSelection. That works out its format once, when made, and then readLine reads a whole source
 * line and copies the wanted samples out of it. Band numbers count from 1 and are not checked
 * again after selectBands.
 */
#include "imagein/band_selection.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace korvane::imagein {
namespace {

class BandSelection : public ImageSource {
 public:
  BandSelection(std::unique_ptr<ImageSource> source, std::vector<int> bands)
      : source_(std::move(source)), bands_(std::move(bands)) {
    const ImageFormat& given = source_->format();
    sampleBytes_ = static_cast<std::size_t>(mapdesc::sampleBits(given.sampleType) / 8);
    givenBands_ = static_cast<std::size_t>(given.bands);
    // This comes first: it copies the whole given format, whose band lists carryBandAttributes
    // then replaces.
    describe(given);
    carryBandAttributes(given);
    line_.resize(given.lineBytes());
  }

  bool readLine(std::uint8_t* line) override {
    if (!source_->readLine(line_.data())) {
      error_ = source_->error();
      return false;
    }
    const auto width = static_cast<std::size_t>(format_.width);
    const std::size_t kept = bands_.size();
    for (std::size_t x = 0; x < width; ++x) {
      // Samples lie pixel by pixel. With 4 bands of 2 bytes and bands 3, 1 taken, pixel 5 starts
      // at byte 40; its band 3 goes from byte 44 to byte 20 of `line`, and its band 1 from 40 to
      // 22.
      const std::uint8_t* pixel = line_.data() + x * givenBands_ * sampleBytes_;
      for (std::size_t k = 0; k < kept; ++k) {
        std::memcpy(line + (x * kept + k) * sampleBytes_,
                    pixel + static_cast<std::size_t>(bands_[k] - 1) * sampleBytes_, sampleBytes_);
      }
    }
    return true;
  }

 private:
  // The format of the bands taken, and which of them is alpha.
  void describe(const ImageFormat& given) {
    format_ = given;
    format_.bands = static_cast<std::int32_t>(bands_.size());
    format_.bitsPerPixel = format_.bands * mapdesc::sampleBits(given.sampleType);
    std::string named;
    for (const int band : bands_) {
      if (given.maskAlpha && band == given.alphaBand) continue;  // the mask's, no band of its own
      named += (named.empty() ? "" : ", ") + std::to_string(band);
    }
    format_.description += ", bands " + named + " taken";
    // Alpha stays alpha where it is taken (the first time).
    format_.alphaBand = 0;
    for (std::size_t k = 0; k < bands_.size() && given.alphaBand > 0; ++k) {
      // With alpha in band 4 and bands 4, 1, 4 taken, alphaBand becomes 1 and the second copy is
      // an ordinary band. It stays 0 where alpha is not taken.
      if (bands_[k] == given.alphaBand && format_.alphaBand == 0) {
        format_.alphaBand = static_cast<std::int32_t>(k) + 1;
      }
    }
    format_.maskAlpha = given.maskAlpha && format_.alphaBand != 0;
  }

  // What GDAL keeps of each band goes with it: its description, colour,
  // scale, offset, unit and items.
  void carryBandAttributes(const ImageFormat& given) {
    // Each band's description goes with it.
    format_.bandDescriptions.clear();
    for (const int band : bands_) {
      const auto index = static_cast<std::size_t>(band - 1);
      format_.bandDescriptions.push_back(
          index < given.bandDescriptions.size() ? given.bandDescriptions[index] : "");
    }
    // Only empty texts at the end are dropped; one in the middle stays, since a description's
    // place in the list tells its band.
    while (!format_.bandDescriptions.empty() && format_.bandDescriptions.back().empty()) {
      format_.bandDescriptions.pop_back();
    }
    // And its colour.
    format_.bandColours.clear();
    for (const int band : bands_) {
      const auto index = static_cast<std::size_t>(band - 1);
      if (index < given.bandColours.size()) format_.bandColours.push_back(given.bandColours[index]);
    }
    // Colours are kept for all the bands or for none: a band without one adds no entry, which
    // would shift the colours after it.
    if (format_.bandColours.size() != bands_.size()) format_.bandColours.clear();
    // And its scale, offset and unit.
    const auto chosen = [this](const auto& own) {
      // A band past the end of the list gets the type's default value, and defaults at the end are
      // dropped again, so the result may be shorter than the bands taken.
      std::decay_t<decltype(own)> out;
      for (const int band : bands_) {
        const auto index = static_cast<std::size_t>(band - 1);
        out.push_back(index < own.size() ? own[index] : typename decltype(out)::value_type());
      }
      while (!out.empty() && out.back() == typename decltype(out)::value_type()) out.pop_back();
      return out;
    };
    format_.bandScales = chosen(given.bandScales);
    format_.bandOffsets = chosen(given.bandOffsets);
    format_.bandUnits = chosen(given.bandUnits);
    // And its items, a band taken twice with each of its places.
    format_.bandMetadata.clear();
    for (std::size_t k = 0; k < bands_.size(); ++k) {
      for (const mapdesc::BandItem& item : given.bandMetadata) {
        // Items count bands from 0. With bands 2, 2 taken, an item of band index 1 is written for
        // both 0 and 1.
        if (item.band != bands_[k] - 1) continue;
        format_.bandMetadata.push_back({static_cast<int>(k), item.name, item.value});
      }
    }
  }

  std::unique_ptr<ImageSource> source_;
  // Source band numbers in the order of the output; a number may repeat.
  std::vector<int> bands_;
  std::size_t sampleBytes_ = 1;
  std::size_t givenBands_ = 1;
  // One whole source line, sized once and used again for each read.
  std::vector<std::uint8_t> line_;
};

}  // namespace

// The source is owned from here on, so a refused request destroys it.
std::unique_ptr<ImageSource> selectBands(std::unique_ptr<ImageSource> source,
                                         const std::vector<int>& bands, std::string* error) {
  const ImageFormat& format = source->format();
  if (format.sampleType == mapdesc::SampleType::kUnset) {
    *error = "bands are chosen from a data raster's; this image is " + format.description;
    return nullptr;
  }
  if (bands.empty() || bands.size() > static_cast<std::size_t>(mapdesc::kMostBands)) {
    *error = "from 1 to " + std::to_string(mapdesc::kMostBands) + " bands may be chosen";
    return nullptr;
  }
  // The alpha that holds the image's mask is no band of its own: it goes
  // with the bands chosen, as GDAL keeps the mask of a band taken.
  const int own = format.maskAlpha ? format.bands - 1 : format.bands;
  for (const int band : bands) {
    // The mask's alpha is counted as the last band: of 4 bands with a mask, only 1 to 3 may be
    // named.
    if (band < 1 || band > own) {
      *error = "there is no band " + std::to_string(band) + "; the image has " +
               std::to_string(own) + (own == 1 ? " band" : " bands");
      return nullptr;
    }
  }
  std::vector<int> chosen = bands;
  if (format.maskAlpha) {
    if (chosen.size() != 1 && chosen.size() != 3) {
      *error = std::to_string(chosen.size()) + " bands of " +
               mapdesc::sampleTypeName(format.sampleType) +
               " with an internal mask cannot be taken (a map holds the mask as an alpha band, "
               "which GDAL takes for a mask beside one or three bands only)";
      return nullptr;
    }
    // Added last, so bands 3, 2, 1 become 3, 2, 1, 4 when alpha is band 4, and describe() finds it
    // there and keeps it marked as the mask.
    chosen.push_back(format.alphaBand);
  }
  return std::make_unique<BandSelection>(std::move(source), chosen);
}

}  // namespace korvane::imagein
