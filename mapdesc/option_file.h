// Map options too large for the environment travel beside it, in a file
// that the map option KORVANE_MAP_OPTIONS_FILE names: on Linux one
// environment string holds at most 128 KiB, less than three long band
// descriptions or a large GeoTIFF key directory take. The file holds
// KORVANE_MAP_NAME=VALUE entries, each ended by a NUL (a value holds no
// NUL, as an environment string does not; an option named twice takes its
// last value), and is read with the same table and reader as the
// environment. Whoever starts the library makes the file and removes it;
// the library only reads it.
#ifndef KORVANE_MAPDESC_OPTION_FILE_H_
#define KORVANE_MAPDESC_OPTION_FILE_H_

#include <string>
#include <utility>
#include <vector>

#include "mapdesc/map_options.h"

namespace korvane::env {
class Env;
}  // namespace korvane::env

namespace korvane::mapdesc {

// The option that names the file, without the prefix.
constexpr char kOptionsFileOption[] = "OPTIONS_FILE";

// The file's text for `options` (names without the prefix, values). Inline,
// so a client that writes the file needs no more of this library.
inline std::string optionFileText(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string text;
  for (const auto& [name, value] : options) {
    text += kMapOptionPrefix + name + '=' + value;
    text += '\0';
  }
  return text;
}

// The options a file's `text` holds (names without the prefix). False with
// `error` set when an entry is no map option of the table, is the option
// naming the file, or the text does not end an entry.
bool parseOptionFile(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* options, std::string* error);

// `lookup`'s options with those of the file its KORVANE_MAP_OPTIONS_FILE
// names over them, the file read through `env`; `lookup` itself where it
// names none. False with `error` set, naming the option, when the file
// cannot be read or holds what parseOptionFile() refuses.
bool withOptionFile(const OptionLookup& lookup, env::Env& env, OptionLookup* combined,
                    std::string* error);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_OPTION_FILE_H_
