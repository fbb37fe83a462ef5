// GDAL's metadata as a map carries it: XML text in its own TIFF tag
// (kMetadataTag), items of the map and of its bands. The map writer writes
// it, the TIFF reader and the batch read it, all through these functions,
// so the escaping and the tolerance of damaged text are decided once.
#ifndef KORVANE_MAPDESC_GDAL_METADATA_H_
#define KORVANE_MAPDESC_GDAL_METADATA_H_

#include <tiffio.h>

#include <string>
#include <vector>

namespace korvane::mapdesc {

// A sample number no band can have: an item whose sample attribute is not
// a number of at most five digits.
constexpr int kNoSuchBand = -2;

struct GdalItem {
  std::string name;
  std::string value;
  int band = -1;       // the sample it is of; -1: the map's own item
  std::string role;    // GDAL's role for a band's item ("description", "colorinterp"), or empty
  std::string domain;  // the item's metadata domain; empty: the default one
};

// The document GDAL reads `items` from, in their order. GDAL escapes each
// value for XML twice (once as an item, once as the document's text) and
// each name once, as an attribute, and unescapes them so, so its readers
// see the text given only when it is escaped the same way.
std::string gdalMetadataXml(const std::vector<GdalItem>& items);

// The items of `xml`, in order, names and values unescaped. Items do not
// nest: the next one is looked for after this one's end, which keeps the
// scan to one pass over the text however it is damaged; an item without
// its end ends the scan.
std::vector<GdalItem> gdalMetadataItems(const std::string& xml);

// The TIFF tags GDAL shows as TIFFTAG_* items of the default domain, and
// writes from such items, text each. `carried`: a map takes the input's;
// the software and the time are those of the map's making.
struct TiffTextTag {
  ttag_t tag;
  const char* item;
  bool carried;
};
extern const TiffTextTag kTiffTextTags[7];
// The tag the item `name` is (GDAL's TIFFTAG_* names, in any case); nullptr
// for an item of GDAL's metadata.
const TiffTextTag* tiffTextTagOf(const std::string& name);

// GDAL's items of a TIFF's resolution, which it writes as those tags:
// TIFFTAG_XRESOLUTION and _YRESOLUTION, positive numbers, and
// TIFFTAG_RESOLUTIONUNIT, 1 (none), 2 (inch) or 3 (centimetre), words after
// the number as GDAL shows them. The tag the item `name` is (in any case);
// 0 for another item.
ttag_t tiffResolutionTagOf(const std::string& name);
// `value` as the resolution tag `tag` takes it; false where it is none.
bool tiffResolutionValue(ttag_t tag, const std::string& value, double* number);

// `value` as GDAL writes an item's: without the control characters it
// leaves out (all but tab, line feed and carriage return).
std::string gdalWrittenValue(const std::string& value);

// The items of the current directory of `tiff`; none where it has no
// metadata tag.
std::vector<GdalItem> gdalMetadataOf(TIFF* tiff);

// The values of the items named `name` with the role `role`, in band order
// for the first `bands` bands (the last item of a band wins); empty texts
// where a band has none, the list ending at the last band that has one.
std::vector<std::string> gdalBandItems(const std::vector<GdalItem>& items, int bands,
                                       const std::string& name, const std::string& role);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_GDAL_METADATA_H_
