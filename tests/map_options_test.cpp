/*
 * Checks how map options given as text become a MapOptions, how wrong ones are refused, and how
 * flags and environment are merged. Tests put variable names and values in a map, pass it through
 * the read helper to readMapOptions, and compare the fields it filled or its message word for
 * word. Two tests walk mapOptionTable, so a row of a kind they handle is tried without a new case,
 * and another searches the documentation on disk for the table's text. The last two work on
 * MapOptionSet, which keeps one value for an option. The tests share no state: the lookups answer
 * from local maps instead of the process's environment.
 */
#include "mapdesc/map_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>

#include "mapdesc/map_option_table.h"

namespace korvane::mapdesc {
namespace {

// What one call of read gives back: the reader's verdict, the options it filled and its message.
// The verdict has no initialiser, so a Read means something only once read has assigned it.
struct Read {
  bool ok;
  // Several checks below look at this without asking for ok first; for those, a refusal would have
  // to show in the value compared.
  MapOptions options;
  std::string error;
};

// Runs the reader over a made-up environment. The keys are whole variable names, such as
// KORVANE_MAP_LEVEL, not the table's short ones, and a name left out is unset, so an empty map
// asks for the defaults.
Read read(const std::map<std::string, std::string>& set) {
  Read result;
  result.ok = readMapOptions(
      [&set](const std::string& name) -> const char* {
        // Null stands for unset, while a value set to nothing comes back as a pointer to an empty
        // string; the reader is tested with both. The pointer leads into the caller's map, which
        // is alive for the whole call.
        const auto found = set.find(name);
        return found == set.end() ? nullptr : found->second.c_str();
      },
      &result.options, &result.error);
  return result;
}

TEST(MapOptions, DefaultsWhenNothingIsSet) {
  const Read r = read({});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.compression, Compression::kDeflate);
  EXPECT_EQ(effectiveLevel(r.options), 6);
  EXPECT_EQ(r.options.predictor, Predictor::kAuto);
  // Only a lower bound is held: whatever count is chosen, there must be at least one thread to do
  // the work.
  EXPECT_GE(effectiveThreads(r.options), 1);
  EXPECT_EQ(r.options.layout, Layout::kCloudOptimised);
}

// Accepted values, group by group, each compared with the fields it ends in. Where ASSERT_TRUE on
// ok comes first, a refusal stops the test with the reader's message instead of a row of wrong
// fields.
TEST(MapOptions, ValuesTaken) {
  const Read zstd = read({{"KORVANE_MAP_COMPRESS", "zstd"}});
  ASSERT_TRUE(zstd.ok);
  // No level is given, so this is zstd's own default, 9, and not the 6 of deflate: the default
  // follows the compression.
  EXPECT_EQ(effectiveLevel(zstd.options), 9);

  // The level is 22, which deflate would refuse, as it stops at 12. So this also shows that a
  // level is judged by the compression set beside it. The order of the entries has no part in it,
  // since the reader asks for each variable by name.
  const Read all = read({{"KORVANE_MAP_COMPRESS", "zstd"},
                         {"KORVANE_MAP_LEVEL", "22"},
                         {"KORVANE_MAP_PREDICTOR", "none"},
                         {"KORVANE_MAP_THREADS", "3"},
                         {"KORVANE_MAP_LAYOUT", "plain"},
                         {"KORVANE_MAP_TEMPORARY", "named"}});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.options.compression, Compression::kZstd);
  EXPECT_EQ(effectiveLevel(all.options), 22);
  EXPECT_EQ(all.options.predictor, Predictor::kNone);
  EXPECT_EQ(effectiveThreads(all.options), 3);
  EXPECT_EQ(all.options.layout, Layout::kPlain);
  EXPECT_TRUE(all.options.namedTemporaries);

