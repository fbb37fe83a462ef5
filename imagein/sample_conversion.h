// An image's samples converted to another sample type as its lines pass,
// as gdal_translate's -ot and -scale convert them: each band's samples
// taken to the nearest value of the type and clipped at its range, or
// first scaled linearly from a source range to a destination range. A
// scale without a source range takes each band's least and greatest
// sample, from its STATISTICS_MINIMUM and STATISTICS_MAXIMUM items where
// it has both (as GDAL does), else from a first pass over the image,
// whose lines then wait in a scratch file (the input may be a pipe).
// One thread calls a converted source.
#ifndef KORVANE_IMAGEIN_SAMPLE_CONVERSION_H_
#define KORVANE_IMAGEIN_SAMPLE_CONVERSION_H_

#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "imagein/image_source.h"

namespace korvane::imagein {

// gdal_translate's -scale: SRC_MIN SRC_MAX to DST_MIN DST_MAX.
struct ScaleRange {
  bool hasSource = false;  // false: each band's least and greatest sample
  double sourceMin = 0;
  double sourceMax = 0;
  // gdal_translate's default destination, for every type: 0 to 255 once
  // rounded, the greatest sample reaching 255.999 (256 where the type
  // holds it).
  double destinationMin = 0;
  double destinationMax = 255.999;
};

struct SampleConversion {
  mapdesc::SampleType type = mapdesc::SampleType::kUnset;  // kUnset: the image's own
  // As gdal_translate's -scale given as often: one is every band's, more
  // are the first bands' in turn (the bands after them are not scaled).
  std::vector<ScaleRange> scales;
  // The map's nodata where one is given in place of the image's (a number,
  // or none): what a scaled nodata pixel becomes, as gdal_translate fills
  // it with its output's nodata, 0 where there is none. Empty: the image's.
  std::string givenNodata;
  bool converts() const { return type != mapdesc::SampleType::kUnset || !scales.empty(); }
};

// The type GDAL names `name` (Byte, UInt16, Int16, UInt32, Int32, Float32,
// Float64, in any case, as gdal_translate -ot takes them); false for
// another name.
bool sampleTypeOfGdalName(const std::string& name, mapdesc::SampleType* type);
const char* gdalNameOf(mapdesc::SampleType type);

// value * ratio + offset.
struct LinearScale {
  double ratio = 1;
  double offset = 0;
};

// The scale taking `range` (its source range, or `least` to `most` where
// it gives none) to its destination range. A source range of one value is
// widened by 0.1, as gdal_translate widens it; false where the value is
// too large for that to widen it.
bool linearScaleOf(const ScaleRange& range, double least, double most, LinearScale* scale);

// A sample as `type` holds it, as GDAL copies samples between types: an
// integer type's nearest within its range (halves away from 0, the half
// added in the sample's own precision, float32 where `single`, so that
// the float32 below 0.5 goes to 1), NaN 0; a float32's nearest float
// (beyond its range, infinity).
double convertedSample(double value, mapdesc::SampleType type, bool single = false);

// A sample scaled by `scale` to `type`, as gdal_translate's scaled source
// makes it: worked in float32, where the type is Byte, UInt16, Int16 or
// Float32 (the sample made a float32 first), else in float64.
double scaledSample(double value, const LinearScale& scale, mapdesc::SampleType type);

// A nodata value as gdal_translate gives it to `type`: an integer type's
// nearest (halves up) within its range, NaN 0; float32's within its range.
double convertedNodata(double nodata, mapdesc::SampleType type);

// `source` with its samples converted. Null with `error` set for images
// whose samples are not converted: palettes, and samples below 8 bits.
// The scratch file, where a first pass needs one, is made in `env`, which
// outlives the source.
std::unique_ptr<ImageSource> convertSamples(std::unique_ptr<ImageSource> source,
                                            const SampleConversion& conversion, env::Env& env,
                                            std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_SAMPLE_CONVERSION_H_
