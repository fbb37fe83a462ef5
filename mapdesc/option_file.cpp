/*
 * Reads map options from a text of NUL-ended entries and lays them over another source of options.
 * withOptionFile() asks the caller's lookup for the file's name, reads the file whole, has
 * parseOptionFile() check and split it, and builds a lookup that tries the file's values first and
 * the caller's lookup second. One bad entry refuses the whole file, and `*combined` is then left
 * as it was.
 */
#include "mapdesc/option_file.h"

#include <cstring>
#include <map>
#include <memory>

#include "env/env.h"
#include "mapdesc/map_option_table.h"

namespace korvane::mapdesc {
namespace {

std::string fileOptionName() { return std::string(kMapOptionPrefix) + kOptionsFileOption; }

// The whole file at `path`; the system's error number, or 0.
int readWhole(env::Env& env, const std::string& path, std::string* text) {
  int file = -1;
  if (const int error = env.openToRead(path, &file); error != 0) return error;
  std::uint64_t size = 0;
  int error = env.fileSize(file, &size);
  if (error == 0) {
    text->resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    error = env.readAt(file, text->data(), text->size(), 0, &got);
    // A read shorter than the size told must not leave zero bytes at the end, which would be
    // parsed as entries.
    text->resize(got);
  }
  env.close(file);
  return error;
}

}  // namespace

bool parseOptionFile(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* options,
                     std::string* error) {
  options->clear();
  const std::size_t prefix = std::strlen(kMapOptionPrefix);
  std::size_t start = 0;
  for (int entry = 1; start < text.size(); ++entry) {
    const std::size_t end = text.find('\0', start);
    // The first '=' splits the entry, so a value may hold others. In KORVANE_MAP_A=7 from offset 0
    // the '=' is at 13 and the NUL at 15: the name is one character from 12, the value one from
    // 14. An '=' past `end` belongs to a later entry and leaves the name empty.
    const std::size_t equals = text.find('=', start);
    const std::string name = equals < end && text.compare(start, prefix, kMapOptionPrefix) == 0
                                 ? text.substr(start + prefix, equals - start - prefix)
                                 : std::string();
    if (end == std::string::npos || name.empty() || findMapOption(name) == nullptr ||
        name == kOptionsFileOption) {
      *error = "entry " + std::to_string(entry) +
               (end == std::string::npos ? " is not ended by a NUL"
                                         : " is no map option of the reference library");
      return false;
    }
    options->emplace_back(name, text.substr(equals + 1, end - equals - 1));
    start = end + 1;
  }
  return true;
}

bool withOptionFile(const OptionLookup& lookup, env::Env& env, OptionLookup* combined,
                    std::string* error) {
  const char* path = lookup(fileOptionName());
  if (path == nullptr || path[0] == '\0') {
    *combined = lookup;
    return true;
  }
  const auto refuse = [&](const std::string& why) {
    *error = "the map option " + fileOptionName() + " names '" + path + "', " + why + ".";
    return false;
  };
  std::string text;
  if (const int failed = readWhole(env, path, &text); failed != 0) {
    return refuse(std::string("which cannot be read: ") + std::strerror(failed));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::string why;
  if (!parseOptionFile(text, &entries, &why)) return refuse("whose " + why);
  // The file's values stay put while the lookup lives, which hands out
  // pointers into them.
  auto values = std::make_shared<std::map<std::string, std::string>>();
  // The prefix is put back because the lookup is asked with it; a later duplicate overwrites the
  // earlier.
  for (const auto& [name, value] : entries) (*values)[kMapOptionPrefix + name] = value;
  *combined = [lookup, values](const std::string& name) -> const char* {
    // An empty value in the file still counts as found and hides the one in `lookup`.
    const auto found = values->find(name);
    return found != values->end() ? found->second.c_str() : lookup(name);
  };
  return true;
}

}  // namespace korvane::mapdesc