  // Only acceptance is checked here; that each word belongs to its meaning is held against the
  // table further down.
  for (const char* value : {"deflate", "lzw", "none"}) {
    EXPECT_TRUE(read({{"KORVANE_MAP_COMPRESS", value}}).ok) << value;
  }
  // Every range at both of its ends.
  EXPECT_EQ(effectiveLevel(read({{"KORVANE_MAP_LEVEL", "1"}}).options), 1);
  // With no compression set, deflate's range applies, and 12 is its top; 0 and 13 are among the
  // refusals below.
  EXPECT_EQ(effectiveLevel(read({{"KORVANE_MAP_LEVEL", "12"}}).options), 12);
  EXPECT_EQ(
      effectiveLevel(read({{"KORVANE_MAP_COMPRESS", "zstd"}, {"KORVANE_MAP_LEVEL", "1"}}).options),
      1);
  EXPECT_EQ(effectiveThreads(read({{"KORVANE_MAP_THREADS", "1"}}).options), 1);
  EXPECT_EQ(effectiveThreads(read({{"KORVANE_MAP_THREADS", "1024"}}).options), 1024);
  // Which count this leads to is not checked. The field it sets becomes 0, as a later test holds.
  EXPECT_TRUE(read({{"KORVANE_MAP_THREADS", "all"}}).ok);
  EXPECT_EQ(read({}).options.tileSize, 256);
  // A data raster: either option makes one, the other then uint8 or 1.
  EXPECT_EQ(read({}).options.samples, SampleType::kUnset);
  // The sample type is not given, so the band count alone has to turn kUnset into kUint8. The next
  // read goes the other way round, with the type given and the count left at 1.
  const Read bands = read({{"KORVANE_MAP_BANDS", "255"}});
  EXPECT_EQ(bands.options.samples, SampleType::kUint8);
  EXPECT_EQ(bands.options.bands, 255);
  const Read floats = read({{"KORVANE_MAP_SAMPLES", "float64"}});
  EXPECT_EQ(floats.options.samples, SampleType::kFloat64);
  EXPECT_EQ(floats.options.bands, 1);
  // A quality is refused unless jpeg or webp is the compression, so one of them is set beside it
  // each time. 75 is what jpeg gets when no quality is given.
  EXPECT_EQ(effectiveQuality(read({{"KORVANE_MAP_COMPRESS", "jpeg"}}).options), 75);
  EXPECT_EQ(effectiveQuality(
                read({{"KORVANE_MAP_COMPRESS", "jpeg"}, {"KORVANE_MAP_QUALITY", "1"}}).options),
            1);
  // This word is no number and lands in a flag of its own. Only webp takes it; with jpeg the same
  // word is refused below.
  EXPECT_TRUE(read({{"KORVANE_MAP_COMPRESS", "webp"}, {"KORVANE_MAP_QUALITY", "lossless"}})
                  .options.lossless);
  // Metadata one item a line, a key given again keeps its last value, a
  // value's line breaks as unit and record separators.
  const Read items = read({{"KORVANE_MAP_METADATA",
                            "B=1\nA=x=y\tz\nB=2\nEMPTY=\nLINES=a\x1f\x1e\x1f\x1e"
                            "b\x1f"}});
  ASSERT_TRUE(items.ok) << items.error;
  // B is given as 1 and later as 2: it keeps its first place and takes its last value, so it still
  // stands before A. A's text is cut at its first '=', which leaves the second one in the value
  // x=y. In LINES each 0x1f has become a line feed and each 0x1e a carriage return, in the order
  // they came.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "2"}, {"A", "x=y\tz"}, {"EMPTY", ""}, {"LINES", "a\n\r\n\rb\n"}};
  EXPECT_EQ(items.options.metadata, expected);
  // Keys as GDAL writes and reads them: spaces, a digit first, any text
  // but '=' and control characters, line breaks kept, empty too.
  const Read oddKeys = read({{"KORVANE_MAP_METADATA", "my key=1\n 9B/\xc3\xa9=2\nl\x1fk\t=3\n=4"},
                             {"KORVANE_MAP_BAND_METADATA", "1:9A b=1"}});
  ASSERT_TRUE(oddKeys.ok) << oddKeys.error;
  // A key is everything before the first '=', untrimmed: the second keeps its leading space and
  // the third its tab at the end, and '=4' gives a key with no characters. The comparison includes
  // the order in which the lines came.
  const std::vector<std::pair<std::string, std::string>> odd = {
      {"my key", "1"}, {" 9B/\xc3\xa9", "2"}, {"l\nk\t", "3"}, {"", "4"}};
  EXPECT_EQ(oddKeys.options.metadata, odd);
  // The size is asserted because the next line reads element 0, which must not happen on an empty
  // list. The text was '1:9A b=1': the band number ends at the colon, so a key may begin with a
  // digit.
  ASSERT_EQ(oddKeys.options.bandMetadata.size(), 1u);
  EXPECT_EQ(oddKeys.options.bandMetadata[0].name, "9A b");
  // The way back from a value to its line, with the same result as the LINES item read above. The
  // literal is cut before the b because a hex escape takes in every hex digit that follows, and b
  // is one.
  EXPECT_EQ(mapdesc::itemLine("LINES", "a\n\r\n\rb\n"),
            "LINES=a\x1f\x1e\x1f\x1e"
            "b\x1f");
  // Bands are counted from 0 in the options and from 1 in the text, so band 2 is written as 3. The
  // carriage return and the line feed are exchanged one by one, in their order, not as a pair.
  EXPECT_EQ(mapdesc::bandItemLine({2, "K", "p\r\nq"}),
            "3:K=p\x1e\x1f"
            "q");
  // Descriptions one a line, their own line breaks as unit separators;
  // colours one a line, GDAL's names in any case.
  const Read bandItems = read({{"KORVANE_MAP_DESCRIPTIONS", "first\x1fsecond\tline\n\nlast"},
                               {"KORVANE_MAP_COLOURS", "red\nGREEN\nBlue\nundefined\nalpha"}});
  ASSERT_TRUE(bandItems.ok) << bandItems.error;
  // A line's place is its band, so the empty line counts as a second band without a description,
  // and 'last' stays with the third. A tab is kept, though other control characters, such as a
  // carriage return, are refused.
  EXPECT_EQ(bandItems.options.bandDescriptions,
            (std::vector<std::string>{"first\nsecond\tline", "", "last"}));
  using mapdesc::BandColour;
  // GREEN and Blue are taken whatever their case, unlike the compression words, where DEFLATE is
  // refused.
  EXPECT_EQ(bandItems.options.bandColours,
            (std::vector<BandColour>{BandColour::kRed, BandColour::kGreen, BandColour::kBlue,
                                     BandColour::kUndefined, BandColour::kAlpha}));
  // A band's items N:KEY=VALUE, a band's key given again keeping its last
  // value; each band's scale, offset and unit one a line, nothing for none.
  const Read perBand = read({{"KORVANE_MAP_BAND_METADATA", "2:B=1\n1:B=x:y\x1fz\n2:B=2\n255:C="},
                             {"KORVANE_MAP_BAND_SCALES", "0.1\n\n-2e3"},
                             {"KORVANE_MAP_BAND_OFFSETS", "\n-100"},
                             {"KORVANE_MAP_UNITS", "metre\n\nft"}});
  ASSERT_TRUE(perBand.ok) << perBand.error;
  const auto& got = perBand.options.bandMetadata;
  ASSERT_EQ(got.size(), 3u);
  // Bands from 0, as held: '2:B' belongs to 1 and '255:C' to 254. Band 2's B was given twice and
  // keeps its first place with the last value, while band 1's B is another item, since band and
  // key together tell items apart. Only the first colon ends the band number, so x:y keeps its
  // own.
  const std::vector<std::tuple<int, std::string, std::string>> wanted = {
      {1, "B", "2"}, {0, "B", "x:y\nz"}, {254, "C", ""}};
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(std::make_tuple(got[k].band, got[k].name, got[k].value), wanted[k]) << k;
  }
  // A missing scale is kept apart from any number, and it holds the band's place: -2e3 belongs to
  // the third band, not to the second.
  EXPECT_EQ(perBand.options.bandScales,
            (std::vector<std::optional<double>>{0.1, std::nullopt, -2e3}));
  // The text starts with a line feed, so the first band has no offset and -100 is the second's.
  // The list is as long as the lines given: it is not filled up to the three bands that have a
  // scale line.
  EXPECT_EQ(perBand.options.bandOffsets, (std::vector<std::optional<double>>{std::nullopt, -100}));
  // Units have no separate mark for a missing one; an empty line simply becomes an empty string.
  EXPECT_EQ(perBand.options.bandUnits, (std::vector<std::string>{"metre", "", "ft"}));
  EXPECT_EQ(mapdesc::descriptionLine("a\nb\tc"),
            "a\x1f"
            "b\tc");
  // -1 means that no time was given. It cannot be 0, since 0 is a time that may be asked for, as
  // the next check does.
  EXPECT_EQ(read({}).options.creationTime, -1);
  EXPECT_EQ(read({{"SOURCE_DATE_EPOCH", "0"}}).options.creationTime, 0);
  // The last second accepted, far beyond what 32 bits hold, so the field must be a wider integer.
  // One second more is refused below.
  EXPECT_EQ(read({{"SOURCE_DATE_EPOCH", "253402300799"}}).options.creationTime, 253402300799);
  // Set to nothing is unset, as other tools that honour it take it.
  const Read unsetEpoch = read({{"SOURCE_DATE_EPOCH", ""}});
  EXPECT_TRUE(unsetEpoch.ok) << unsetEpoch.error;
  EXPECT_EQ(unsetEpoch.options.creationTime, -1);
  EXPECT_EQ(read({{"KORVANE_MAP_BLOCKSIZE", "128"}}).options.tileSize, 128);
  EXPECT_EQ(read({{"KORVANE_MAP_BLOCKSIZE", "4096"}}).options.tileSize, 4096);
  // Set to nothing is not set: one placement taken back, the other kept.
  const Read taken = read({{"KORVANE_MAP_GEOTRANSFORM", ""},
                           {"KORVANE_MAP_BOUNDS", "0,1,1,0"},
                           {"KORVANE_MAP_LEVEL", ""}});
  ASSERT_TRUE(taken.ok) << taken.error;
  // The flag shows whether a placement was read at all, so an empty variable must leave it false
  // rather than give a transform of zeros.
  EXPECT_FALSE(taken.options.hasTransform);
  EXPECT_TRUE(taken.options.hasCorners);
  // The level was set to nothing as well: it falls back to deflate's default instead of being
  // refused as no number.
  EXPECT_EQ(effectiveLevel(taken.options), 6);
  // GeoTIFF keys with their parameters, the highest SHORT among them.
  const Read keys =
      read({{"KORVANE_MAP_GEOKEYS", "1,1,0,3,1024,0,1,65535,1026,34737,6,0,3082,34736,1,0"},
            {"KORVANE_MAP_GEODOUBLES", "500000"},
            {"KORVANE_MAP_GEOASCII", "named|"}});
  ASSERT_TRUE(keys.ok) << keys.error;
  // A key directory is four numbers of header, the fourth being the count of entries, then four
  // numbers an entry: 4 + 3 * 4 = 16. The entry for 1026 takes 6 characters from position 0 of the
  // text, exactly the length of 'named|', and the one for 3082 takes the first double, so both
  // point inside their parameters.
  EXPECT_EQ(keys.options.geoKeys.directory.size(), 16u);
  EXPECT_EQ(keys.options.geoKeys.doubles, std::vector<double>{500000});
  EXPECT_EQ(keys.options.geoKeys.ascii, "named|");
  // Numbers past the entries are no key's, and are dropped.
  const Read tail = read({{"KORVANE_MAP_GEOKEYS", "1,1,0,1,1024,0,1,1,0,0,0,0"}});
  ASSERT_TRUE(tail.ok) << tail.error;
  // The header announces one entry, so 4 + 4 = 8 of the 12 numbers stay. The opposite, fewer
  // numbers than the entries take, is refused below.
  EXPECT_EQ(tail.options.geoKeys.directory,
            (std::vector<std::uint16_t>{1, 1, 0, 1, 1024, 0, 1, 1}));
  // Taken here because deflate is the default compression; beside none or jpeg the same word is
  // refused.
  EXPECT_TRUE(read({{"KORVANE_MAP_PREDICTOR", "horizontal"}}).ok);
}

