// korvane-run's command line: one table of its options, from which the
// parser, the usage text and --help (and so its man page) are made. Map
// options are named, and their flags' help taken, from the map options'
// own table.
#ifndef KORVANE_CONTROLLER_COMMAND_LINE_H_
#define KORVANE_CONTROLLER_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "controller/placement.h"
#include "mapdesc/map_option_table.h"

namespace korvane::controller {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageLine[] = "usage: korvane-run [options] INPUT OUTPUT\n";

struct Options {
  std::string input;
  std::string output;
  std::string title;
  std::string attribution;
  long blockLines = 0;
  std::vector<int> bands;            // -b: a data raster's bands to map, from 1; empty: all
  mapdesc::MapOptionSet mapOptions;  // as given on the command line
  GivenPlace place;
  std::string converter;
  bool quiet = false;
  bool verbose = false;
};

// True when the job is to run; false when the command line was answered
// (help, version: `*status` kDone) or is wrong (`*status` kUsage, said on
// standard error). The map options are checked as the library will read
// them, over those in the environment.
bool parseCommandLine(int argc, char** argv, Options* options, int* status);

// Says a usage error on standard error, with the usage line; false.
bool usageError(const std::string& message);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_COMMAND_LINE_H_
