/*
 * Turns lists of metadata items into XML text and back, and sorts out the item names that stand
 * for TIFF tags. gdalMetadataOf() reads the tag's text and passes it to gdalMetadataItems(), whose
 * items gdalBandItems() can then arrange by band. The reader searches for plain text instead of
 * parsing XML, so it depends on '<', '>' and quotes being escaped in names and values. A change to
 * the escaping in one direction needs the same change in the other.
 */
#include "mapdesc/gdal_metadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"
#include "mapdesc/tiff_glue.h"

namespace korvane::mapdesc {
namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes over the text once and does not look again at what it has put out: "&amp;lt;" gives "&lt;",
// and a second call gives "<". So one call undoes one call of escaped(). An ampersand that starts
// no listed entity is copied as it stands.
std::string unescaped(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t k = 0; k < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      const std::size_t length = std::strlen(entity);
      if (text.compare(k, length, entity) == 0) {
        out += c, k += length, replaced = true;
        break;
      }
    }
    if (!replaced) out += text[k++];
  }
  return out;
}

// The attribute `key` of an item's opening `head`, as written; empty where
// it has none.
std::string attribute(const std::string& head, const std::string& key) {
  const std::size_t start = head.find(" " + key + "=\"");
  if (start == std::string::npos) return std::string();
  // The 3 covers the space before the key and the `="` after it. The space keeps `name` from
  // matching the end of a longer attribute's name.
  const std::size_t from = start + key.size() + 3;
  const std::size_t to = head.find('"', from);
  return to == std::string::npos ? std::string() : head.substr(from, to - from);
}

// `given` tells a missing attribute (-1) from an empty one (kNoSuchBand), which attribute()
// returns alike. Five digits end at 99999, well inside an int.
int bandOf(const std::string& sample, bool given) {
  if (!given) return -1;
  if (sample.empty() || sample.size() > 5 ||
      sample.find_first_not_of("0123456789") != std::string::npos) {
    return kNoSuchBand;
  }
  return std::atoi(sample.c_str());
}

}  // namespace

std::string gdalMetadataXml(const std::vector<GdalItem>& items) {
  std::string xml = "<GDALMetadata>\n";
  for (const GdalItem& item : items) {
    xml += "  <Item name=\"" + escaped(item.name) + "\"";
    if (item.band >= 0) xml += " sample=\"" + std::to_string(item.band) + "\"";
    if (!item.role.empty()) xml += " role=\"" + item.role + "\"";
    if (!item.domain.empty()) xml += " domain=\"" + escaped(item.domain) + "\"";
    // A value `a<b` goes out as `a&amp;lt;b`, so no '<' in it can look like the item's end.
    xml += ">" + escaped(escaped(item.value)) + "</Item>\n";
  }
  return xml + "</GDALMetadata>\n";
}

std::vector<GdalItem> gdalMetadataItems(const std::string& xml) {
  static const std::string kEnd = "</Item>";
  std::vector<GdalItem> items;
  std::size_t next = 0;
  for (std::size_t at; (at = xml.find("<Item ", next)) != std::string::npos;) {
    const std::size_t close = xml.find('>', at);
    // A missing '>' passes its npos on, so the one test below covers both a head and an item cut
    // short.
    const std::size_t end = close == std::string::npos ? close : xml.find(kEnd, close);
    if (end == std::string::npos) break;
    next = end + kEnd.size();
    const std::string head = xml.substr(at, close - at);
    GdalItem item;
    item.name = unescaped(attribute(head, "name"));
    item.value = unescaped(unescaped(xml.substr(close + 1, end - close - 1)));
    item.band = bandOf(attribute(head, "sample"), head.find(" sample=\"") != std::string::npos);
    item.role = attribute(head, "role");
    item.domain = unescaped(attribute(head, "domain"));
    items.push_back(std::move(item));
  }
  return items;
}

const TiffTextTag kTiffTextTags[7] = {{TIFFTAG_DOCUMENTNAME, "TIFFTAG_DOCUMENTNAME", true},
                                      {TIFFTAG_IMAGEDESCRIPTION, "TIFFTAG_IMAGEDESCRIPTION", true},
                                      {TIFFTAG_SOFTWARE, "TIFFTAG_SOFTWARE", false},
                                      {TIFFTAG_DATETIME, "TIFFTAG_DATETIME", false},
                                      {TIFFTAG_ARTIST, "TIFFTAG_ARTIST", true},
                                      {TIFFTAG_HOSTCOMPUTER, "TIFFTAG_HOSTCOMPUTER", true},
                                      {TIFFTAG_COPYRIGHT, "TIFFTAG_COPYRIGHT", true}};

const TiffTextTag* tiffTextTagOf(const std::string& name) {
  for (const TiffTextTag& each : kTiffTextTags) {
    if (sameItemKey(name, each.item)) return &each;
  }
  return nullptr;
}

ttag_t tiffResolutionTagOf(const std::string& name) {
  static const std::pair<ttag_t, const char*> kTags[] = {
      {TIFFTAG_XRESOLUTION, "TIFFTAG_XRESOLUTION"},
      {TIFFTAG_YRESOLUTION, "TIFFTAG_YRESOLUTION"},
      {TIFFTAG_RESOLUTIONUNIT, "TIFFTAG_RESOLUTIONUNIT"}};
  for (const auto& [tag, item] : kTags) {
    if (sameItemKey(name, item)) return tag;
  }
  return 0;
}

// `number` counts only when this returns true: a negative resolution is stored before it is
// refused.
bool tiffResolutionValue(ttag_t tag, const std::string& value, double* number) {
  if (tag != TIFFTAG_RESOLUTIONUNIT) {
    return parseNumbers(value, 1, number) && std::isfinite(*number) && *number > 0;
  }
  // A unit is one digit, alone or followed by a space: "2 (pixels/inch)" gives 2, while "25", "2x"
  // and "4" are refused. For digits alone, find_first_not_of() gives npos and substr() takes the
  // whole text.
  const std::size_t digits = value.find_first_not_of("0123456789");
  const std::string unit = value.substr(0, digits);
  if (unit.size() != 1 || unit[0] < '1' || unit[0] > '3' ||
      (digits != std::string::npos && value[digits] != ' ')) {
    return false;
  }
  *number = unit[0] - '0';
  return true;
}

std::string gdalWrittenValue(const std::string& value) {
  std::string out;
  for (const char k : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // beyond ASCII would be dropped.
    const auto c = static_cast<unsigned char>(k);
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += k;
  }
  return out;
}

std::vector<GdalItem> gdalMetadataOf(TIFF* tiff) {
  std::string xml;
  if (!tagText(tiff, kMetadataTag, &xml)) return {};
  return gdalMetadataItems(xml);
}

std::vector<std::string> gdalBandItems(const std::vector<GdalItem>& items, int bands,
                                       const std::string& name, const std::string& role) {
  std::vector<std::string> out;
  for (const GdalItem& item : items) {
    // The upper bound also limits the resize below, so a sample of 99999 cannot grow the list past
    // `bands`.
    if (item.name != name || item.role != role || !item.domain.empty() || item.band < 0 ||
        item.band >= bands) {
      continue;
    }
    const auto band = static_cast<std::size_t>(item.band);
    if (out.size() <= band) out.resize(band + 1);
    out[band] = item.value;
  }
  return out;
}

}  // namespace korvane::mapdesc