// A switch takes GDAL's words for one, in any case.
TEST(MapOptions, SwitchesTakeGdalsWords) {
  // Both meanings appear in several spellings. The match is on whole words: 'y', 'yess' and '2'
  // are refused in the next test.
  static const struct {
    const char* word;
    bool meaning;
  } kCases[] = {{"yes", true},  {"YES", true}, {"True", true}, {"on", true},
                {"1", true},    {"no", false}, {"No", false},  {"false", false},
                {"OFF", false}, {"0", false},  {"TRUE", true}, {"oN", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    const Read r = read({{"KORVANE_MAP_STATISTICS", c.word}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.statistics, c.meaning);
  }
}

// Each case gives the variables to set and the complete message. Messages are compared whole, so a
// new word in one of the lists, or a change in the reader's wording, has to be repeated here.
// Control characters in a value come back in the message just as they were given.
TEST(MapOptions, WrongValuesAreRefusedByName) {
  // Values at a limit lie one step outside it: levels 0 and 13 for 1 to 12, 256 for 255 bands,
  // 1025 for 1024 threads. 384 lies inside 128 to 4096 but is no power of two, and the band number
  // '01' fails on its leading zero. A list is refused for one bad line: '0.1\nx' fails although
  // its first number is good.
  static const struct {
    // Several variables, because some refusals rest on a pair: level 5 is a good level, but not
    // beside lzw. The message then names the option that does not fit, KORVANE_MAP_LEVEL, and not
    // the compression. Where two options give the same thing, such as bounds and ground control
    // points, it names both.
    std::map<std::string, std::string> set;
    const char* error;
  } kCases[] = {
      {{{"KORVANE_MAP_COMPRESS", "png"}},
       "the map option KORVANE_MAP_COMPRESS is 'png'; it takes deflate, zstd, lzw, none, jpeg, "
       "webp or lerc."},
      {{{"KORVANE_MAP_COMPRESS", "DEFLATE"}},
       "the map option KORVANE_MAP_COMPRESS is 'DEFLATE'; it takes deflate, zstd, lzw, none, jpeg, "
       "webp or lerc."},
      {{{"KORVANE_MAP_LEVEL", "13"}},
       "the map option KORVANE_MAP_LEVEL is '13'; it takes 1 to 12 with deflate."},
      {{{"KORVANE_MAP_LEVEL", "0"}},
       "the map option KORVANE_MAP_LEVEL is '0'; it takes 1 to 12 with deflate."},
      {{{"KORVANE_MAP_LEVEL", "6 "}},
       "the map option KORVANE_MAP_LEVEL is '6 '; it takes 1 to 12 with deflate."},
      {{{"KORVANE_MAP_COMPRESS", "zstd"}, {"KORVANE_MAP_LEVEL", "23"}},
       "the map option KORVANE_MAP_LEVEL is '23'; it takes 1 to 22 with zstd."},
      {{{"KORVANE_MAP_COMPRESS", "lzw"}, {"KORVANE_MAP_LEVEL", "5"}},
       "the map option KORVANE_MAP_LEVEL is '5'; it takes a level only with deflate or zstd."},
      {{{"KORVANE_MAP_PREDICTOR", "2"}},
       "the map option KORVANE_MAP_PREDICTOR is '2'; it takes auto, horizontal or none."},
      {{{"KORVANE_MAP_COMPRESS", "none"}, {"KORVANE_MAP_PREDICTOR", "horizontal"}},
       "the map option KORVANE_MAP_PREDICTOR is 'horizontal'; it takes horizontal only with "
       "deflate, zstd or lzw."},
      {{{"KORVANE_MAP_COMPRESS", "jpeg"}, {"KORVANE_MAP_PREDICTOR", "horizontal"}},
       "the map option KORVANE_MAP_PREDICTOR is 'horizontal'; it takes horizontal only with "
       "deflate, zstd or lzw."},
      {{{"KORVANE_MAP_COMPRESS", "jpeg"}, {"KORVANE_MAP_LEVEL", "5"}},
       "the map option KORVANE_MAP_LEVEL is '5'; it takes a level only with deflate or zstd."},
      {{{"KORVANE_MAP_QUALITY", "75"}},
       "the map option KORVANE_MAP_QUALITY is '75'; it takes a quality only with jpeg or webp."},
      {{{"KORVANE_MAP_COMPRESS", "jpeg"}, {"KORVANE_MAP_QUALITY", "lossless"}},
       "the map option KORVANE_MAP_QUALITY is 'lossless'; it takes 1 to 100 with jpeg."},
      {{{"KORVANE_MAP_COMPRESS", "webp"}, {"KORVANE_MAP_QUALITY", "101"}},
       "the map option KORVANE_MAP_QUALITY is '101'; it takes 1 to 100, or lossless, with webp."},
      {{{"KORVANE_MAP_COMPRESS", "jpeg"}, {"KORVANE_MAP_QUALITY", "0"}},
       "the map option KORVANE_MAP_QUALITY is '0'; it takes 1 to 100 with jpeg."},
      {{{"KORVANE_MAP_THREADS", "0"}},
       "the map option KORVANE_MAP_THREADS is '0'; it takes all or a count from 1 to 1024."},
      {{{"KORVANE_MAP_THREADS", "99999999999"}},
       "the map option KORVANE_MAP_THREADS is '99999999999'; it takes all or a count from 1 to "
       "1024."},
      {{{"KORVANE_MAP_BLOCKSIZE", "384"}},
       "the map option KORVANE_MAP_BLOCKSIZE is '384'; it takes a power of two from 128 to 4096."},
      {{{"KORVANE_MAP_BLOCKSIZE", "64"}},
       "the map option KORVANE_MAP_BLOCKSIZE is '64'; it takes a power of two from 128 to 4096."},
      {{{"KORVANE_MAP_BLOCKSIZE", "8192"}},
       "the map option KORVANE_MAP_BLOCKSIZE is '8192'; it takes a power of two from 128 to 4096."},
      {{{"KORVANE_MAP_METADATA", "A=\x1b[2J"}},
       "the map option KORVANE_MAP_METADATA is 'A=\x1b[2J'; it takes KEY=VALUE, the key and the "
       "value text without control characters but tab, line feed, carriage return and delete, the "
       "key without '=', one a line (a value's line feeds as unit separators, 0x1f, its carriage "
       "returns as record separators, 0x1e)."},
      {{{"KORVANE_MAP_BAND_METADATA", "0:A=1"}},
       "the map option KORVANE_MAP_BAND_METADATA is '0:A=1'; it takes N:KEY=VALUE, the band N from "
       "1 to 255, then KEY=VALUE, the key and the value text without control characters but tab, "
       "line feed, carriage return and delete, the key without '=', one a line (a value's line "
       "feeds as unit separators, 0x1f, its carriage returns as record separators, 0x1e)."},
      {{{"KORVANE_MAP_BAND_METADATA", "256:A=1"}},
       "the map option KORVANE_MAP_BAND_METADATA is '256:A=1'; it takes N:KEY=VALUE, the band N "
       "from 1 to 255, then KEY=VALUE, the key and the value text without control characters but "
       "tab, line feed, carriage return and delete, the key without '=', one a line (a value's "
       "line feeds as unit separators, 0x1f, its carriage returns as record separators, 0x1e)."},
      {{{"KORVANE_MAP_BAND_METADATA", "01:A=1"}},
       "the map option KORVANE_MAP_BAND_METADATA is '01:A=1'; it takes N:KEY=VALUE, the band N "
       "from 1 to 255, then KEY=VALUE, the key and the value text without control characters but "
       "tab, line feed, carriage return and delete, the key without '=', one a line (a value's "
       "line feeds as unit separators, 0x1f, its carriage returns as record separators, 0x1e)."},
      {{{"KORVANE_MAP_BAND_METADATA", "A=1"}},
       "the map option KORVANE_MAP_BAND_METADATA is 'A=1'; it takes N:KEY=VALUE, the band N from 1 "
       "to 255, then KEY=VALUE, the key and the value text without control characters but tab, "
       "line feed, carriage return and delete, the key without '=', one a line (a value's line "
       "feeds as unit separators, 0x1f, its carriage returns as record separators, 0x1e)."},
      {{{"KORVANE_MAP_BAND_SCALES", "0.1\nx"}},
       "the map option KORVANE_MAP_BAND_SCALES is '0.1\nx'; it takes one band's finite number a "
       "line, the first band's first (an empty line: none)."},
      {{{"KORVANE_MAP_BAND_SCALES", "inf"}},
       "the map option KORVANE_MAP_BAND_SCALES is 'inf'; it takes one band's finite number a line, "
       "the first band's first (an empty line: none)."},
      {{{"KORVANE_MAP_UNITS", "m\x07"}},
       "the map option KORVANE_MAP_UNITS is 'm\x07'; it takes one band's unit a line, the first "
       "band's first, text without control characters."},
      {{{"KORVANE_MAP_DESCRIPTIONS", "a\rb"}},
       "the map option KORVANE_MAP_DESCRIPTIONS is 'a\rb'; it takes one band's description a "
       "line, text without control characters (its own line breaks as unit separators)."},
      {{{"KORVANE_MAP_COLOURS", "red\nnir"}},
       "the map option KORVANE_MAP_COLOURS is 'red\nnir'; it takes one band's colour a line, as "
       "GDAL names them: gray, red, green, blue, alpha, undefined and the others."},
      {{{"SOURCE_DATE_EPOCH", "-1"}},
       "the variable SOURCE_DATE_EPOCH is '-1'; it takes a whole number of seconds since 1970, at "
       "most 253402300799 (the end of the year 9999)."},
      {{{"SOURCE_DATE_EPOCH", "253402300800"}},
       "the variable SOURCE_DATE_EPOCH is '253402300800'; it takes a whole number of seconds since "
       "1970, at most 253402300799 (the end of the year 9999)."},
      {{{"SOURCE_DATE_EPOCH", "1e9"}},
       "the variable SOURCE_DATE_EPOCH is '1e9'; it takes a whole number of seconds since 1970, at "
       "most 253402300799 (the end of the year 9999)."},
      {{{"KORVANE_MAP_RESAMPLING", "bicubic"}},
       "the map option KORVANE_MAP_RESAMPLING is 'bicubic'; it takes nearest, average, rms, mode, "
       "min, max, med, bilinear, cubic, cubicspline, lanczos or gauss."},
      {{{"KORVANE_MAP_SAMPLES", "float16"}},
       "the map option KORVANE_MAP_SAMPLES is 'float16'; it takes uint8, int8, uint16, int16, "
       "uint32, int32, float32 or float64."},
      {{{"KORVANE_MAP_BANDS", "256"}},
       "the map option KORVANE_MAP_BANDS is '256'; it takes 1 to 255."},
      {{{"KORVANE_MAP_BANDS", "0"}}, "the map option KORVANE_MAP_BANDS is '0'; it takes 1 to 255."},
      {{{"KORVANE_MAP_MAX_Z_ERROR", "1"}},
       "the map option KORVANE_MAP_MAX_Z_ERROR is '1'; it takes an error only with lerc."},
      {{{"KORVANE_MAP_COMPRESS", "lerc"}, {"KORVANE_MAP_MAX_Z_ERROR", "-1"}},
       "the map option KORVANE_MAP_MAX_Z_ERROR is '-1'; it takes a number of 0 or more (0: "
       "lossless)."},
      {{{"KORVANE_MAP_SCALE", "inf"}},
       "the map option KORVANE_MAP_SCALE is 'inf'; it takes a finite number."},
      {{{"KORVANE_MAP_OFFSET", "1 2"}},
       "the map option KORVANE_MAP_OFFSET is '1 2'; it takes a finite number."},
      {{{"KORVANE_MAP_THREADS", "1025"}},
       "the map option KORVANE_MAP_THREADS is '1025'; it takes all or a count from 1 to 1024."},
      {{{"KORVANE_MAP_THREADS", "-2"}},
       "the map option KORVANE_MAP_THREADS is '-2'; it takes all or a count from 1 to 1024."},
      {{{"KORVANE_MAP_LAYOUT", "COG"}},
       "the map option KORVANE_MAP_LAYOUT is 'COG'; it takes cog or plain."},
      {{{"KORVANE_MAP_STATISTICS", "2"}},
       "the map option KORVANE_MAP_STATISTICS is '2'; it takes yes or no (true or false, on or "
       "off, 1 or 0)."},
      {{{"KORVANE_MAP_STATISTICS", "y"}},
       "the map option KORVANE_MAP_STATISTICS is 'y'; it takes yes or no (true or false, on or "
       "off, 1 or 0)."},
      {{{"KORVANE_MAP_STATISTICS", "yess"}},
       "the map option KORVANE_MAP_STATISTICS is 'yess'; it takes yes or no (true or false, on or "
       "off, 1 or 0)."},
      {{{"KORVANE_MAP_TEMPORARY", "tmp"}},
       "the map option KORVANE_MAP_TEMPORARY is 'tmp'; it takes unnamed or named."},
      // GeoTIFF keys: numbers that are SHORTs, a sound directory, one system.
      {{{"KORVANE_MAP_GEOKEYS", "1,1,0,1,1024,0,1,70000"}},
       "the map option KORVANE_MAP_GEOKEYS is '1,1,0,1,1024,0,1,70000'; it takes a GeoTIFF key "
       "directory: numbers from 0 to 65535."},
      {{{"KORVANE_MAP_GEOKEYS", "1,1,0,2,1024,0,1,1"}},
       "the map options KORVANE_MAP_GEOKEYS, KORVANE_MAP_GEODOUBLES and KORVANE_MAP_GEOASCII are "
       "no GeoTIFF keys: its key directory holds 8 numbers where its 2 entries take 12."},
      {{{"KORVANE_MAP_GEOKEYS", "1,1,0,1,3082,34736,1,0"}},
       "the map options KORVANE_MAP_GEOKEYS, KORVANE_MAP_GEODOUBLES and KORVANE_MAP_GEOASCII are "
       "no GeoTIFF keys: its key 3082 points outside its parameters."},
      {{{"KORVANE_MAP_GEOKEYS", "1,1,0,1,1026,34737,9,0"}, {"KORVANE_MAP_GEOASCII", "short|"}},
       "the map options KORVANE_MAP_GEOKEYS, KORVANE_MAP_GEODOUBLES and KORVANE_MAP_GEOASCII are "
       "no GeoTIFF keys: its key 1026 points outside its parameters."},
      {{{"KORVANE_MAP_GEOKEYS", "1,1,0,1,1024,0,1,1"}, {"KORVANE_MAP_SRS", "EPSG:4326"}},
       "the map options KORVANE_MAP_SRS and KORVANE_MAP_GEOKEYS both give the coordinate "
       "system; give one."},
      // Ground control points: whole points, and the map's only placement.
      {{{"KORVANE_MAP_GCPS", "0,0,0,500000,4000000"}},
       "the map option KORVANE_MAP_GCPS is '0,0,0,500000,4000000'; it takes ground control "
       "points, six finite numbers a point: column, row, 0, x, y, z."},
      {{{"KORVANE_MAP_GCPS", "0,0,0,500000,4000000,0"}, {"KORVANE_MAP_BOUNDS", "0,1,1,0"}},
       "the map options KORVANE_MAP_GCPS and KORVANE_MAP_BOUNDS both place the map; give one."},
      {{{"KORVANE_MAP_RPC", "1,nan"}},
       "the map option KORVANE_MAP_RPC is '1,nan'; it takes the numbers of an RPC coefficients "
       "tag."},
  };
  for (const auto& c : kCases) {
    const Read r = read(c.set);
    // The expected message is printed on a wrong acceptance because it tells which case it was;
    // this loop sets no trace. Neither check ends the test, so the remaining cases still run.
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
}

// A nodata value is what the sample type holds of it, as GDAL reads the
// tag, and is written in words GDAL reads back as that value.
TEST(MapOptions, NodataIsTheValueTheSamplesHold) {
  // Written as a double that is exactly the lowest finite float32. Its negative is the largest
  // one, which is why the cases use -kLowest.
  constexpr double kLowest = -3.4028234663852886e38;  // float32's
  // A NaN equals nothing, not even itself, so in the cases this only marks that one is expected;
  // the loop asks isnan instead of comparing.
  const double kNan = std::nan("");
  // Text is first rounded to what the type holds, then judged. 0.1 as float32 becomes
  // 0.100000001490116..., written as 0.10000000149011612, while float64 keeps 0.1. 1e-50 rounds to
  // 0 and is taken. 3.40282356779733e+38 still rounds to the largest float32, but 3.4028236e+38
  // rounds to infinity and is refused: an infinity counts only when the text names one. Integer
  // types take neither infinities, NaN nor fractions.
  static const struct {
    const char* text;
    SampleType type;
    bool taken;
    // One double serves for each of the sample types, as it holds the values of the 8, 16 and 32
    // bit integers and of both floating types exactly.
    double value;
    // Null where the value is refused; the loop leaves such a case before this is compared.
    const char* written;
  } kCases[] = {
      {"-3.4028234663852886e+38", SampleType::kFloat32, true, kLowest, "-3.4028234663852886e+38"},
      {"-3.40282349999999992e+38", SampleType::kFloat32, true, kLowest, "-3.4028234663852886e+38"},
      {"-3.4028235e+38", SampleType::kFloat32, true, kLowest, "-3.4028234663852886e+38"},
      {"3.4028235e+38", SampleType::kFloat32, true, -kLowest, "3.4028234663852886e+38"},
      // The largest float32 itself, as GDAL writes it, and a number just
      // below the midpoint to infinity, which rounds to it.
      {"3.4028234663852886e+38", SampleType::kFloat32, true, -kLowest, "3.4028234663852886e+38"},
      {"3.40282356779733e+38", SampleType::kFloat32, true, -kLowest, "3.4028234663852886e+38"},
      {"3.4028236e+38", SampleType::kFloat32, false, 0, nullptr},   // rounds to inf
      {"-3.4028236e+38", SampleType::kFloat32, false, 0, nullptr},  // rounds to -inf
      {"-3.4028236e+38", SampleType::kFloat64, true, -3.4028236e38, "-3.4028236e+38"},
      {"0.1", SampleType::kFloat32, true, 0.100000001490116119384765625, "0.10000000149011612"},
      {"0.1", SampleType::kFloat64, true, 0.1, "0.1"},
      {"1e-50", SampleType::kFloat32, true, 0, "0"},
      {"inf", SampleType::kFloat32, true, HUGE_VAL, "inf"},
      {"-inf", SampleType::kFloat32, true, -HUGE_VAL, "-inf"},
      {"-Infinity", SampleType::kFloat64, true, -HUGE_VAL, "-inf"},
      {"1.#INF", SampleType::kFloat64, true, HUGE_VAL, "inf"},
      {"1e400", SampleType::kFloat64, false, 0, nullptr},  // no double, and no infinity named
      {"nan", SampleType::kFloat32, true, kNan, "nan"},
      {"NaN", SampleType::kFloat64, true, kNan, "nan"},
      {"-nan", SampleType::kFloat32, true, kNan, "nan"},
      {"1.#QNAN", SampleType::kFloat32, true, kNan, "nan"},
      {"-1.#IND", SampleType::kFloat64, true, kNan, "nan"},
      {"-9999", SampleType::kFloat32, true, -9999, "-9999"},
      {"-9999", SampleType::kInt16, true, -9999, "-9999"},
      {" 7\n", SampleType::kUint8, true, 7, "7"},
      {"4294967295", SampleType::kUint32, true, 4294967295.0, "4294967295"},
      {"inf", SampleType::kInt32, false, 0, nullptr},
      {"nan", SampleType::kUint16, false, 0, nullptr},
      {"0.5", SampleType::kInt16, false, 0, nullptr},
      {"5abc", SampleType::kFloat32, false, 0, nullptr},
      {"none", SampleType::kFloat64, false, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " as " + sampleTypeName(c.type));
    double value = 0;
    std::string takes;
    // Fatal when the verdict is not the expected one, since the value compared next would then
    // mean nothing. The message shows what nodataOfType put into takes.
    ASSERT_EQ(nodataOfType(c.text, c.type, &value, &takes), c.taken) << takes;
    if (!c.taken) continue;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(value)) << value;
    } else {
      EXPECT_EQ(value, c.value);
    }
    // The words come from the value held, not from the text given: ' 7\n' comes back as 7,
    // -Infinity as -inf, and the spellings of NaN, signed or not, as plain nan.
    EXPECT_EQ(nodataText(value), c.written);
  }
  // The option and the flag take what some type can hold, and nothing else.
  EXPECT_TRUE(read({{"KORVANE_MAP_NODATA", "-inf"}}).ok);
  // none, GDAL's word, is no nodata at all.
  EXPECT_TRUE(read({{"KORVANE_MAP_NODATA", "None"}}).ok);
  // Acceptance alone would not show what the word did: it is not kept as text, and the field comes
  // out empty.
  EXPECT_EQ(read({{"KORVANE_MAP_NODATA", "None"}}).options.nodata, "");
  EXPECT_EQ(read({{"KORVANE_MAP_NODATA", "nothing"}}).error,
            "the map option KORVANE_MAP_NODATA is 'nothing'; it takes none, a number, or inf, -inf "
            "or nan for floating samples.");
}

// The documentation's table is the code's: on a difference, the table to
// put in doc/reference-library.md is printed.
TEST(MapOptions, TheDocumentationHoldsTheTable) {
  // KORVANE_SOURCE_DIR has to be defined by the build as the root of the source tree. A file that
  // cannot be opened gives an empty text, and the search for the table then fails.
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/doc/reference-library.md");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  const std::string table = mapOptionTableMarkdown();
  // The table is searched for as one run of text, so its rows must match in order, spacing and
  // wording. Text before and after it in the document is free to change.
  EXPECT_NE(text.find(table), std::string::npos) << table;
  // Its example of a refusal is the reader's, its line break a space.
  std::string example = read({{"KORVANE_MAP_COMPRESS", "png"}}).error;
  // In the document the example is broken just before 'is', so the first space of ' is ' is
  // exchanged for a line feed. Wrapping that paragraph at another place means changing this line
  // too. A message without ' is ' would make replace throw.
  example.replace(example.find(" is "), 1, "\n");
  EXPECT_NE(text.find("`" + example + "`"), std::string::npos) << example;
}

// The reader takes every word and both ends of every range the table
// declares, and refuses a word beyond them listing the table's words in its
// order; what another option must be for the value to count is set beside
// it (a level with zstd, whose levels run furthest; a quality with JPEG).
TEST(MapOptions, TheReaderTakesTheWordsAndRangesOfTheTable) {
  // Outer names are the table's short ones, inner ones whole variable names. Without its companion
  // an option would be refused for the wrong reason: the table's level range runs to 22, but with
  // the default deflate the reader stops at 12. A new option that counts only beside another needs
  // an entry here.
  const std::map<std::string, std::map<std::string, std::string>> kWith = {
      {"LEVEL", {{"KORVANE_MAP_COMPRESS", "zstd"}}},
      {"QUALITY", {{"KORVANE_MAP_COMPRESS", "jpeg"}}},
      {"PREDICTOR", {{"KORVANE_MAP_COMPRESS", "deflate"}}},
      {"OVERVIEW_QUALITY", {{"KORVANE_MAP_OVERVIEW_COMPRESS", "jpeg"}}}};
  // The companions are copied in first and the option itself is set last, so the value under test
  // stands even if a companion had the same name. An option without an entry is read alone.
  const auto readWith = [&kWith](const MapOptionSpec& spec, const std::string& value) {
    std::map<std::string, std::string> set;
    if (const auto found = kWith.find(spec.name); found != kWith.end()) set = found->second;
    set[variableOf(spec.name)] = value;
    return read(set);
  };
  // These count what was really tried. The least numbers asked for at the end keep the test from
  // passing on an empty table, or on one whose kinds no longer match the branches below.
  int words = 0;
  int ranges = 0;
  for (const MapOptionSpec& spec : mapOptionTable()) {
    SCOPED_TRACE(spec.name);
    if (spec.kind == OptionKind::kWords) {
      std::string listed;
      for (std::size_t k = 0; k < spec.words.size(); ++k) {
        const char* word = spec.words[k].word;
        EXPECT_TRUE(readWith(spec, word).ok) << word;
        // The way back: the meaning must lead to this same word. Two words of one option with one
        // meaning would fail here, as wordOf can give only one of them.
        EXPECT_STREQ(wordOf(spec.name, spec.words[k].meaning), word);
        // Builds the list as the message writes it: nothing before the first word, ' or ' before
        // the last and a comma before the others, as in 'auto, horizontal or none'. The first word
        // is asked about before the last, so a list of one word gets no 'or'.
        listed += (k == 0 ? "" : k + 1 == spec.words.size() ? " or " : ", ") + std::string(word);
        ++words;
      }
      EXPECT_EQ(readWith(spec, "no-such-word").error, "the map option " + variableOf(spec.name) +
                                                          " is 'no-such-word'; it takes " + listed +
                                                          ".");
    }
    // Both kinds have a least and a most value that must be taken, with their neighbours refused.
    // For tile sizes the neighbours 127 and 4097 are no powers of two either, so it is 64 and
    // 8192, among the refusals above, that hold the range by itself.
    if (spec.kind == OptionKind::kInteger || spec.kind == OptionKind::kPowerOfTwo) {
      EXPECT_TRUE(readWith(spec, std::to_string(spec.least)).ok);
      EXPECT_TRUE(readWith(spec, std::to_string(spec.most)).ok);
      EXPECT_FALSE(readWith(spec, std::to_string(spec.least - 1)).ok);
      EXPECT_FALSE(readWith(spec, std::to_string(spec.most + 1)).ok);
      ++ranges;
    }
  }
  // The table's words mean what the reader makes of them.
  EXPECT_EQ(read({{"KORVANE_MAP_RESAMPLING", "cubicspline"}}).options.resampling,
            Resampling::kCubicSpline);
  EXPECT_EQ(read({{"KORVANE_MAP_SAMPLES", "int16"}}).options.samples, SampleType::kInt16);
  EXPECT_EQ(read({{"KORVANE_MAP_COMPRESS", "lerc"}}).options.compression, Compression::kLerc);
  EXPECT_TRUE(read({{"KORVANE_MAP_TEMPORARY", "named"}}).options.namedTemporaries);
  // 0 in the field stands for all threads. It cannot be mixed up with a count, since the text '0'
  // is refused.
  EXPECT_EQ(read({{"KORVANE_MAP_THREADS", "all"}}).options.threads, 0);
  EXPECT_GE(words, 30);
  EXPECT_GE(ranges, 6);
}

// An option set to the value the table gives for its default reads as the
// option left unset (with JPEG for the quality, which it takes only then).
TEST(MapOptions, TheTablesDefaultsAreTheReadersDefaults) {
  // Turns the options into plain numbers, so that two sets can be compared at once and printed on
  // a difference. Level, quality and threads go through their effective functions, because a
  // default spelled out and an option left unset may be stored differently and must only come to
  // the same. A field that is missing here is not compared, so a new option with a default belongs
  // in this list.
  const auto used = [](const MapOptions& o) {
    return std::vector<double>{double(o.compression),
                               double(effectiveLevel(o)),
                               double(effectiveQuality(o)),
                               double(o.lossless),
                               double(o.predictor),
                               double(effectiveThreads(o)),
                               double(o.layout),
                               double(o.resampling),
                               double(o.samples),
                               double(o.bands),
                               double(o.tileSize),
                               double(o.namedTemporaries),
                               double(o.statistics),
                               o.maxZError};
  };
  int checked = 0;
  for (const MapOptionSpec& spec : mapOptionTable()) {
    // A null means that the table gives no value that could be set, so there is nothing to
    // compare.
    if (spec.byDefaultValue == nullptr) continue;
    SCOPED_TRACE(spec.name);
    std::map<std::string, std::string> unset;
    // A quality is refused without jpeg or webp. The compression goes into both sets, so that the
    // quality remains the only difference between the two reads.
    if (std::string(spec.name) == "QUALITY") unset["KORVANE_MAP_COMPRESS"] = "jpeg";
    std::map<std::string, std::string> set = unset;
    set[variableOf(spec.name)] = spec.byDefaultValue;
    const Read given = read(set);
    ASSERT_TRUE(given.ok) << given.error;
    EXPECT_EQ(used(given.options), used(read(unset).options));
    ++checked;
  }
  // Fails if nearly all rows were skipped for want of a default, which would leave the loop with
  // little to prove.
  EXPECT_GE(checked, 8);
}

// A controller's options over the environment's, each knowing where it came
// from; one set to nothing in the environment is not set, and the file of
// options stays the client's.
TEST(MapOptions, FlagsOverTheEnvironmentKnowWhereEachCameFrom) {
  // Options go in by the table's short name, with the flag as the user typed it as the last
  // argument; from gives that back later.
  MapOptionSet flags;
  flags.set("LEVEL", "3", "--level");
  // Adds to the option instead of replacing it: the two calls give 'A=1\nB=2', one item a line,
  // which is the form the reader takes.
  flags.addLine("METADATA", "A=1", "--mo");
  flags.addLine("METADATA", "B=2", "--mo");
  // Each entry is a case of its own: the level 9 loses to the flag's 3, zstd fills a gap the flags
  // left, the empty thread count is dropped, and neither the file of options nor the unknown name
  // may come through.
  const std::map<std::string, std::string> environment = {{"KORVANE_MAP_LEVEL", "9"},
                                                          {"KORVANE_MAP_COMPRESS", "zstd"},
                                                          {"KORVANE_MAP_THREADS", ""},
                                                          {"KORVANE_MAP_OPTIONS_FILE", "/f"},
                                                          {"KORVANE_MAP_NO_SUCH", "1"}};
  const MapOptionSet resolved =
      overEnvironment(flags, [&environment](const std::string& name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
      });
  // The comparison holds the order as well: COMPRESS stands first although the flags had set LEVEL
  // and METADATA before the environment was asked.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"COMPRESS", "zstd"}, {"LEVEL", "3"}, {"METADATA", "A=1\nB=2"}};
  EXPECT_EQ(resolved.entries(), expected);
  EXPECT_EQ(resolved.from("LEVEL"), "--level");
  EXPECT_EQ(resolved.from("METADATA"), "--mo");
  // Without a flag the origin is the whole variable name, prefix included, so that a message can
  // name what the user really set.
  EXPECT_EQ(resolved.from("COMPRESS"), "KORVANE_MAP_COMPRESS");
  // An option that is not set has an empty origin, and find gives null for it. THREADS is asked
  // because it was present in the environment, but with nothing in it.
  EXPECT_EQ(resolved.from("THREADS"), "");
  EXPECT_EQ(resolved.find("THREADS"), nullptr);
}

// A controller's options hold one value each, the last set.
TEST(MapOptions, AnOptionSetTwiceHoldsItsLastValue) {
  // The origin may be left out, as in these three calls.
  MapOptionSet set;
  set.set("LEVEL", "3");
  set.set("COMPRESS", "zstd");
  set.set("LEVEL", "5");
  // A second LEVEL entry, or the old 3, would fail this comparison.
  const std::vector<std::pair<std::string, std::string>> expected = {{"COMPRESS", "zstd"},
                                                                     {"LEVEL", "5"}};
  EXPECT_EQ(set.entries(), expected);
  // The lookup takes whole variable names, answers from the set and hands the rest to the function
  // given. That function says 9 to everything, so the 5 below can only come from the set, and the
  // 9 for the threads only from the function.
  const OptionLookup lookup = set.lookup([](const std::string&) { return "9"; });
  EXPECT_STREQ(lookup("KORVANE_MAP_LEVEL"), "5");
  EXPECT_STREQ(lookup("KORVANE_MAP_THREADS"), "9");
}

}  // namespace
}  // namespace korvane::mapdesc
