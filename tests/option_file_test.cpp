// The file of map options: what the client writes, the library reads
// with the same reader as the environment, over it.

#include "mapdesc/option_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "env/env.h"
#include "mapdesc/map_options.h"
#include "tests/support/test_folder.h"

namespace korvane::mapdesc {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The lambda holds its own copy of the map, so the pointers it returns last as long as that lambda
// object, not the caller's map. An absent name gives nullptr and a name set to nothing gives "",
// which callers can tell apart.
OptionLookup lookupOf(const std::map<std::string, std::string>& values) {
  return [values](const std::string& name) -> const char* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

TEST(OptionFile, HoldsAnyValueAsTheEnvironmentWould) {
  // Each value could trip a parser: a newline, a second '=' and a control byte inside one value,
  // an empty value, and 300 KiB, more than Linux usually lets a single environment string hold.
  const Entries options = {{"DESCRIPTIONS", "first\nsecond=2\x1fthird"},
                           {"GEOASCII", ""},
                           {"METADATA", std::string(300 * 1024, 'x')}};
  Entries read;
  std::string error;
  ASSERT_TRUE(parseOptionFile(optionFileText(options), &read, &error)) << error;
  EXPECT_EQ(read, options);
}

TEST(OptionFile, RefusesWhatIsNoMapOption) {
  // Texts with a NUL inside carry their length, since a string made from the bare literal would
  // stop at the first NUL. The 45 of the second case is 19 characters, a NUL and 25 more, leaving
  // the last entry unended.
  static const struct {
    std::string text;
    const char* error;
  } kCases[] = {
      {"KORVANE_MAP_COMPRESS=zstd", "entry 1 is not ended by a NUL"},
      {std::string("KORVANE_MAP_LEVEL=3\0KORVANE_MAP_COMPRESS=zstd", 45),
       "entry 2 is not ended by a NUL"},
      {std::string("KORVANE_MAP_NOPE=1\0", 19),
       "entry 1 is no map option of the reference library"},
      {std::string("COMPRESS=zstd\0", 14), "entry 1 is no map option of the reference library"},
      {std::string("KORVANE_MAP_COMPRESS\0KORVANE_MAP_LEVEL=1\0", 41),
       "entry 1 is no map option of the reference library"},
      {std::string("KORVANE_MAP_LEVEL=3\0KORVANE_MAP_OPTIONS_FILE=/tmp/other\0", 56),
       "entry 2 is no map option of the reference library"},
  };
  for (const auto& c : kCases) {
    Entries read;
    std::string error;
    EXPECT_FALSE(parseOptionFile(c.text, &read, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// Reads fail on demand.
class FailingReads : public env::EnvWrapper {
 public:
  FailingReads() : EnvWrapper(env::Env::posix()) {}
  // The error number itself is the result, and everything else goes to the real environment, so
  // reading is what fails.
  int readAt(int, void*, std::size_t, std::uint64_t, std::size_t*) override { return EIO; }
};

TEST(OptionFile, TheLibraryReadsItOverTheEnvironment) {
  korvane::testing::TestFolder folder("korvane-option-file");
  const std::string path = folder.file("options");
  const std::string description(200 * 1024, 'd');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the library opens it.
  std::ofstream(path, std::ios::binary) << optionFileText(
      {{"DESCRIPTIONS", description}, {"COMPRESS", "deflate"}, {"COMPRESS", "zstd"}});
  // COMPRESS is in both places and LEVEL only here, so one must be overridden and the other show
  // through.
  const OptionLookup environment = lookupOf({{"KORVANE_MAP_OPTIONS_FILE", path},
                                             {"KORVANE_MAP_COMPRESS", "lzw"},
                                             {"KORVANE_MAP_LEVEL", "12"}});
  OptionLookup combined;
  std::string error;
  ASSERT_TRUE(withOptionFile(environment, env::Env::posix(), &combined, &error)) << error;
  MapOptions options;
  ASSERT_TRUE(readMapOptions(combined, &options, &error)) << error;
  // Two rules meet here: the file's value beats the environment's lzw, and the later of its two
  // entries beats deflate.
  EXPECT_EQ(options.compression, Compression::kZstd);
  EXPECT_EQ(options.level, 12);
  ASSERT_EQ(options.bandDescriptions.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200 KiB of text.
  EXPECT_TRUE(options.bandDescriptions[0] == description);

  // Without a file, the environment alone; set to nothing, no file.
  for (const char* named : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    std::map<std::string, std::string> values = {{"KORVANE_MAP_LEVEL", "3"}};
    // The null case leaves the variable out altogether; the other sets it to an empty string.
    if (named != nullptr) values["KORVANE_MAP_OPTIONS_FILE"] = named;
    // The lookup passed in is a temporary, gone before the next line, so the combined one must
    // keep what it needs of it.
    ASSERT_TRUE(withOptionFile(lookupOf(values), env::Env::posix(), &combined, &error)) << error;
    EXPECT_STREQ(combined("KORVANE_MAP_LEVEL"), "3");
  }

  // A file that cannot be read fails the map: its options are not dropped.
  FailingReads failing;
  const struct {
    const char* name;
    std::string path;
    env::Env& env;
    std::string error;
  } kCases[] = {
      {"missing", folder.file("missing"), env::Env::posix(),
       "the map option KORVANE_MAP_OPTIONS_FILE names '" + folder.file("missing") +
           "', which cannot be read: No such file or directory."},
      {"unreadable", path, failing,
       "the map option KORVANE_MAP_OPTIONS_FILE names '" + path +
           "', which cannot be read: Input/output error."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        withOptionFile(lookupOf({{"KORVANE_MAP_OPTIONS_FILE", c.path}}), c.env, &combined, &error));
    EXPECT_EQ(error, c.error);
  }
  // Opening the stream again truncates the earlier options. The entry is valid but for its missing
  // NUL, and the parser's reason must reach the message that names the file.
  std::ofstream(path, std::ios::binary) << "KORVANE_MAP_COMPRESS=zstd";
  EXPECT_FALSE(withOptionFile(lookupOf({{"KORVANE_MAP_OPTIONS_FILE", path}}), env::Env::posix(),
                              &combined, &error));
  EXPECT_EQ(error, "the map option KORVANE_MAP_OPTIONS_FILE names '" + path +
                       "', whose entry 1 is not ended by a NUL.");
}

}  // namespace
}  // namespace korvane::mapdesc
