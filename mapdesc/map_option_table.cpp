/*
 * Describes the map options in one table and keeps sets of the values given for them. A row holds
 * what an option takes together with the words that document it, and findMapOption() leads from a
 * name to its row. A MapOptionSet stores values as text, each with its origin, in the table's
 * order; set() and addLine() fill it, and lookup() presents it as a function from full variable
 * names to text. overEnvironment() fills the gaps of such a set from the environment. Values are
 * stored here as they come: nothing in this code holds them against the row's kind or range.
 */
#include "mapdesc/map_option_table.h"

#include <algorithm>
#include <cassert>

#include "mapdesc/option_file.h"

namespace korvane::mapdesc {

// The table is built by the first call and stays unchanged until the process ends, so pointers to
// its rows and words may be kept. Names stand without the prefix, which variableOf() puts in
// front. The order of the rows is more than looks: it is the order of the Markdown table and of
// the entries of a MapOptionSet. A row can state only one range for its option: LEVEL's 1 to 22 is
// zstd's, and deflate's limit of 12 stands in the row's words alone, so the range by itself does
// not settle whether a level fits its codec.
const std::vector<MapOptionSpec>& mapOptionTable() {
  using K = OptionKind;
  using G = FlagGroup;
  // Meanings of different enums become plain ints so that one row type serves all options. Two
  // options may therefore use the same int for different things, and a meaning says something only
  // together with its option's name. Where an option takes words beside a count, the words'
  // meanings lie outside the count's range, so that neither can be taken for the other: THREADS
  // has `all` as 0 with counts from 1, OVERVIEWS has `auto` as -1 and `none` as 0 with counts from
  // 1, and QUALITY has `lossless` as 0 with 1 to 100. A new word needs such a value too.
  const auto m = [](auto meaning) { return static_cast<int>(meaning); };
  // Laid out by hand, a row an option: clang-format would put each field of
  // a row with words on a line of its own.
  // clang-format off
  static const std::vector<MapOptionSpec> kTable = {
      {"COMPRESS", K::kWords,
       {{"deflate", m(Compression::kDeflate)},
        {"zstd", m(Compression::kZstd)},
        {"lzw", m(Compression::kLzw)},
        {"none", m(Compression::kNone)},
        {"jpeg", m(Compression::kJpeg)},
        {"webp", m(Compression::kWebp)},
        {"lerc", m(Compression::kLerc)}},
       0, 0, "compress", G::kMap, "C", "deflate (default), zstd, lzw, none, jpeg, webp or lerc",
       "`deflate`, `zstd`, `lzw`, `none`, `jpeg` (8-bit grey, RGB, and RGBA with alpha as a "
       "mask), `webp` (8-bit RGB and RGBA), `lerc` (data rasters)",
       "`deflate`", "`--compress`", "deflate"},
      {"OVERVIEW_COMPRESS", K::kWords,
       {{"deflate", m(Compression::kDeflate)},
        {"zstd", m(Compression::kZstd)},
        {"lzw", m(Compression::kLzw)},
        {"none", m(Compression::kNone)},
        {"jpeg", m(Compression::kJpeg)},
        {"webp", m(Compression::kWebp)},
        {"lerc", m(Compression::kLerc)}},
       0, 0, "overview-compress", G::kMap, "C",
       "the overviews' compression: deflate, zstd, lzw, none, jpeg,\nwebp or lerc (default: the "
       "main image's)",
       "`deflate`, `zstd`, `lzw`, `none`, `jpeg`, `webp`, `lerc`, as `KORVANE_MAP_COMPRESS` "
       "takes them, for the overviews alone, as GDAL's COG driver's "
       "`OVERVIEW_COMPRESS` (a compression other than the main image's at its default level); "
       "with alpha, JPEG overviews only beside JPEG's main image (alpha is then a mask of every "
       "level)",
       "the main image's", "`--overview-compress`"},
      {"OVERVIEW_QUALITY", K::kInteger, {}, 1, 100, "overview-quality", G::kMap, "Q",
       "1 to 100 with jpeg and webp overviews (default: the main\nimage's quality, 75 with "
       "another codec)",
       "1 to 100 with `jpeg` and `webp` overviews, as GDAL's COG driver's `OVERVIEW_QUALITY`; "
       "refused with the others",
       "the main image's quality where the codec is its, or 75", "`--overview-quality`"},
      {"LEVEL", K::kInteger, {}, 1, 22, "level", G::kMap, "N",
       "1 to 12 with deflate (default 6), 1 to 22 with zstd (default 9):\nthe libraries' own "
       "levels",
       "1 to 12 with deflate, 1 to 22 with zstd, each library's own level (libdeflate's and "
       "zstd's); refused with `lzw` and `none`",
       "6 with deflate, 9 with zstd", "`--level`"},
      {"QUALITY", K::kInteger, {{"lossless", 0}}, 1, 100, "quality", G::kMap, "Q",
       "1 to 100 with jpeg and webp (default 75), or lossless\nwith webp",
       "1 to 100 with `jpeg` and `webp`, or `lossless` with `webp`; refused with the others", "75",
       "`--quality`", "75"},
      {"MAX_Z_ERROR", K::kNumber, {}, 0, 0, "max-z-error", G::kMap, "E",
       "LERC's largest error a sample may take (default 0:\nlossless)",
       "a number of 0 or more, with `lerc` only", "0: lossless", "`--max-z-error`"},
      {"PREDICTOR", K::kWords,
       {{"auto", m(Predictor::kAuto)},
        {"horizontal", m(Predictor::kHorizontal)},
        {"none", m(Predictor::kNone)}},
       0, 0, "predictor", G::kMap, "P",
       "auto (default: horizontal for 8- and 16-bit grey and\ncolour), horizontal or none",
       "`auto`, `horizontal`, `none`; `horizontal` is refused with `none`, `jpeg` and `webp` and "
       "below 8 bits per sample",
       "`auto`: horizontal for 8- and 16-bit grey and colour with `deflate`, `zstd` and `lzw`, "
       "none for palettes and 1- or 4-bit samples (where it makes files larger)",
       "`--predictor`", "auto"},
      {"THREADS", K::kInteger, {{"all", 0}}, 1, kMostThreads, "threads", G::kMap, "N",
       "threads that compress tiles: all (default) or a count", "`all`, or 1 to 1024",
       "`all`: as many as the cores the process may run on", "`--threads`", "all"},
      {"BLOCKSIZE", K::kPowerOfTwo, {}, kLeastTileSize, kMostTileSize, "blocksize", G::kMap, "N",
       "the tiles' width and height: 128 to 4096, a power of two\n(default 256)",
       "128 to 4096, a power of two", "`256`", "`--blocksize`", "256"},
      {"RESAMPLING", K::kWords,
       {{"nearest", m(Resampling::kNearest)},
        {"average", m(Resampling::kAverage)},
        {"rms", m(Resampling::kRms)},
        {"mode", m(Resampling::kMode)},
        {"min", m(Resampling::kMin)},
        {"max", m(Resampling::kMax)},
        {"med", m(Resampling::kMedian)},
        {"bilinear", m(Resampling::kBilinear)},
        {"cubic", m(Resampling::kCubic)},
        {"cubicspline", m(Resampling::kCubicSpline)},
        {"lanczos", m(Resampling::kLanczos)},
        {"gauss", m(Resampling::kGauss)}},
       0, 0, "resampling", G::kMap, "R",
       "how overview pixels are made: from each 2 x 2 by average\n(default; nearest for "
       "palettes), nearest, rms, mode, min,\nmax or med; by a kernel: bilinear, cubic, "
       "cubicspline,\nlanczos or gauss",
       "`average`, `nearest` (the top-left pixel), `rms`, `mode`, `min`, `max`, `med` (of each 2 "
       "x 2); `bilinear`, `cubic`, `cubicspline`, `lanczos`, `gauss` (kernels scaled to the "
       "levels' ratio); a palette takes `nearest` and `mode` only",
       "`average` (`nearest` for palettes)", "`--resampling`"},
      {"SAMPLES", K::kWords,
       {{"uint8", m(SampleType::kUint8)},
        {"int8", m(SampleType::kInt8)},
        {"uint16", m(SampleType::kUint16)},
        {"int16", m(SampleType::kInt16)},
        {"uint32", m(SampleType::kUint32)},
        {"int32", m(SampleType::kInt32)},
        {"float32", m(SampleType::kFloat32)},
        {"float64", m(SampleType::kFloat64)}},
       0, 0, "samples", G::kMap, "T",
       "a data raster's samples: uint8, int8, uint16, int16,\nuint32, int32, float32 or float64 "
       "(default: grey or\ncolour from the bits per pixel)",
       "`uint8`, `int8`, `uint16`, `int16`, `uint32`, `int32`, `float32`, `float64`, "
       "little-endian as sent; the bits per pixel must be the bands times the sample's bits",
       "none: grey, colour or palette from the bits per pixel", "`--samples`"},
      {"BANDS", K::kInteger, {}, 1, kMostBands, "bands", G::kMap, "N",
       "a data raster's bands: 1 to 255 (default 1)", "1 to 255 plain bands, pixel-interleaved",
       "1 with `KORVANE_MAP_SAMPLES`", "`--bands`"},
      {"ALPHA", K::kInteger, {}, 1, kMostBands, nullptr, G::kNone, nullptr, nullptr,
       "the number of a data raster's band that is alpha (marked so; its samples are kept as "
       "they come)",
       "none", "the TIFF's own alpha"},
      {"MASK", K::kSwitch, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "`yes`, `no` (or `true`, `false`, `on`, `off`, `1`, `0`, in any case): with `yes`, the "
       "alpha of 8-bit R, G, B, A, or a data raster's last band where it is "
       "`KORVANE_MAP_ALPHA`, is the map's mask (1 bit, deflate, beside each level, shown where "
       "alpha is not 0), not a band, whatever the compression, so that GDAL reads it as the "
       "mask beside a nodata value (which, beside alpha, GDAL would take for the mask instead) "
       "and beside bands whose alpha GDAL takes for no mask",
       "`no`: alpha is a band (the map's mask with `jpeg`)",
       "`yes` for an internal mask of the input beside nodata"},
      {"LAYOUT", K::kWords,
       {{"cog", m(Layout::kCloudOptimised)}, {"plain", m(Layout::kPlain)}},
       0, 0, "layout", G::kMap, "L", "cog (default: cloud-optimised) or plain", "`cog`, `plain`",
       "`cog`", "`--layout`", "cog"},
      {"OVERVIEWS", K::kInteger, {{"auto", -1}, {"none", 0}}, 1, 30, "overviews", G::kMap, "N",
       "overview levels: auto (default: halved until one fits in a\ntile), a count, or none (a "
       "tiled map of one level)",
       "`auto` (each level half the one before until one fits in a tile), `none`, or a count "
       "from 1 to 30, as GDAL's COG driver's `OVERVIEW_COUNT` (a count past `auto`'s halving on "
       "to one pixel at most)",
       "`auto`", "`--overviews`", "auto"},
      {"SRS", K::kText, {}, 0, 0, "srs", G::kPlace, "CRS",
       "the coordinate system: EPSG:n, AUTHORITY:CODE, WKT, a PROJ\nstring with a datum or "
       "ellipsoid, or a compound (EPSG:n+m)",
       "the coordinate system: `EPSG:n`, any `AUTHORITY:CODE` PROJ knows (`ESRI:102003`), WKT (any "
       "version, ESRI's too), a PROJ string that names its datum or ellipsoid (pipelines are "
       "refused), 2D geographic or projected, or a compound of one and a vertical system "
       "(`EPSG:32633+5773`); written as its EPSG code where exactly one is equivalent, otherwise as "
       "user-defined GeoTIFF keys of its datum, ellipsoid, prime meridian, units and projection "
       "(GeoTIFF 1.1's with a vertical part), a projection GeoTIFF has no keys for (Mollweide) as "
       "ESRI's WKT in the projected citation, as GDAL writes it, where that says the same system; "
       "anything else is refused, never guessed",
       "none", "`--srs` or `--a-srs` (or a `.prj` beside the input)", nullptr, "a-srs"},
      {"GEOKEYS", K::kNumbers, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "a GeoTIFF key directory, its header and entries as numbers from 0 to 65535, written as it "
       "is (with `KORVANE_MAP_GEODOUBLES`, the double parameters, and `KORVANE_MAP_GEOASCII`, the "
       "ASCII parameters without their final NUL); every entry must point inside them, and "
       "numbers past the entries the header counts are dropped; the raster type is "
       "`KORVANE_MAP_METADATA`'s `AREA_OR_POINT`; refused together with `KORVANE_MAP_SRS`",
       "none",
       "the input's own GeoTIFF keys, carried as they are (pixels as points as the item "
       "`AREA_OR_POINT=Point`)"},
      {"GEODOUBLES", K::kNumbers, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "the double parameters of `KORVANE_MAP_GEOKEYS`, numbers; read only with it", "none",
       "the input's own GeoTIFF keys"},
      {"GEOASCII", K::kText, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "the ASCII parameters of `KORVANE_MAP_GEOKEYS`, without their final NUL; read only with it",
       "none", "the input's own GeoTIFF keys"},
      {"GEOTRANSFORM", K::kNumbers, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "six numbers, GDAL's order: x of the upper-left corner, pixel width, row rotation, y of the "
       "upper-left corner, column rotation, pixel height; pixels must have an area",
       "none", "from a world file beside the input, or the input's GeoTIFF tags"},
      {"BOUNDS", K::kNumbers, {}, 0, 0, "ullr", G::kPlace, "ULX ULY LRX LRY",
       "the outer corners of the image, upper left and lower right",
       "four numbers: the outer corners, upper-left x and y, lower-right x and y, of an area; "
       "refused together with `KORVANE_MAP_GEOTRANSFORM`",
       "none", "`--ullr` or `--a-ullr`", nullptr, "a-ullr"},
      {"GCPS", K::kNumbers, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "ground control points, six numbers a point as GeoTIFF's tie points hold them: the "
       "column and row (from the image's upper-left corner, pixels as areas), 0, and x, y and z "
       "in the coordinate system; written as they are where GDAL reads them; refused together "
       "with `KORVANE_MAP_GEOTRANSFORM` and `KORVANE_MAP_BOUNDS`",
       "none", "the input's GeoTIFF tie points where they place it without a pixel size"},
      {"RPC", K::kNumbers, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "rational polynomial coefficients, the numbers of GDAL's RPC coefficients tag (50844), "
       "written as they are where GDAL reads them",
       "none", "the input's own RPC coefficients tag"},
      {"NODATA", K::kNumber, {}, 0, 0, "nodata", G::kPlace, "V",
       "the value of pixels with no data, or none: no nodata,\nthe input's own left out",
       "a whole number from 0 to the samples' largest value (255 for 8 bits), or for a data "
       "raster a value its sample type holds (see below), stored where GDAL and QGIS read it (the "
       "`GDAL_NODATA` tag); colour samples equal to it stay out of the "
       "overviews' means, and a 2 x 2 of nothing else stays nodata (alpha, being coverage, is the "
       "mean of all four); `none` (any case): no nodata, the input's own left out",
       "none", "`--nodata` or `--a-nodata`", nullptr, "a-nodata"},
      {"METADATA", K::kLines, {}, 0, 0, "mo", G::kMap, "KEY=VALUE",
       "metadata stored in the map, where GDAL and QGIS read it\n(given again: one more item)",
       "`KEY=VALUE` items, one a line: the key (up to the first `=`, empty too) and the value "
       "text without control characters but tab, line feed, carriage return and delete, their "
       "line feeds written as unit separators (0x1f) and its carriage returns as "
       "record separators (0x1e). `AREA_OR_POINT=Point` (any case) makes "
       "the pixels points where the map has GeoTIFF keys, as GDAL writes them: the raster type "
       "says so and the placement ties the first pixel's centre. GDAL's `TIFFTAG_DOCUMENTNAME`, "
       "`_IMAGEDESCRIPTION`, `_SOFTWARE`, `_DATETIME`, `_ARTIST`, `_HOSTCOMPUTER` and "
       "`_COPYRIGHT` (any case) are written as those TIFF tags, over the title, attribution, "
       "software and time, and `TIFFTAG_XRESOLUTION`, `_YRESOLUTION` (positive numbers) and "
       "`_RESOLUTIONUNIT` (1, 2 or 3) as the main image's resolution",
       "none", "`--mo`, once an item, after a TIFF's own (GDAL's, and its text tags but the "
       "software and time), which an item of the same key replaces"},
      {"BAND_METADATA", K::kLines, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "`N:KEY=VALUE` items of band N (from 1), one a line, stored where GDAL reads a band's "
       "metadata: the key and value as for `KORVANE_MAP_METADATA`; a band's key given again "
       "takes the last value. `STATISTICS_*` items give way to those `KORVANE_MAP_STATISTICS` "
       "computes",
       "none", "a TIFF's own, as GDAL reads them"},
      {"DESCRIPTIONS", K::kLines, {}, 0, 0, "description", G::kMap, "TEXT",
       "the next band's description, where GDAL and QGIS show it\n(given again: the band after)",
       "one band's description a line, the first band's first, text without control characters "
       "(a description's own line breaks written as unit separators, 0x1f); at most one a band",
       "none", "`--description`, once a band, or the TIFF's own"},
      {"COLOURS", K::kLines, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "the bands' colour interpretations, one a line, the first band's first, as GDAL names "
       "them (any case): `gray`, `palette`, `red`, `green`, `blue`, `alpha`, `hue`, "
       "`saturation`, `lightness`, `cyan`, `magenta`, `yellow`, `black`, `ycbcr_y`, `ycbcr_cb`, "
       "`ycbcr_cr`, `undefined`; at most one a band. A data raster's bands 1 to 3 red, green and "
       "blue make it RGB; colours the map's tags do not give are stored where GDAL reads them "
       "(its metadata)",
       "the tags': a palette, grey, or red, green, blue and alpha; a data raster's gray, then "
       "undefined (alpha for `KORVANE_MAP_ALPHA`)",
       "a TIFF data raster's own, as GDAL reads them, and those a TIFF's GDAL metadata gives"},
      {"STATISTICS", K::kSwitch, {}, 0, 0, "stats", G::kMap, nullptr,
       "each band's minimum, maximum, mean and standard deviation,\nstored where GDAL and QGIS "
       "read them",
       "`yes`, `no` (or `true`, `false`, `on`, `off`, `1`, `0`, in any case): each band's "
       "minimum, maximum, mean and standard deviation over its valid samples, stored as GDAL's "
       "`STATISTICS_*` band metadata (samples of 8 bits or more)",
       "`no`", "`--stats`", "no"},
      {"SCALE", K::kNumber, {}, 0, 0, "a-scale", G::kMap, "S",
       "each band's scale: a value is the band's sample times S\nplus its offset (default: none)",
       "a finite number: each band's scale, stored where GDAL reads it (its metadata), a value "
       "being the band's sample times the scale plus the offset",
       "none", "`--a-scale`"},
      {"OFFSET", K::kNumber, {}, 0, 0, "a-offset", G::kMap, "O",
       "each band's offset, added after its scale (default: none)",
       "a finite number: each band's offset, stored where GDAL reads it (its metadata)",
       "none", "`--a-offset`"},
      {"BAND_SCALES", K::kLines, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "one band's scale a line, the first band's first, a finite number or nothing (none); at "
       "most one a band; `KORVANE_MAP_SCALE` is every band's over them",
       "none",
       "a TIFF's own, as GDAL reads them, none where "
       "`KORVANE_MAP_SCALE` or `KORVANE_MAP_OFFSET` is set (as gdal_translate)"},
      {"BAND_OFFSETS", K::kLines, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "one band's offset a line, as `KORVANE_MAP_BAND_SCALES`; `KORVANE_MAP_OFFSET` is every "
       "band's over them",
       "none",
       "a TIFF's own, as GDAL reads them, none where "
       "`KORVANE_MAP_SCALE` or `KORVANE_MAP_OFFSET` is set (as gdal_translate)"},
      {"UNITS", K::kLines, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "one band's unit type a line (`metre`, `ft`), the first band's first, text without "
       "control characters, nothing for none; at most one a band; stored where GDAL reads it",
       "none",
       "a TIFF's own, as GDAL reads them, none where "
       "`KORVANE_MAP_SCALE` or `KORVANE_MAP_OFFSET` is set (as gdal_translate)"},
      {"TEMPORARY", K::kWords, {{"unnamed", 0}, {"named", 1}}, 0, 0, nullptr, G::kNone, nullptr,
       nullptr,
       "`unnamed`, `named`: named temporary files even where the file system has unnamed ones",
       "`unnamed`", "(none)", "unnamed"},
      {"OPTIONS_FILE", K::kText, {}, 0, 0, nullptr, G::kNone, nullptr, nullptr,
       "the path of a file of map options too large for the environment (one string of it "
       "holds at most 128 KiB on Linux): `KORVANE_MAP_NAME=VALUE` entries, each ended by a NUL, "
       "read as if set in the environment and over it; made by the one who starts the "
       "converter, who removes it",
       "none", "the client library, for values that do not fit the environment"},
  };
  // clang-format on
  return kTable;
}

// Compares names exactly, case included and without the prefix: COMPRESS is found, while
// `compress` or a full variable name gives nullptr. The pointer leads into the table itself, not
// to a copy, which is what lets set() work out a row's position from it. Callers in this code that
// use the result at once, such as wordOf(), need a name that is in the table.
const MapOptionSpec* findMapOption(const std::string& name) {
  for (const MapOptionSpec& spec : mapOptionTable()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Gives the full name under which an option stands in the environment, the same form that lookup()
// compares with. The name has to be one of the table's. The assertion tells of a mistyped one in
// builds that keep assertions; with NDEBUG defined, the prefix and the unknown name are joined all
// the same.
std::string variableOf(const std::string& name) {
  assert(findMapOption(name) != nullptr);
  return kMapOptionPrefix + name;
}

// Goes the opposite way to reading a word: from the number a word stands for back to its text.
// THREADS with 0 gives "all", but THREADS with 8 gives nullptr, since 8 is a plain count and no
// word, so callers have to be ready for nullptr. If two words of an option shared a meaning, the
// first in the row would be returned. The name must be in the table, as the row is used without a
// test.
const char* wordOf(const std::string& name, int meaning) {
  for (const OptionWord& word : findMapOption(name)->words) {
    if (word.meaning == meaning) return word.word;
  }
  return nullptr;
}

// Writes the documentation's table from the same rows the program uses, so a changed row changes
// both. Options without a command-line flag get a line too, with their source in the last column.
// The flag's own help text is left out: it has line breaks, which would split a Markdown row. For
// the same reason the values, default and source of a row must be kept free of line breaks and of
// '|', which would start another column.
std::string mapOptionTableMarkdown() {
  std::string text = "| Option | Values | Default | `korvane-run` |\n|---|---|---|---|\n";
  for (const MapOptionSpec& spec : mapOptionTable()) {
    // The chain starts with a std::string so that each + appends text; a literal and a plain char
    // pointer cannot be added to each other. The four cells follow the order of the heading above,
    // and a column added to one has to be added to the other and to the dashes.
    text += std::string("| `") + kMapOptionPrefix + spec.name + "` | " + spec.values + " | " +
            spec.byDefault + " | " + spec.source + " |\n";
  }
  return text;
}

// Keeps at most one entry a name: a second value replaces the first, and its origin goes with it,
// so that from() speaks of the value find() returns. The value is taken as it is, empty text
// included, which counts as given. An unknown name must not get in, because the sort below needs a
// row for each entry.
void MapOptionSet::set(const std::string& name, const std::string& value, const std::string& from) {
  assert(findMapOption(name) != nullptr);
  for (Entry& entry : values_) {
    if (entry.name == name) {
      // An entry already there keeps its place, which is right for its name, so this path returns
      // without sorting.
      entry.value = value;
      entry.from = from;
      return;
    }
  }
  values_.push_back({name, value, from});
  // The table's order, whatever order they were set in.
  const auto rank = [](const Entry& entry) {
    // The distance from the table's first row is the option's index: COMPRESS is 0, LEVEL 3 and
    // THREADS 7. Both pointers must be into the same table for the subtraction to mean anything,
    // so a nullptr from an unknown name would give no usable rank.
    return findMapOption(entry.name) - mapOptionTable().data();
  };
  // Sorting after each new name keeps the entries in order at any time, and readers such as
  // entries() need not sort. Setting THREADS (7) and then LEVEL (3) leaves LEVEL before THREADS.
  // Names occur once, so no two ranks are equal. The sort moves the strings about, which is why
  // pointers taken from the set earlier do not outlast a call that adds an option.
  std::stable_sort(values_.begin(), values_.end(),
                   [&rank](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
}

// Builds the text of an option that holds one item or band a line: "A=1" and then "B=2" become
// "A=1" and "B=2" with a line feed between them. The option's kind is not looked at, so the caller
// must choose one that takes lines. The origin is a single text for the whole value, and the last
// line's replaces those before it.
void MapOptionSet::addLine(const std::string& name, const std::string& value,
                           const std::string& from) {
  // An empty first line still counts as given, since find() returns a pointer to empty text for
  // it. Adding "" and then "height" therefore yields a line feed and "height", which keeps the
  // second band's text on the second line. The joined text is complete before set() runs, so
  // `given` is not read after the entry it points into has changed.
  const std::string* given = find(name);
  set(name, given == nullptr ? value : *given + "\n" + value, from);
}

// nullptr means that the option was not given, a pointer to empty text that it was given as empty;
// addLine() and overEnvironment() depend on the difference. The pointer leads into the set, so use
// or copy the text before the set is changed or destroyed.
const std::string* MapOptionSet::find(const std::string& name) const {
  for (const Entry& entry : values_) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

// Returns a copy, which later changes to the set do not touch. Empty text comes back both for an
// option that was not given and for one set with an empty origin; find() tells the two apart.
std::string MapOptionSet::from(const std::string& name) const {
  for (const Entry& entry : values_) {
    if (entry.name == name) return entry.from;
  }
  return "";
}

// The function returned holds a copy of `fallback` but only a pointer to this set, so the set must
// outlive it and must not be moved away meanwhile. Because it reads the entries when called, it
// also sees values set after it was made. Text it returns from the set is good until the set
// changes; how long text from `fallback` lasts is up to `fallback`.
OptionLookup MapOptionSet::lookup(OptionLookup fallback) const {
  return [this, fallback](const std::string& full) -> const char* {
    for (const Entry& entry : values_) {
      // Entries hold short names and callers ask by full ones, so the prefix is added for the
      // comparison. An entry with an empty value is an answer as well: it returns "" and hides
      // whatever the fallback has for that name. Names that match no entry, those unknown to the
      // table among them, go on to the fallback.
      if (kMapOptionPrefix + entry.name == full) return entry.value.c_str();
    }
    return fallback(full);
  };
}

// Copies the options out as short names with their values, in the table's order and without their
// origins. The pairs share nothing with the set, so they stay good when it changes.
std::vector<std::pair<std::string, std::string>> MapOptionSet::entries() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Entry& entry : values_) pairs.emplace_back(entry.name, entry.value);
  return pairs;
}

// Settles each option by precedence: what `given` holds stays, and the environment supplies the
// rest. With LEVEL=12 given, and LEVEL=6 and THREADS=4 in the environment, the result has LEVEL 12
// with its old origin and THREADS 4 with the variable's name as its origin. The argument is not
// changed; the work is done on a copy. An option given as empty text counts as given too, and so
// keeps the environment's value out.
MapOptionSet overEnvironment(const MapOptionSet& given, const OptionLookup& environment) {
  MapOptionSet resolved = given;
  // The table is walked, not the environment, so a variable with the prefix but a name the table
  // lacks is passed over without an error.
  for (const MapOptionSpec& spec : mapOptionTable()) {
    // The file of options is the client's to make and name, not a choice.
    if (given.find(spec.name) != nullptr || spec.name == std::string(kOptionsFileOption)) continue;
    const std::string variable = variableOf(spec.name);
    const char* value = environment(variable);
    // A variable set to empty text is treated like one that is not set, unlike an empty value in
    // `given`. set() copies the text before the next variable is asked for, so `environment` may
    // reuse its buffer between calls, as getenv() is allowed to.
    if (value != nullptr && value[0] != '\0') resolved.set(spec.name, value, variable);
  }
  return resolved;
}

}  // namespace korvane::mapdesc
