// The map options' one table: each option's name, korvane-run's flag and
// help for it, and what the reference library's documentation says of its
// values, default and source. The option reader, korvane-run's command
// line and --help (and so its man page), and the table in
// doc/reference-library.md (checked by a test) all come from it.
#ifndef KORVANE_MAPDESC_MAP_OPTION_TABLE_H_
#define KORVANE_MAPDESC_MAP_OPTION_TABLE_H_

#include <string>
#include <utility>
#include <vector>

#include "mapdesc/map_options.h"

namespace korvane::mapdesc {

struct MapOptionSpec {
  const char* name;       // after kMapOptionPrefix
  const char* flag;       // korvane-run's, without "--"; nullptr: none
  const char* valueName;  // the flag's value in --help
  const char* help;       // --help's text for the flag, lines split by '\n'
  // The documentation's columns (Markdown).
  const char* values;
  const char* byDefault;
  const char* source;  // how korvane-run sets it
};

const std::vector<MapOptionSpec>& mapOptionTable();
// By name without the prefix; nullptr when there is none such.
const MapOptionSpec* findMapOption(const std::string& name);
// The documentation's table, as Markdown.
std::string mapOptionTableMarkdown();

// Map options as a controller sets them: one value per option, the last
// set, in the table's order.
class MapOptionSet {
 public:
  // REQUIRES: `name` is in the table.
  void set(const std::string& name, const std::string& value);
  // `value` as one more line of `name`, an option of one item a line.
  // REQUIRES: `name` is in the table.
  void addLine(const std::string& name, const std::string& value);
  // The value set for `name`; nullptr when there is none.
  const std::string* find(const std::string& name) const;
  // What the reference library would read: these values over `fallback`'s.
  OptionLookup lookup(OptionLookup fallback) const;
  // (name, value) pairs, each option once.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_MAP_OPTION_TABLE_H_
