// Maps that know where they are: coordinate systems identified through
// PROJ, placements from world files and corners, and korvane-run's maps read
// back with libgeotiff (and gdalinfo, where it is installed).

#include "mapdesc/georeference.h"

#include <geotiff.h>
#include <geovalues.h>
#include <gtest/gtest.h>
#include <png.h>
#include <proj.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <xtiffio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/child_process.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"

namespace korvane::mapdesc {
namespace {

namespace fs = std::filesystem;

// ESRI's WKT for an EPSG code, as a .prj file holds it, made by PROJ.
std::string esriWkt(const char* code) {
  PJ_CONTEXT* context = proj_context_create();
  PJ* crs = proj_create(context, code);
  // PROJ takes its options as a list ended by a null pointer. MULTILINE=NO keeps the text on one
  // line.
  const char* options[] = {"MULTILINE=NO", nullptr};
  // The text PROJ returns belongs to `crs`, so it is copied into a std::string before
  // proj_destroy() releases it.
  std::string wkt = proj_as_wkt(context, crs, PJ_WKT1_ESRI, options);
  proj_destroy(crs);
  proj_context_destroy(context);
  return wkt;
}

TEST(Georeference, CoordinateSystemsAreIdentifiedNeverGuessed) {
  const struct {
    std::string text;
    int epsg;  // 0: user-defined, or refused
    bool geographic;
    const char* words;  // nullptr: refused
  } kCases[] = {
      {"EPSG:4326", 4326, true, "EPSG:4326 (WGS 84)"},
      {"EPSG:32633", 32633, false, "EPSG:32633 (WGS 84 / UTM zone 33N)"},
      {esriWkt("EPSG:32633"), 32633, false, "EPSG:32633 (WGS 84 / UTM zone 33N)"},
      // Northing first in EPSG, easting first here.
      {esriWkt("EPSG:2193"), 2193, false,
       "EPSG:2193 (NZGD2000 / New Zealand Transverse Mercator 2000)"},
      {esriWkt("EPSG:4326"), 4326, true, "EPSG:4326 (WGS 84)"},
      {"+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs", 32633, false,
       "EPSG:32633 (WGS 84 / UTM zone 33N)"},
      {"+proj=longlat +datum=WGS84", 4326, true, "EPSG:4326 (WGS 84)"},
      {"+proj=tmerc +lat_0=0 +lon_0=15 +k=0.9996 +x_0=500000 +y_0=0 +datum=WGS84 +units=m", 32633,
       false, "EPSG:32633 (WGS 84 / UTM zone 33N)"},
      // No EPSG code is these: written by their parameters.
      {"+proj=merc +lon_0=7 +datum=WGS84", 0, false,
       "a user-defined Mercator (variant A) on WGS 84"},
      {"+proj=longlat +ellps=WGS84", 0, true,
       "a user-defined geographic system on an unnamed datum on the WGS 84 ellipsoid"},
      {"ESRI:102003", 0, false,
       "a user-defined Albers Equal Area on NAD83 (USA_Contiguous_Albers_Equal_Area_Conic)"},
      {"EPSG:32633+5773", 32633, false, "EPSG:32633+5773 (WGS 84 / UTM zone 33N + EGM96 height)"},
      {"+proj=utm +zone=33", 0, false, nullptr},  // no datum: WGS 84 would be a guess
      {"+proj=pipeline +step +proj=utm +zone=33 +ellps=WGS84", 0, false, nullptr},  // an operation
      // An EPSG identifier on a definition that is not that system (kilometres).
      {"PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
       "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
       "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],"
       "PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
       "PARAMETER[\"false_easting\",500],PARAMETER[\"false_northing\",0],UNIT[\"kilometre\",1000],"
       "AUTHORITY[\"EPSG\",\"32633\"]]",
       0, false, nullptr},
      {"EPSG:4979", 0, false, nullptr},                                  // 3D
      {"+proj=utm +zone=33 +datum=WGS84 +vunits=m", 0, false, nullptr},  // 3D
      // Mollweide, which GeoTIFF has no keys for, by ESRI's WKT as GDAL writes it.
      {"ESRI:54009", 0, false, "a user-defined Mollweide on WGS 84 (World_Mollweide)"},
      // No keys, and ESRI's WKT cannot say the datum or the method.
      {"+proj=eck4 +lon_0=7 +ellps=GRS80", 0, false, nullptr},
      {"+proj=healpix +ellps=WGS84", 0, false, nullptr},
      {"nonsense", 0, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CrsIdentity identity;
    std::string error;
    ASSERT_EQ(identifyCrs(c.text, &identity, &error), c.words != nullptr) << error;
    if (c.words == nullptr) {
      EXPECT_FALSE(error.empty());
      EXPECT_FALSE(identity.defined());
      continue;
    }
    EXPECT_EQ(identity.epsg, c.epsg);
    EXPECT_EQ(identity.geographic, c.geographic);
    EXPECT_EQ(identity.words, c.words);
    if (c.epsg != 0 && !identity.vertical) {
      // The system as PROJ knows it, whatever the words it was given in:
      // its WKT names the code.
      EXPECT_NE(identity.wkt.find("ID[\"EPSG\"," + std::to_string(c.epsg) + "]"), std::string::npos)
          << identity.wkt;
    }
    // The library is told the system by its definition, which must make
    // the same keys again.
    CrsIdentity again;
    ASSERT_TRUE(identifyCrs(identity.definition, &again, &error)) << error;
    EXPECT_EQ(again.words, identity.words);
    ASSERT_EQ(again.keys.size(), identity.keys.size());
    for (std::size_t k = 0; k < again.keys.size(); ++k) {
      EXPECT_EQ(again.keys[k].key, identity.keys[k].key);
      EXPECT_EQ(again.keys[k].code, identity.keys[k].code);
      EXPECT_EQ(again.keys[k].numbers, identity.keys[k].numbers);
      EXPECT_EQ(again.keys[k].text, identity.keys[k].text);
    }
  }
}

// The numbers of a user-defined system's keys are in the units GeoTIFF
// reads them in: lengths in the system's own unit, angles and the prime
// meridian in degrees, as GDAL writes them.
TEST(Georeference, UserDefinedKeysHoldTheirParametersInGeoTiffsUnits) {
  const struct {
    const char* text;
    geokey_t key;
    double value;
  } kCases[] = {
      // 500000 m in US survey feet.
      {"+proj=tmerc +lat_0=30 +lon_0=-100.5 +k=0.9999 +x_0=500000 +y_0=0 +datum=NAD83 "
       "+units=us-ft",
       ProjFalseEastingGeoKey, 1640416.6666666667},
      {"+proj=tmerc +lat_0=30 +lon_0=-100.5 +k=0.9999 +x_0=500000 +y_0=0 +datum=NAD83 "
       "+units=us-ft",
       ProjLinearUnitsGeoKey, 9003},
      // Paris, 2.5969213 grads east of Greenwich.
      {"+proj=longlat +ellps=intl +pm=paris", GeogPrimeMeridianLongGeoKey, 2.33722917},
      {"+proj=lcc +lat_1=46.8 +lat_0=46.8 +lon_0=0 +k_0=0.99987742 +x_0=600000 +y_0=2200000 "
       "+ellps=bessel +pm=paris",
       ProjNatOriginLatGeoKey, 46.8},
      // Variant B's standard parallel is where GeoTIFF has the origin's latitude.
      {"+proj=stere +lat_0=-90 +lat_ts=-65 +lon_0=30 +x_0=0 +y_0=0 +datum=WGS84",
       ProjNatOriginLatGeoKey, -65},
      {"+proj=stere +lat_0=-90 +lat_ts=-65 +lon_0=30 +x_0=0 +y_0=0 +datum=WGS84",
       ProjStraightVertPoleLongGeoKey, 30},
      {"+proj=longlat +a=6371000 +b=6371000", GeogSemiMinorAxisGeoKey, 6371000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CrsIdentity identity;
    std::string error;
    ASSERT_TRUE(identifyCrs(c.text, &identity, &error)) << error;
    const GeoKeyValue* found = nullptr;
    for (const GeoKeyValue& key : identity.keys) {
      if (key.key == c.key) found = &key;
    }
    ASSERT_NE(found, nullptr);
    const double value =
        found->kind == GeoKeyValue::Kind::kShort ? found->code : found->numbers.at(0);
    EXPECT_NEAR(value, c.value, 1e-8 * std::fabs(c.value));
  }
}

// A world file lists x per column, y per column, x per row, y per row, then the centre of the
// first pixel. The transform starts at that pixel's outer corner, half a column and half a row
// back: x = 1000 - 10/2 - 1/2 = 994.5 and y = 2000 - 2/2 + 10/2 = 2004. Its order also differs:
// origin x, x per column, x per row, then the same three for y.
TEST(Georeference, WorldFilesNameThePixelCentre) {
  GeoTransform transform;
  std::string error;
  ASSERT_TRUE(parseWorldFile("10\n2\n1\n-10\n1000\n2000\n", &transform, &error));
  EXPECT_EQ(transform, (GeoTransform{994.5, 10, 1, 2004, 2, -10}));
  EXPECT_FALSE(parseWorldFile("1 2 3", &transform, &error));
  EXPECT_EQ(error, "it does not hold six numbers");
  // Six numbers that parse, but the determinant 0 * 0 - 0 * 0 is zero, so the pixels would
  // collapse to a point.
  EXPECT_FALSE(parseWorldFile("0\n0\n0\n0\n5\n5\n", &transform, &error));
  EXPECT_EQ(error, "its pixels have no area");
  // Corners are the image's outer edges, so no half pixel is taken off: 360 / 640 = 0.5625 across
  // and -180 / 480 = -0.375 down, negative because y falls as rows go down.
  EXPECT_EQ(transformFromCorners(-180, 90, 180, -90, 640, 480),
            (GeoTransform{-180, 0.5625, 0, 90, 0, -0.375}));
}

// What a map's GeoTIFF keys and tags say, read with libgeotiff.
struct MapPlace {
  bool keys = false;  // a GeoKeyDirectory tag
  // These stay 0 when the key is absent, which lets a test tell a missing key from a wrong one.
  int model = 0, raster = 0, code = 0;
  // Empty when the tag is absent. Tests rely on that to tell a placement stored as scale and tie
  // point from one stored as a matrix.
  std::vector<double> scale, tie, matrix;
  std::string nodata;
};

// Reads a map's place straight from its tags and keys, independently of mapdesc's own reader. A
// file that cannot be opened gives a MapPlace with its defaults, so callers check the run's exit
// status first. XTIFFOpen() is used rather than TIFFOpen() because it teaches libtiff the GeoTIFF
// tags that TIFFGetField() asks for below.
MapPlace readPlace(const std::string& path) {
  MapPlace place;
  TIFF* tiff = XTIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return place;
  std::uint16_t directoryCount = 0;
  std::uint16_t* directory = nullptr;
  place.keys = TIFFGetField(tiff, TIFFTAG_GEOKEYDIRECTORY, &directoryCount, &directory) != 0;
  GTIF* keys = GTIFNew(tiff);
  std::uint16_t value = 0;
  // GTIFKeyGet() returns how many values it found, so 0 means the key is absent and `value` must
  // not be used.
  if (GTIFKeyGet(keys, GTModelTypeGeoKey, &value, 0, 1)) place.model = value;
  if (GTIFKeyGet(keys, GTRasterTypeGeoKey, &value, 0, 1)) place.raster = value;
  // The code sits under a different key for geographic and projected systems, so the model has to
  // be read first. A file without a model key is looked up as projected.
  if (GTIFKeyGet(keys,
                 place.model == ModelTypeGeographic ? GeographicTypeGeoKey : ProjectedCSTypeGeoKey,
                 &value, 0, 1)) {
    place.code = value;
  }
  GTIFFree(keys);
  std::uint16_t count = 0;
  double* values = nullptr;
  // The arrays belong to the open TIFF; they are copied here, before XTIFFClose() frees them.
  if (TIFFGetField(tiff, TIFFTAG_GEOPIXELSCALE, &count, &values))
    place.scale.assign(values, values + count);
  if (TIFFGetField(tiff, TIFFTAG_GEOTIEPOINTS, &count, &values))
    place.tie.assign(values, values + count);
  if (TIFFGetField(tiff, TIFFTAG_GEOTRANSMATRIX, &count, &values))
    place.matrix.assign(values, values + count);
  char* nodata = nullptr;
  std::uint32_t length = 0;
  // The nodata value is text, fetched with a 32-bit count where the tags above use 16 bits.
  // strnlen() drops the closing null from the string and keeps the read within the count if there
  // is none.
  if (TIFFGetField(tiff, 42113, &length, &nodata))
    place.nodata.assign(nodata, strnlen(nodata, length));
  XTIFFClose(tiff);
  return place;
}

// A 16 x 16 grey GeoTIFF being written, for a test to add its tags and
// keys to; finishGreyGeoTiff() writes its rows and closes it.
TIFF* greyGeoTiff(const std::string& path) {
  // The handle is the caller's from here on, and finishGreyGeoTiff() must be called to close it.
  // Extra tags and keys go in between, before the first row is written. Null is returned when the
  // file cannot be created, and the tests assert on that.
  TIFF* tiff = XTIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return nullptr;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  return tiff;
}

void finishGreyGeoTiff(TIFF* tiff) {
  // One row is 16 pixels of one 8-bit sample, so 16 bytes; the same black row serves for the whole
  // image. A change to the size set in greyGeoTiff() has to be made here as well.
  std::uint8_t row[16] = {};
  for (std::uint32_t y = 0; y < 16; ++y) TIFFWriteScanline(tiff, row, y, 0);
  // Closing is what writes the directory, and with it the tags a test has set.
  XTIFFClose(tiff);
}

// GoogleTest builds a new fixture for each test, so each gets its own `folder_` member. The tests
// can therefore reuse names such as bad.png or map.tif without finding another test's side files.
class PlacedMapTest : public ::testing::Test {
 protected:
  // korvane-run with `arguments`, map options in `environment` added.
  korvane::testing::RunResult run(std::vector<std::string> arguments,
                                  std::map<std::string, std::string> environment = {}) {
    korvane::testing::ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    // The child must not pick up libraries through the search path the tests happen to run with.
    options.unset = {"LD_LIBRARY_PATH"};
    // Summary and error lines land in one string, so a test that compares the whole output also
    // notices anything unexpected on either stream.
    options.mergeStandardError = true;
    return korvane::testing::runProgram(KORVANE_RUN, "", options);
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  // Writes the image and returns its path, so a call can stand directly in an argument list. The
  // size of 640 x 480 is part of the tests' arithmetic: the pixel sizes expected from corners, and
  // the far corners that overflow, are worked out from it.
  std::string image(const std::string& name) const {
    korvane::testing::writePng(file(name),
                               korvane::testing::randomPng(640, 480, PNG_COLOR_TYPE_RGB, 8));
    return file(name);
  }

  korvane::testing::TestFolder folder_{"korvane-geo"};
};

// Follows flags from the command line through to the file: the summary has to name the source of
// each part, and the tags have to hold the numbers.
TEST_F(PlacedMapTest, CornersAndACoordinateSystemGiven) {
  const auto result = run({"--srs", "EPSG:4326", "--ullr", "-180", "90", "180", "-90", "--nodata",
                           "0", image("world.png"), file("world.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("korvane-run: georeferenced: EPSG:4326 (WGS 84) from --srs, "
                               "corners from --ullr, nodata 0 from --nodata\n"),
            std::string::npos)
      << result.output;
  const MapPlace place = readPlace(file("world.tif"));
  EXPECT_EQ(place.model, ModelTypeGeographic);
  EXPECT_EQ(place.raster, RasterPixelIsArea);
  EXPECT_EQ(place.code, 4326);
  // Scale is stored without sign, as sizes: 360 / 640 and 180 / 480. The downward direction of y
  // is implied by the tag, and the third number is for height.
  EXPECT_EQ(place.scale, (std::vector<double>{0.5625, 0.375, 0}));
  // Ties pixel (0, 0, 0) to (-180, 90, 0), the upper left corner given to --ullr.
  EXPECT_EQ(place.tie, (std::vector<double>{0, 0, 0, -180, 90, 0}));
  // A placement without rotation is fully told by scale and tie point, so no matrix may be written
  // beside them.
  EXPECT_TRUE(place.matrix.empty());
  EXPECT_EQ(place.nodata, "0");
}

// A world file and a .prj beside the input, found whatever their case; the
// map made from them carries the same place on to the next map.
TEST_F(PlacedMapTest, SidecarFilesAndGeoTiffInput) {
  const std::string png = image("relief.png");
  // The world file names the first pixel's centre, 50 units inside the corner for pixels of 100.
  // The map's tie point is therefore expected at 400050 - 50 = 400000 and 6599950 + 50 = 6600000.
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // program runs.
  std::ofstream(file("RELIEF.PGW")) << "100\n0\n0\n-100\n400050\n6599950\n";
  std::ofstream(file("relief.prj")) << esriWkt("EPSG:32633") << "\n";
  const auto result = run({png, file("relief.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("korvane-run: georeferenced: EPSG:32633 (WGS 84 / UTM zone 33N) "
                               "from relief.prj, placement from RELIEF.PGW\n"),
            std::string::npos)
      << result.output;
  const MapPlace place = readPlace(file("relief.tif"));
  EXPECT_EQ(place.model, ModelTypeProjected);
  EXPECT_EQ(place.code, 32633);
  EXPECT_EQ(place.scale, (std::vector<double>{100, 100, 0}));
  EXPECT_EQ(place.tie, (std::vector<double>{0, 0, 0, 400000, 6600000, 0}));

  // The map is moved away from relief.prj and RELIEF.PGW, which its name would match. In the new
  // folder its place can come from nothing but its own keys and tags.
  fs::create_directory(file("next"));
  fs::rename(file("relief.tif"), file("next/relief.tif"));
  const auto carried = run({file("next/relief.tif"), file("next/carried.tif")});
  ASSERT_EQ(carried.status, 0) << carried.output;
  EXPECT_NE(carried.output.find("korvane-run: georeferenced: EPSG:32633 (WGS 84 / UTM zone 33N) "
                                "from the image's GeoTIFF keys, placement from the image's "
                                "GeoTIFF tags\n"),
            std::string::npos)
      << carried.output;
  // Compared with the first map rather than with literals: a second pass must not shift the place
  // by half a pixel or round it.
  const MapPlace again = readPlace(file("next/carried.tif"));
  EXPECT_EQ(again.code, 32633);
  EXPECT_EQ(again.scale, place.scale);
  EXPECT_EQ(again.tie, place.tie);

  // The command line wins over the files beside the input.
  const auto given = run({"--srs", "EPSG:32632", png, file("given.tif")});
  ASSERT_EQ(given.status, 0) << given.output;
  // --srs replaces the coordinate system alone. The placement still comes from RELIEF.PGW beside
  // the same input, hence the unchanged tie point.
  EXPECT_EQ(readPlace(file("given.tif")).code, 32632);
  EXPECT_EQ(readPlace(file("given.tif")).tie, place.tie);

  // A second opinion from another reader. Where gdalinfo is not installed this part is skipped and
  // the test still passes on the checks above.
  if (fs::exists("/usr/bin/gdalinfo")) {
    korvane::testing::ChildOptions info;
    info.arguments = {"-json", file("next/carried.tif")};
    const auto json = korvane::testing::runProgram("/usr/bin/gdalinfo", "", info);
    EXPECT_NE(json.output.find("\"geoTransform\":[\n    400000.0,\n    100.0,\n    0.0,\n    "
                               "6600000.0,\n    0.0,\n    -100.0\n  ]"),
              std::string::npos)
        << json.output;
    // The WKT is itself a string inside the JSON, so its quotes appear with a backslash in the
    // output that is searched.
    EXPECT_NE(json.output.find("ID[\\\"EPSG\\\",32633]"), std::string::npos);
  }
}

// Scale and tie point have no room for the terms 2 and 1 that turn the pixels, so such a placement
// must be written as a matrix. The numbers are those of WorldFilesNameThePixelCentre.
TEST_F(PlacedMapTest, ARotatedWorldFileGivesTheMatrix) {
  const std::string png = image("turned.png");
  std::ofstream(file("turned.pngw")) << "10\n2\n1\n-10\n1000\n2000\n";
  const auto result = run({"-q", "--srs", "EPSG:32633", png, file("turned.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  const MapPlace place = readPlace(file("turned.tif"));
  // The two forms exclude each other: a tie point beside the matrix would give readers two
  // placements to choose from.
  EXPECT_TRUE(place.tie.empty());
  // Four rows of four. The first gives x from column, row and height plus the origin, 10, 1, 0,
  // 994.5, and the second gives y as 2, -10, 0, 2004. The height row is all zero.
  EXPECT_EQ(place.matrix,
            (std::vector<double>{10, 1, 0, 994.5, 2, -10, 0, 2004, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Without a coordinate system the placement goes alone: no key directory,
  // which readers would take for an unnamed system.
  std::ofstream(file("plain.wld")) << "10\n0\n0\n-10\n1000\n2000\n";
  const auto plain = run({"-q", image("plain.png"), file("plain.tif")});
  ASSERT_EQ(plain.status, 0) << plain.output;
  const MapPlace alone = readPlace(file("plain.tif"));
  EXPECT_FALSE(alone.keys);
  // Half a pixel from the centre to the corner again: 1000 - 5 and 2000 + 5.
  EXPECT_EQ(alone.tie, (std::vector<double>{0, 0, 0, 995, 2005, 0}));
  // The counterpart to the missing directory above: with a coordinate system given, the same
  // reader does find one.
  EXPECT_TRUE(readPlace(file("turned.tif")).keys);
}

// A system with a vertical part is GeoTIFF 1.1's, as the key directory's
// revision says, and its heights are as they are (a pixel's z scale of 1),
// as GDAL writes it; one without stays GeoTIFF 1.0's.
TEST_F(PlacedMapTest, AVerticalPartMakesTheKeysGeoTiff11) {
  const std::string png = image("heights.png");
  const struct {
    const char* srs;
    std::vector<std::uint16_t> header;
    double zScale;
    std::uint16_t vertical;  // VerticalGeoKey's; 0: none
  } kCases[] = {
      {"EPSG:32633+5773", {1, 1, 1}, 1, 5773},
      {"EPSG:32633", {1, 1, 0}, 0, 0},
      {"+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=37.5 +lon_0=-96 +datum=NAD83", {1, 1, 0}, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.srs);
    const auto result =
        run({"-q", "--srs", c.srs, "--ullr", "0", "480", "640", "0", png, file("heights.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    TIFF* tiff = XTIFFOpen(file("heights.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint16_t count = 0;
    std::uint16_t* directory = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_GEOKEYDIRECTORY, &count, &directory));
    EXPECT_EQ(std::vector<std::uint16_t>(directory, directory + 3), c.header);
    GTIF* keys = GTIFNew(tiff);
    std::uint16_t vertical = 0;
    GTIFKeyGet(keys, VerticalCSTypeGeoKey, &vertical, 0, 1);
    EXPECT_EQ(vertical, c.vertical);
    GTIFFree(keys);
    XTIFFClose(tiff);
    EXPECT_EQ(readPlace(file("heights.tif")).scale, (std::vector<double>{1, 1, c.zScale}));
  }
}

TEST_F(PlacedMapTest, WhatCannotPlaceAMapIsRefused) {
  image("bad.png");
  std::ofstream(file("bad.wld")) << "1 2 3\n";
  image("unknown.png");
  std::ofstream(file("unknown.prj")) << "nonsense\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } kCases[] = {
      {{file("bad.png"), file("map.tif")},
       1,
       "korvane-run: error: cannot use the world file '" + file("bad.wld") +
           "': it does not hold six numbers\n"},
      {{file("unknown.png"), file("map.tif")},
       1,
       "korvane-run: error: cannot use '" + file("unknown.prj") +
           "': the coordinate system 'nonsense' cannot be read (an EPSG code, WKT or a PROJ "
           "string)\n"},
      {{"--srs", "+proj=eck4 +lon_0=7 +ellps=GRS80", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --srs: the coordinate system '+proj=eck4 +lon_0=7 +ellps=GRS80' is "
       "projected by Eckert IV, which GeoTIFF's keys do not name, and ESRI's WKT cannot say it "
       "either (its datum or its method)\nusage: korvane-run [options] INPUT OUTPUT\n"},
      {{"--srs", "+proj=utm +zone=33", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --srs: the coordinate system '+proj=utm +zone=33' names no datum or "
       "ellipsoid (+datum=, +ellps=, +a= or +R=), so it is ambiguous\nusage: korvane-run "
       "[options] INPUT OUTPUT\n"},
      {{"--ullr", "1", "2", "1", "0", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --ullr takes four numbers, ULX ULY LRX LRY, of an area, not '1 2 1 0'\n"
       "usage: korvane-run [options] INPUT OUTPUT\n"},
      {{"--nodata", "nothing", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --nodata takes none, a number, inf, -inf or nan, not 'nothing'\nusage: "
       "korvane-run [options] INPUT OUTPUT\n"},
      // GDAL's spellings are named as given.
      {{"--a-nodata", "nothing", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --a-nodata takes none, a number, inf, -inf or nan, not 'nothing'\nusage: "
       "korvane-run [options] INPUT OUTPUT\n"},
      {{"--a-ullr", "1", "2", "1", "0", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --a-ullr takes four numbers, ULX ULY LRX LRY, of an area, not '1 2 1 0'\n"
       "usage: korvane-run [options] INPUT OUTPUT\n"},
      {{"--a-srs", "+proj=utm +zone=33", file("bad.png"), file("map.tif")},
       2,
       "korvane-run: --a-srs: the coordinate system '+proj=utm +zone=33' names no datum or "
       "ellipsoid (+datum=, +ellps=, +a= or +R=), so it is ambiguous\nusage: korvane-run "
       "[options] INPUT OUTPUT\n"},
  };
  for (const auto& c : kCases) {
    const auto result = run(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.message);
  }
  EXPECT_FALSE(fs::exists(file("map.tif")));

  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// Files beside the input are read only when they are regular files of a
// size such a file can have, and a placement must give pixels an area and
// corners that are numbers, wherever it came from.
TEST_F(PlacedMapTest, SideFilesAndPlacementsThatCannotBeUsedAreRefused) {
  // Writes an image and a world file that share a stem, which is how the program pairs them.
  const auto world = [&](const std::string& stem, const std::string& text) {
    image(stem + ".png");
    std::ofstream(file(stem + ".wld")) << text;
  };
  image("folder.png");
  fs::create_directory(file("folder.pgw"));
  image("fifo.png");
  // A plain open of a FIFO for reading waits until something writes to it, and nothing here does.
  // If the program tried that, the test would hang instead of failing.
  ASSERT_EQ(mkfifo(file("fifo.wld").c_str(), 0600), 0);
  image("device.png");
  // A link to a device that never ends. The message expected is about the target, so the link has
  // to be followed before the file's kind is judged; reading it to the end would not finish.
  fs::create_symlink("/dev/zero", file("device.prj"));
  image("huge.png");
  std::ofstream(file("huge.prj"));
  // Grows the empty file to 1 << 20 = 1048576 bytes, four times the limit of 262144 named in the
  // message.
  fs::resize_file(file("huge.prj"), 1 << 20);
  image("empty.png");
  // White space alone counts as empty, although the file has two bytes.
  std::ofstream(file("empty.prj")) << " \n";
  // Each product in the determinant is 1e400, beyond a double, so it becomes infinity minus
  // infinity, which is not a number. A test for zero alone would let this through.
  world("overflow", "1e200\n1e200\n1e200\n1e200\n0\n0\n");
  // Here the determinant is 1e308 * -1e308, an infinite area rather than an undefined one.
  world("vast", "1e308\n0\n0\n-1e308\n0\n0\n");
  // The pixel's area, 1e306, is finite, so this passes the area check. The right edge does not:
  // 1.7e308 + 640 * 1e306 is about 8.1e308, past the largest double of about 1.8e308.
  world("far", "1e306\n0\n0\n-1\n1.7e308\n0\n");
  const std::string kNoArea = "its pixels have no area, or one beyond measure";
  // The --ullr row ends with status 1, unlike the misuse of --ullr in the test before: its four
  // numbers are well formed, but the width of 3.4e308 overflows. It uses folder.png, whose world
  // file is a folder, so the message also shows that the flag's placement is taken up before the
  // side file.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {{file("folder.png")},
       "cannot use the world file '" + file("folder.pgw") + "': it is a folder, not a file"},
      {{file("fifo.png")},
       "cannot use the world file '" + file("fifo.wld") + "': it is not a regular file"},
      {{file("device.png")}, "cannot use '" + file("device.prj") + "': it is not a regular file"},
      {{file("huge.png")},
       "cannot use '" + file("huge.prj") +
           "': it holds 1048576 bytes, more than the 262144 such a file can need"},
      {{file("empty.png")}, "cannot use '" + file("empty.prj") + "': it is empty"},
      {{file("overflow.png")},
       "cannot use the world file '" + file("overflow.wld") + "': " + kNoArea},
      {{file("vast.png")}, "cannot use the world file '" + file("vast.wld") + "': " + kNoArea},
      {{file("far.png")},
       "cannot use the world file '" + file("far.wld") +
           "': its corners lie beyond any coordinate"},
      {{"--ullr", "-1.7e308", "1.7e308", "1.7e308", "-1.7e308", file("folder.png")},
       "--ullr cannot place the image: " + kNoArea},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = c.arguments;
    // The output path is the same for all rows, so one check after the loop covers them together.
    arguments.push_back(file("map.tif"));
    const auto result = run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: " + c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// Map options in the environment count as given: they come after the
// flags and before the files beside the input, and the summary names them.
TEST_F(PlacedMapTest, MapOptionsInTheEnvironmentComeBeforeSideFiles) {
  const std::string png = image("relief.png");
  std::ofstream(file("relief.pgw")) << "100\n0\n0\n-100\n400050\n6599950\n";
  std::ofstream(file("relief.prj")) << esriWkt("EPSG:32633") << "\n";
  // Both side files are valid and would give EPSG:32633 and a corner at 400000, 6600000. The
  // bounds are upper left x and y, then lower right x and y.
  const auto corners = run({png, file("a.tif")}, {{"KORVANE_MAP_BOUNDS", "0,48000,64000,0"},
                                                  {"KORVANE_MAP_SRS", "EPSG:32632"},
                                                  {"KORVANE_MAP_NODATA", "7"}});
  ASSERT_EQ(corners.status, 0) << corners.output;
  EXPECT_NE(corners.output.find("korvane-run: georeferenced: EPSG:32632 (WGS 84 / UTM zone 32N) "
                                "from KORVANE_MAP_SRS, corners from KORVANE_MAP_BOUNDS, nodata 7 "
                                "from KORVANE_MAP_NODATA\n"),
            std::string::npos)
      << corners.output;
  // The corner from the bounds, not the one from relief.pgw.
  EXPECT_EQ(readPlace(file("a.tif")).tie, (std::vector<double>{0, 0, 0, 0, 48000, 0}));
  // A flag wins over the environment's other placement.
  const auto flag = run({"--ullr", "0", "480", "640", "0", png, file("b.tif")},
                        {{"KORVANE_MAP_GEOTRANSFORM", "5,1,0,5,0,-1"}});
  ASSERT_EQ(flag.status, 0) << flag.output;
  EXPECT_NE(flag.output.find("corners from --ullr\n"), std::string::npos) << flag.output;
  // 640 / 640 and 480 / 480 give pixels of 1 by 1. The environment's transform has pixels of that
  // size too, so it is the summary checked above that tells which placement was used.
  EXPECT_EQ(readPlace(file("b.tif")).scale, (std::vector<double>{1, 1, 0}));
  const auto transform =
      run({"-q", png, file("c.tif")}, {{"KORVANE_MAP_GEOTRANSFORM", "5,1e306,0,5,0,-1"}});
  // The variable's six numbers are in the transform's order, origin first. The pixel area is
  // finite, but 5 + 640 * 1e306 overflows at the right edge. The error is printed in spite of -q.
  EXPECT_EQ(transform.status, 1);
  EXPECT_EQ(transform.output,
            "korvane-run: error: KORVANE_MAP_GEOTRANSFORM cannot place the image: its corners lie "
            "beyond any coordinate\n");
}

// Nodata must be a sample the map holds: a given one is refused otherwise,
// an input's own is carried (a flag overrides it) or, when no sample can
// be it, left out and said so.
TEST_F(PlacedMapTest, NodataFitsTheSamplesOrIsRefused) {
  const std::string png = image("grey.png");
  const struct {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string message;
  } kRefused[] = {
      {{"--nodata", "300"},
       {},
       "--nodata takes a whole number from 0 to 255 for 8-bit samples, not '300'"},
      {{"--nodata", "-1"},
       {},
       "--nodata takes a whole number from 0 to 255 for 8-bit samples, not '-1'"},
      {{"--nodata", "1.5"},
       {},
       "--nodata takes a whole number from 0 to 255 for 8-bit samples, not '1.5'"},
      {{},
       {{"KORVANE_MAP_NODATA", "256"}},
       "KORVANE_MAP_NODATA takes a whole number from 0 to 255 for 8-bit samples, not '256'"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-q", png, file("map.tif")});
    const auto result = run(arguments, c.environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: " + c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(file("map.tif")));

  // A picture's samples are told by its layout: one bit of grey, 8 bits of
  // RGBA, 16 of RGB and of RGBA (both 16 bits a sample, not a third and a
  // quarter of the pixel).
  const struct {
    const char* name;
    int colourType;
    int bitDepth;
    const char* nodata;
    std::string message;
  } kLayouts[] = {
      {"one-bit.png", PNG_COLOR_TYPE_GRAY, 1, "2",
       "--nodata takes a whole number from 0 to 1 for 1-bit samples, not '2'"},
      {"rgba.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, "256",
       "--nodata takes a whole number from 0 to 255 for 8-bit samples, not '256'"},
      {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, "65536",
       "--nodata takes a whole number from 0 to 65535 for 16-bit samples, not '65536'"},
      {"rgba16.png", PNG_COLOR_TYPE_RGB_ALPHA, 16, "65536",
       "--nodata takes a whole number from 0 to 65535 for 16-bit samples, not '65536'"},
  };
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    korvane::testing::writePng(file(c.name),
                               korvane::testing::randomPng(16, 8, c.colourType, c.bitDepth));
    const auto refused = run({"-q", "--nodata", c.nodata, file(c.name), file("map.tif")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "korvane-run: error: " + c.message + "\n");
    const std::string most = std::to_string(std::stoll(c.nodata) - 1);
    EXPECT_EQ(run({"-q", "--nodata", most, file(c.name), file("map.tif")}).status, 0);
  }

  // The map's own nodata comes along, and a flag overrides it.
  ASSERT_EQ(
      run({"-q", "--ullr", "0", "480", "640", "0", "--nodata", "7", png, file("first.tif")}).status,
      0);
  const auto carried = run({file("first.tif"), file("carried.tif")});
  ASSERT_EQ(carried.status, 0) << carried.output;
  EXPECT_NE(carried.output.find("nodata 7 from the image's GDAL tag\n"), std::string::npos)
      << carried.output;
  EXPECT_EQ(readPlace(file("carried.tif")).nodata, "7");
  const auto overridden = run({"-q", "--nodata", "9", file("first.tif"), file("overridden.tif")});
  ASSERT_EQ(overridden.status, 0) << overridden.output;
  EXPECT_EQ(readPlace(file("overridden.tif")).nodata, "9");

  // An 8 x 8 grey TIFF of `bits`-bit samples (3: floating point) whose
  // GDAL_NODATA tag is `text`.
  const auto tagged = [&](const std::string& name, std::uint32_t bits, std::uint32_t format,
                          const std::string& text) {
    std::vector<std::uint32_t> ascii(text.begin(), text.end());
    ascii.push_back(0);
    std::ofstream(file(name), std::ios::binary)
        << korvane::testing::handTiff({{256, 4, {8}},
                                       {257, 4, {8}},
                                       {258, 3, {bits}},
                                       {259, 3, {1}},
                                       {262, 3, {1}},
                                       {273, 4, {korvane::testing::kHandTiffDataAt}},
                                       {277, 3, {1}},
                                       {278, 4, {8}},
                                       {279, 4, {8 * bits}},
                                       {339, 3, {format}},
                                       {42113, 2, ascii}},
                                      std::string(8 * bits, '\0'));
  };
  // A float32 input's nodata as float32 holds it, in words GDAL reads as
  // that value (old Windows programs wrote NaN as -1.#IND).
  const struct {
    const char* text;
    const char* written;
  } kCarried[] = {{"-3.40282349999999992e+38", "-3.4028234663852886e+38"},
                  {"-1.#IND", "nan"},
                  {"-inf", "-inf"}};
  for (const auto& c : kCarried) {
    SCOPED_TRACE(c.text);
    tagged("float.tif", 32, 3, c.text);
    const auto result = run({"-q", file("float.tif"), file("float-map.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readPlace(file("float-map.tif")).nodata, c.written);
  }

  // An input's nodata no 8-bit sample can be.
  tagged("wide.tif", 8, 1, "-9999");
  const auto left = run({file("wide.tif"), file("left.tif")});
  ASSERT_EQ(left.status, 0) << left.output;
  EXPECT_NE(left.output.find("korvane-run: georeferenced: the image's nodata -9999 left out (it "
                             "takes a whole number from 0 to 255 for 8-bit samples)\n"),
            std::string::npos)
      << left.output;
  EXPECT_EQ(readPlace(file("left.tif")).nodata, "");
}

// A GeoTIFF input's keys reach the map as they are, whatever system they
// describe (user-defined, units overridden, the model key missing), pixels
// as points too, whose tie point stays the first pixel's centre as GDAL
// writes it, and the numbers past a directory's entries left behind.
TEST_F(PlacedMapTest, GeoTiffKeysAreCarriedAsTheyAre) {
  struct Key {
    geokey_t key;
    tagtype_t type;
    double value;  // a SHORT's or a DOUBLE's
    const char* text = nullptr;
  };
  const struct {
    const char* name;
    std::vector<Key> keys;
    const char* summary;
    std::size_t tail = 0;  // numbers after the entries, which readers ignore
  } kCases[] = {
      {"a projected code without a model",
       {{ProjectedCSTypeGeoKey, TYPE_SHORT, 32631}},
       "the coordinate system of the image's GeoTIFF keys, carried as they are"},
      {"user-defined Albers",
       {{GTModelTypeGeoKey, TYPE_SHORT, ModelTypeProjected},
        {GeographicTypeGeoKey, TYPE_SHORT, 4269},
        {ProjectedCSTypeGeoKey, TYPE_SHORT, KvUserDefined},
        {ProjectionGeoKey, TYPE_SHORT, KvUserDefined},
        {ProjCoordTransGeoKey, TYPE_SHORT, CT_AlbersEqualArea},
        {ProjStdParallel1GeoKey, TYPE_DOUBLE, 29.5},
        {ProjStdParallel2GeoKey, TYPE_DOUBLE, 45.5},
        {ProjNatOriginLatGeoKey, TYPE_DOUBLE, 23},
        {ProjNatOriginLongGeoKey, TYPE_DOUBLE, -96},
        {ProjLinearUnitsGeoKey, TYPE_SHORT, Linear_Meter},
        {PCSCitationGeoKey, TYPE_ASCII, 0, "Albers, NAD83"}},
       "the coordinate system of the image's GeoTIFF keys, carried as they are"},
      {"a code with its own units, as GDAL writes it",
       {{GTModelTypeGeoKey, TYPE_SHORT, ModelTypeProjected},
        {GTCitationGeoKey, TYPE_ASCII, 0, "OSGB36 / British National Grid"},
        {GeogAngularUnitsGeoKey, TYPE_SHORT, Angular_Degree},
        {ProjectedCSTypeGeoKey, TYPE_SHORT, 27700},
        {ProjLinearUnitsGeoKey, TYPE_SHORT, Linear_Meter}},
       "EPSG:27700 (OSGB36 / British National Grid) from the image's GeoTIFF keys, carried as "
       "they are"},
      {"UTM in kilometres",
       {{GTModelTypeGeoKey, TYPE_SHORT, ModelTypeProjected},
        {ProjectedCSTypeGeoKey, TYPE_SHORT, 32633},
        {ProjLinearUnitsGeoKey, TYPE_SHORT, Linear_Meter + 35}},  // 9036, kilometre
       "the coordinate system of the image's GeoTIFF keys, carried as they are"},
      {"a plain code, pixels as points",
       {{GTModelTypeGeoKey, TYPE_SHORT, ModelTypeGeographic},
        {GTRasterTypeGeoKey, TYPE_SHORT, RasterPixelIsPoint},
        {GeographicTypeGeoKey, TYPE_SHORT, 4326}},
       "EPSG:4326 (WGS 84) from the image's GeoTIFF keys"},
      {"a directory longer than its entries",
       {{GTModelTypeGeoKey, TYPE_SHORT, ModelTypeProjected},
        {ProjectedCSTypeGeoKey, TYPE_SHORT, 32633},
        {PCSCitationGeoKey, TYPE_ASCII, 0, "UTM 33N"}},
       "EPSG:32633 (WGS 84 / UTM zone 33N) from the image's GeoTIFF keys",
       4},
  };
  // The key directory, double and ASCII parameters as set on `tiff`.
  const auto rawKeys = [](TIFF* tiff) {
    GeoKeys keys;
    std::uint16_t count = 0;
    std::uint16_t* directory = nullptr;
    double* doubles = nullptr;
    char* ascii = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_GEOKEYDIRECTORY, &count, &directory)) {
      keys.directory.assign(directory, directory + count);
    }
    if (TIFFGetField(tiff, TIFFTAG_GEODOUBLEPARAMS, &count, &doubles)) {
      keys.doubles.assign(doubles, doubles + count);
    }
    if (TIFFGetField(tiff, TIFFTAG_GEOASCIIPARAMS, &ascii)) keys.ascii = ascii;
    return keys;
  };
  const auto storedKeys = [&rawKeys](const std::string& path) {
    TIFF* tiff = XTIFFOpen(path.c_str(), "r");
    const GeoKeys keys = rawKeys(tiff);
    XTIFFClose(tiff);
    return keys;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TIFF* tiff = greyGeoTiff(file("in.tif"));
    ASSERT_NE(tiff, nullptr);
    const double scale[3] = {30, 30, 0};
    const double tie[6] = {0, 0, 0, 500000, 4000000, 0};
    TIFFSetField(tiff, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tiff, TIFFTAG_GEOTIEPOINTS, 6, tie);
    GTIF* keys = GTIFNew(tiff);
    for (const Key& k : c.keys) {
      if (k.type == TYPE_SHORT) GTIFKeySet(keys, k.key, TYPE_SHORT, 1, static_cast<int>(k.value));
      if (k.type == TYPE_DOUBLE) GTIFKeySet(keys, k.key, TYPE_DOUBLE, 1, k.value);
      if (k.type == TYPE_ASCII) GTIFKeySet(keys, k.key, TYPE_ASCII, 0, k.text);
    }
    GTIFWriteKeys(keys);
    GTIFFree(keys);
    const GeoKeys written = rawKeys(tiff);
    std::vector<std::uint16_t> stored = written.directory;
    stored.resize(stored.size() + c.tail, 0);
    TIFFSetField(tiff, TIFFTAG_GEOKEYDIRECTORY, static_cast<int>(stored.size()), stored.data());
    finishGreyGeoTiff(tiff);

    const auto result = run({file("in.tif"), file("out.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(std::string("korvane-run: georeferenced: ") + c.summary +
                                 ", placement from the image's GeoTIFF tags\n"),
              std::string::npos)
        << result.output;
    const GeoKeys got = storedKeys(file("out.tif"));
    EXPECT_EQ(got.directory, written.directory);
    EXPECT_EQ(got.doubles, written.doubles);
    EXPECT_EQ(got.ascii, written.ascii);
    EXPECT_EQ(readPlace(file("out.tif")).tie,
              (std::vector<double>(std::begin(tie), std::end(tie))));
  }
}

// A GeoTIFF's placement in each of its forms comes out as the same place:
// a whole matrix stays a matrix, a tie point away from the first pixel moves
// to it.
TEST_F(PlacedMapTest, EveryFormOfGeoTiffPlacementIsKept) {
  const struct {
    const char* name;
    std::vector<double> scale, tie, matrix;           // as written
    std::vector<double> mapScale, mapTie, mapMatrix;  // as the map has it
  } kCases[] = {
      {"a rotated matrix",
       {},
       {},
       {10, 1, 0, 5000, 2, -10, 0, 9000, 0, 0, 0, 0, 0, 0, 0, 1},
       {},
       {},
       {10, 1, 0, 5000, 2, -10, 0, 9000, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"a tie point at pixel (10, 20)",
       {30, 30, 0},
       {10, 20, 0, 500300, 4000600, 0},
       {},
       {30, 30, 0},
       {0, 0, 0, 500000, 4001200, 0},
       {}},
      // GDAL's default reading of a negative y scale: north up all the same.
      {"a negative y scale",
       {30, -30, 0},
       {10, 20, 0, 500300, 4000600, 0},
       {},
       {30, 30, 0},
       {0, 0, 0, 500000, 4001200, 0},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TIFF* tiff = greyGeoTiff(file("in.tif"));
    ASSERT_NE(tiff, nullptr);
    if (!c.matrix.empty()) TIFFSetField(tiff, TIFFTAG_GEOTRANSMATRIX, 16, c.matrix.data());
    if (!c.scale.empty()) TIFFSetField(tiff, TIFFTAG_GEOPIXELSCALE, 3, c.scale.data());
    if (!c.tie.empty()) TIFFSetField(tiff, TIFFTAG_GEOTIEPOINTS, 6, c.tie.data());
    finishGreyGeoTiff(tiff);
    const auto result = run({"-q", file("in.tif"), file("out.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    const MapPlace place = readPlace(file("out.tif"));
    EXPECT_EQ(place.scale, c.mapScale);
    EXPECT_EQ(place.tie, c.mapTie);
    EXPECT_EQ(place.matrix, c.mapMatrix);
  }
}

// A flag replaces a placement from the environment, but two placements from the environment have
// no order between them, so neither may quietly win.
TEST_F(PlacedMapTest, TwoPlacementsGivenToTheLibraryAreRefused) {
  image("bad.png");
  // Two placements at once, given to the library directly.
  korvane::testing::ChildOptions both;
  both.arguments = {"-q", file("bad.png"), file("map.tif")};
  // Each is acceptable on its own; it is having both that is refused. bad.png has no world file in
  // this test's folder, so nothing else can cause the failure.
  both.environment["KORVANE_MAP_GEOTRANSFORM"] = "0,1,0,0,0,-1";
  both.environment["KORVANE_MAP_BOUNDS"] = "0,1,1,0";
  both.mergeStandardError = true;
  const auto twice = korvane::testing::runProgram(KORVANE_RUN, "", both);
  // Counted as misuse, with status 2 and the usage line, though the options came from the
  // environment and not from the command line.
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.output,
            "korvane-run: the map options KORVANE_MAP_GEOTRANSFORM and KORVANE_MAP_BOUNDS both "
            "place the map; give one.\nusage: korvane-run [options] INPUT OUTPUT\n");
}

}  // namespace
}  // namespace korvane::mapdesc
