// The map options' one table: each option's name, the kind of value it
// takes (its words, its range) and the value that is its default,
// korvane-run's flag and help for it, and what the reference library's
// documentation says of its values, default and source. The option reader
// takes its words and ranges from it; korvane-run's flags, --help (and so
// its man page), the shell completion and the table in
// doc/reference-library.md come from it. The table is made once and
// read from any thread; a MapOptionSet is one thread's at a time.
#ifndef KORVANE_MAPDESC_MAP_OPTION_TABLE_H_
#define KORVANE_MAPDESC_MAP_OPTION_TABLE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mapdesc/map_options.h"

namespace korvane::mapdesc {

// What an option's value is.
enum class OptionKind {
  kWords,       // one of its words
  kInteger,     // a whole number from `least` to `most` (or one of its words)
  kPowerOfTwo,  // a power of two from `least` to `most`
  kNumber,      // a number
  kNumbers,     // numbers, separated by commas or white space
  kText,        // text
  kLines,       // items, one a line; each flag given adds one
  kSwitch,      // yes or no, in GDAL's words; its flag takes no value
};

// A word an option takes, and what it means (the value of its enum).
struct OptionWord {
  const char* word;
  int meaning;
};

// Where korvane-run's --help lists an option's flag.
enum class FlagGroup { kNone, kMap, kPlace };

struct MapOptionSpec {
  const char* name;  // after kMapOptionPrefix
  OptionKind kind;
  std::vector<OptionWord> words;  // in the order refusals list them
  std::int32_t least = 0;         // kInteger's and kPowerOfTwo's range
  std::int32_t most = 0;
  // korvane-run's flag, without "--" (nullptr: none), where --help lists
  // it, its value's name there (nullptr for a switch) and its help, lines
  // split by '\n'.
  const char* flag = nullptr;
  FlagGroup group = FlagGroup::kNone;
  const char* valueName = nullptr;
  const char* help = nullptr;
  // The documentation's columns (Markdown).
  const char* values = nullptr;
  const char* byDefault = nullptr;
  const char* source = nullptr;  // how korvane-run sets it
  // A value that means what leaving the option unset means; nullptr where
  // none does (the default hangs on other options, or is no value of its).
  const char* byDefaultValue = nullptr;
  // The flag as gdal_translate users spell it (-a_srs as "a-srs"), which
  // korvane-run takes beside `flag`; nullptr: none.
  const char* gdalFlag = nullptr;
};

const std::vector<MapOptionSpec>& mapOptionTable();
// By name without the prefix; nullptr when there is none such.
const MapOptionSpec* findMapOption(const std::string& name);
// The option's variable, kMapOptionPrefix and its name.
// REQUIRES: `name` is in the table.
std::string variableOf(const std::string& name);
// The word `meaning` has among the words of `name`; nullptr for none.
const char* wordOf(const std::string& name, int meaning);
// The documentation's table, as Markdown.
std::string mapOptionTableMarkdown();

// Map options as a controller sets them: one value per option, the last
// set, in the table's order, each with where it came from (a flag such as
// "--compress", a variable such as "KORVANE_MAP_COMPRESS", or nothing:
// the controller chose it).
class MapOptionSet {
 public:
  // REQUIRES: `name` is in the table.
  void set(const std::string& name, const std::string& value, const std::string& from = "");
  // `value` as one more line of `name`, an option of one item a line.
  // REQUIRES: `name` is in the table.
  void addLine(const std::string& name, const std::string& value, const std::string& from = "");
  // The value set for `name`; nullptr when there is none.
  const std::string* find(const std::string& name) const;
  // Where the value of `name` came from; empty when it is not set or the
  // controller chose it.
  std::string from(const std::string& name) const;
  // What the reference library would read: these values over `fallback`'s.
  OptionLookup lookup(OptionLookup fallback) const;
  // (name, value) pairs, each option once.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  struct Entry {
    std::string name;
    std::string value;
    std::string from;
  };
  std::vector<Entry> values_;
};

// `given` (a controller's flags) over the options `environment` sets, each
// the table's variable (one set to nothing is not set, as the reader takes
// it), with where each came from.
MapOptionSet overEnvironment(const MapOptionSet& given, const OptionLookup& environment);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_MAP_OPTION_TABLE_H_
