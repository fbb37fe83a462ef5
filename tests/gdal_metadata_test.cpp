// GDAL's metadata XML: what the map writer writes, the TIFF reader and the
// batch read back, and what a damaged document still gives.

#include "mapdesc/gdal_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::mapdesc {
namespace {

bool operator==(const GdalItem& a, const GdalItem& b) {
  return a.name == b.name && a.value == b.value && a.band == b.band && a.role == b.role &&
         a.domain == b.domain;
}

// GDAL unescapes a value twice and a name once, so a value holding XML's
// own characters is escaped twice, a name once; the bytes are those GDAL
// writes and reads for the same items.
TEST(GdalMetadata, WritesEachValueEscapedTwiceEachNameOnce) {
  EXPECT_EQ(gdalMetadataXml({{"A&B", "<\"x\">", -1, "", ""},
                             {"DESCRIPTION", "red & blue", 0, "description", ""},
                             {"STATISTICS_MEAN", "1.5", 2, "", ""}}),
            "<GDALMetadata>\n"
            "  <Item name=\"A&amp;B\">&amp;lt;&amp;quot;x&amp;quot;&amp;gt;</Item>\n"
            "  <Item name=\"DESCRIPTION\" sample=\"0\" role=\"description\">red &amp;amp; "
            "blue</Item>\n"
            "  <Item name=\"STATISTICS_MEAN\" sample=\"2\">1.5</Item>\n"
            "</GDALMetadata>\n");
  EXPECT_EQ(gdalMetadataXml({}), "<GDALMetadata>\n</GDALMetadata>\n");
}

TEST(GdalMetadata, ReadsBackWhatItWrites) {
  const std::vector<GdalItem> items = {
      {"AUTHOR", "A & B <c> \"d\" 'e' &amp;", -1, "", ""},
      {"", "", -1, "", ""},
      {"DESCRIPTION", "line\nand\ttab", 3, "description", ""},
      {"COLORINTERP", "Alpha", 99999, "colorinterp", ""},
      {"LAYER", "a", 1, "", "user & \"co\""},
  };
  const std::vector<GdalItem> read = gdalMetadataItems(gdalMetadataXml(items));
  ASSERT_EQ(read.size(), items.size());
  for (std::size_t k = 0; k < items.size(); ++k) EXPECT_TRUE(read[k] == items[k]) << k;
}

// A band's items by name and role from documents GDAL or a damaged file
// may hold.
TEST(GdalMetadata, BandItemsFromDamagedDocuments) {
  const auto item = [](const std::string& head, const std::string& text) {
    return "<Item name=\"DESCRIPTION\"" + head + ">" + text + "</Item>";
  };
  const struct {
    const char* what;
    std::string xml;
    std::vector<std::string> bands;  // of three
  } kCases[] = {
      {"in band order by sample",
       item(" sample=\"2\" role=\"description\"", "c") +
           item(" sample=\"0\" role=\"description\"", "a"),
       {"a", "", "c"}},
      {"the last of a band wins",
       item(" sample=\"1\" role=\"description\"", "x") +
           item(" sample=\"1\" role=\"description\"", "y"),
       {"", "y"}},
      {"an empty one still counts", item(" sample=\"1\" role=\"description\"", ""), {"", ""}},
      {"no role, another role",
       item(" sample=\"0\"", "a") + item(" sample=\"1\" role=\"colorinterp\"", "b"),
       {}},
      {"the map's own item", item("", "a"), {}},
      {"samples that are no band",
       item(" sample=\"3\" role=\"description\"", "a") +
           item(" sample=\"-1\" role=\"description\"", "b") +
           item(" sample=\"000001\" role=\"description\"", "c") +
           item(" sample=\"1x\" role=\"description\"", "d") +
           item(" sample=\"\" role=\"description\"", "e"),
       {}},
      {"five digits are a number",
       item(" sample=\"00002\" role=\"description\"", "c"),
       {"", "", "c"}},
      {"an item's text runs to the next end",
       item(" sample=\"0\" role=\"description\"", "a") +
           "<Item name=\"DESCRIPTION\" sample=\"1\" role=\"description\">b" +
           item(" sample=\"2\" role=\"description\"", "c"),
       // Items do not nest: the second's text is b and the third's opening.
       {"a", "b<Item name=\"DESCRIPTION\" sample=\"2\" role=\"description\">c"}},
      {"an item without its end ends the scan",
       item(" sample=\"0\" role=\"description\"", "a") +
           "<Item name=\"DESCRIPTION\" sample=\"1\" role=\"description\">b",
       {"a"}},
      {"an opening without its close",
       item(" sample=\"0\" role=\"description\"", "a") + "<Item name=\"DESCRIPTION\" sample=\"1\"",
       {"a"}},
      {"nothing like an item", "<GDALMetadata><Itemname=\"DESCRIPTION\">", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(gdalBandItems(gdalMetadataItems(c.xml), 3, "DESCRIPTION", "description"), c.bands)
        << c.what;
  }
}

}  // namespace
}  // namespace korvane::mapdesc
