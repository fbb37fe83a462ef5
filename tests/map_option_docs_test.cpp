// What korvane-run tells its users of the map options, held to the map
// options' table: --help (and so the man page made from it), the shell
// completion made from it and the words the documentation gives; and how
// it says a value it resolved from a flag or from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mapdesc/map_option_table.h"
#include "mapdesc/map_options.h"

namespace korvane::mapdesc {
namespace {

std::string outputOf(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      text.append(buffer, got);
    }
    pclose(pipe);
  }
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The words the shell completion offers for `current` after `previous`,
// sorted.
std::vector<std::string> completed(const std::string& previous, const std::string& current = "") {
  const std::string script = KORVANE_COMPLETION;
  const std::string command =
      "bash -c 'source \"$1\"; COMP_WORDS=(\"$2\" \"$3\" \"$4\"); COMP_CWORD=2; _korvane_run; "
      "printf \"%s\\n\" \"${COMPREPLY[@]}\"' - '" +
      script + "' '" + KORVANE_RUN + "' '" + previous + "' '" + current + "' </dev/null";
  std::vector<std::string> words;
  for (const std::string& line : linesOf(outputOf(command))) {
    if (!line.empty()) words.push_back(line);
  }
  std::sort(words.begin(), words.end());
  return words;
}

// --help's lines of map options and georeferencing list the table's flags,
// each group in the table's order, with their value names and help, and no
// flag the table does not give.
TEST(MapOptionDocs, HelpListsTheFlagsOfTheTable) {
  const std::vector<std::string> lines = linesOf(outputOf(std::string(KORVANE_RUN) + " --help"));
  std::vector<std::string> expected;
  for (const auto group : {FlagGroup::kMap, FlagGroup::kPlace}) {
    for (const MapOptionSpec& spec : mapOptionTable()) {
      if (spec.flag == nullptr || spec.group != group) continue;
      std::string left = std::string("  --") + spec.flag;
      if (spec.valueName != nullptr) left += std::string(" ") + spec.valueName;
      const std::string help = std::string(spec.help).substr(0, std::string(spec.help).find('\n'));
      expected.push_back(left + "|" + help);
      // gdal_translate's spelling of the same flag, under it.
      if (spec.gdalFlag != nullptr) {
        std::string gdal = std::string("  --") + spec.gdalFlag;
        if (spec.valueName != nullptr) gdal += std::string(" ") + spec.valueName;
        expected.push_back(gdal + "|the same as --" + spec.flag);
      }
    }
  }
  // The flags between the map options' heading and the world files' note.
  std::vector<std::string> listed;
  bool within = false;
  for (const std::string& line : lines) {
    if (line.rfind("Map options", 0) == 0) within = true;
    if (line.rfind("World files", 0) == 0) within = false;
    if (!within || line.rfind("  --", 0) != 0) continue;
    const std::size_t gap = line.find("  ", 2);
    const std::size_t text = line.find_first_not_of(' ', gap);
    listed.push_back(line.substr(0, gap) + "|" + line.substr(text));
  }
  EXPECT_EQ(listed, expected);
  // STATISTICS is a switch: --stats takes no value.
  EXPECT_NE(std::find(expected.begin(), expected.end(),
                      "  --stats|each band's minimum, maximum, mean and standard deviation,"),
            expected.end());
}

// After a map option's flag the completion offers exactly its words, and
// for a number only values the reader takes (a quality with webp, a level
// with zstd, whose ranges are the widest).
TEST(MapOptionDocs, TheCompletionOffersWhatTheTableTakes) {
  const std::map<std::string, std::string> kWith = {{"LEVEL", "zstd"}, {"QUALITY", "webp"}};
  int checked = 0;
  for (const MapOptionSpec& spec : mapOptionTable()) {
    if (spec.flag == nullptr || spec.kind == OptionKind::kSwitch) continue;
    SCOPED_TRACE(spec.flag);
    const std::vector<std::string> offered = completed(std::string("--") + spec.flag);
    if (spec.kind == OptionKind::kWords) {
      std::vector<std::string> words;
      for (const OptionWord& word : spec.words) words.push_back(word.word);
      std::sort(words.begin(), words.end());
      EXPECT_EQ(offered, words);
    }
    for (const std::string& word : offered) {
      std::map<std::string, std::string> set = {{variableOf(spec.name), word}};
      if (const auto with = kWith.find(spec.name); with != kWith.end()) {
        set["KORVANE_MAP_COMPRESS"] = with->second;
      }
      MapOptions options;
      std::string error;
      const OptionLookup lookup = [&set](const std::string& name) -> const char* {
        const auto found = set.find(name);
        return found == set.end() ? nullptr : found->second.c_str();
      };
      EXPECT_TRUE(readMapOptions(lookup, &options, &error)) << error;
    }
    // An integer's own words are offered too ("all" threads, "lossless").
    for (const OptionWord& word : spec.words) {
      EXPECT_NE(std::find(offered.begin(), offered.end(), word.word), offered.end()) << word.word;
    }
    ++checked;
  }
  EXPECT_GE(checked, 15);
  // Every flag is offered where an option begins, --stats with the others.
  const std::vector<std::string> flags = completed("in.tif", "--");
  for (const MapOptionSpec& spec : mapOptionTable()) {
    if (spec.flag == nullptr) continue;
    EXPECT_NE(std::find(flags.begin(), flags.end(), std::string("--") + spec.flag), flags.end())
        << spec.flag;
    if (spec.gdalFlag != nullptr) {
      EXPECT_NE(std::find(flags.begin(), flags.end(), std::string("--") + spec.gdalFlag),
                flags.end())
          << spec.gdalFlag;
    }
  }
}

// The documentation's column of how korvane-run sets an option names its
// flag where the table gives one, and no flag where it gives none (it had
// said `--stats` of STATISTICS, which the table left without a flag).
TEST(MapOptionDocs, TheDocumentationNamesTheFlagTheTableGives) {
  for (const MapOptionSpec& spec : mapOptionTable()) {
    SCOPED_TRACE(spec.name);
    const std::string source = spec.source;
    if (spec.flag != nullptr) {
      EXPECT_EQ(source.rfind(std::string("`--") + spec.flag + "`", 0), 0u) << source;
      EXPECT_NE(spec.help, nullptr);
      EXPECT_NE(spec.group, FlagGroup::kNone);
    } else {
      EXPECT_EQ(source.find("`--"), std::string::npos) << source;
      EXPECT_EQ(spec.help, nullptr);
    }
  }
}

// The help and the documentation name every word an option takes.
TEST(MapOptionDocs, EveryWordIsDocumented) {
  for (const MapOptionSpec& spec : mapOptionTable()) {
    if (spec.kind != OptionKind::kWords) continue;
    SCOPED_TRACE(spec.name);
    for (const OptionWord& word : spec.words) {
      EXPECT_NE(std::string(spec.values).find(std::string("`") + word.word + "`"),
                std::string::npos)
          << word.word;
      if (spec.help == nullptr) continue;
      // The word standing alone, not within another ("none" in "nonempty").
      const std::string help = spec.help;
      const std::string name = word.word;
      bool named = false;
      for (std::size_t at = help.find(name); at != std::string::npos && !named;
           at = help.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        named = (at == 0 || !std::isalnum(static_cast<unsigned char>(help[at - 1]))) &&
                (end == help.size() || !std::isalnum(static_cast<unsigned char>(help[end])));
      }
      EXPECT_TRUE(named) << word.word << " in: " << spec.help;
    }
  }
}

// A refusal of a value names it as the user gave it: the flag, or the
// variable of the environment (in the library's words); a flag wins over
// the environment, which is read for every option a flag leaves unset.
TEST(MapOptionResolution, AValueIsNamedAsTheUserGaveIt) {
  char folder[] = "/tmp/korvane-resolution-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string input = std::string(folder) + "/grey.pgm";
  std::ofstream(input, std::ios::binary) << std::string("P5\n2 2\n255\n\x01\x02\x03\x04", 15);
  const std::string usage = "\nusage: korvane-run [options] INPUT OUTPUT\n";
  const std::string picture = "'" + input + "' is a picture (PGM, grey, maximum 255 (8 bits))";
  const struct {
    const char* environment;
    const char* flags;
    int status;
    std::string said;
  } kCases[] = {
      {"KORVANE_MAP_LEVEL=99", "", 2,
       "korvane-run: the map option KORVANE_MAP_LEVEL is '99'; it takes 1 to 12 with deflate." +
           usage},
      {"KORVANE_MAP_LEVEL=23", "--compress zstd", 2,
       "korvane-run: the map option KORVANE_MAP_LEVEL is '23'; it takes 1 to 22 with zstd." +
           usage},
      {"KORVANE_MAP_COMPRESS=zstd", "--level 23", 2,
       "korvane-run: --level takes 1 to 22 with zstd, not '23'" + usage},
      {"KORVANE_MAP_LEVEL=99", "--level 5", 0, ""},
      {"KORVANE_MAP_LEVEL=", "", 0, ""},
      {"KORVANE_MAP_SAMPLES=uint16", "--bands 2", 1,
       "korvane-run: error: KORVANE_MAP_SAMPLES and --bands are for data rasters; " + picture +
           ": leave them out and its colours are mapped as they are\n"},
      {"KORVANE_MAP_COMPRESS=lerc", "", 1,
       "korvane-run: error: KORVANE_MAP_COMPRESS=lerc takes a data raster; " + picture +
           ": use deflate, zstd or lzw\n"},
      {"KORVANE_MAP_COMPRESS=zstd", "--compress lerc", 1,
       "korvane-run: error: --compress lerc takes a data raster; " + picture +
           ": use deflate, zstd or lzw\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.flags);
    const std::string command = std::string("env -i PATH=/usr/bin:/bin ") + c.environment + " " +
                                KORVANE_RUN + " -q " + c.flags + " " + input + " " + folder +
                                "/map.tif 2>&1";
    std::string said;
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      said.append(buffer, got);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(said, c.said);
  }
  std::remove((std::string(folder) + "/map.tif").c_str());
  std::remove(input.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace korvane::mapdesc
