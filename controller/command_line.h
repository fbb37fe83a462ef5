// korvane-run's command line: one table of its own flags and the map
// options' flags from mapdesc's table, from which the parser, the usage
// text and --help (and so its man page) are made; and the one resolution
// of the map options, the flags' over the environment's.
#ifndef KORVANE_CONTROLLER_COMMAND_LINE_H_
#define KORVANE_CONTROLLER_COMMAND_LINE_H_

#include <array>
#include <string>
#include <vector>

#include "controller/placement.h"
#include "imagein/image_window.h"
#include "imagein/sample_conversion.h"
#include "imagein/tiling_scheme.h"
#include "imagein/warp.h"
#include "mapdesc/map_option_table.h"
#include "mapdesc/map_options.h"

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
  bool titled = false;  // --title given: the input's own description gives way to it
  long blockLines = 0;
  std::vector<int> bands;  // -b: a data raster's bands to map, from 1; empty: all
  bool hasWindow = false;  // --srcwin: only a window of INPUT's pixels
  imagein::Window window;
  // --projwin: the window between these corners (ulx, uly, lrx, lry) in
  // INPUT's coordinates, made a window of pixels once its placement is read.
  bool hasProjectedWindow = false;
  std::array<double, 4> projectedWindow{};
  // --t-srs: the map warped into this system, onto gdalwarp's grid but for
  // what --tr and --te say, by --warp-resampling's method.
  bool warp = false;
  mapdesc::CrsIdentity warpCrs;
  imagein::GridRequest warpGrid;
  imagein::WarpResampling warpResampling = imagein::WarpResampling::kNear;
  bool warpResamplingGiven = false;
  // --tiling-scheme: the map warped onto a zoom level's tiles of this set,
  // at --zoom-level or the level --zoom-level-strategy takes.
  bool tiling = false;
  imagein::TileMatrixSet tileMatrixSet;
  imagein::TilingRequest tilingRequest;
  bool zoomStrategyGiven = false;
  // --ot and --scale: INPUT's samples converted, as gdal_translate's.
  imagein::SampleConversion conversion;
  // The map options given: the command line's over the environment's, each
  // with the flag or the variable it came from; and as the library will
  // read them.
  mapdesc::MapOptionSet mapOptions;
  mapdesc::MapOptions mapRead;
  // KORVANE_MAP_ variables of the environment that no row of the table
  // names (name without the prefix, value): a closed raster library's own
  // settings, not ours to read, passed on to it as they are.
  std::vector<std::pair<std::string, std::string>> foreignMapOptions;
  GivenPlace place;
  std::string converter;
  bool quiet = false;
  bool verbose = false;

  // Many maps: a list of jobs (--batch), or inputs into a folder.
  std::string batchList;            // empty: none; "-": standard input
  std::string outputFolder;         // empty: none
  std::vector<std::string> inputs;  // --output-folder's
  int jobs = 0;                     // at once; 0: chosen from the cores
  std::string report;               // a JSON line per job; empty: none
  int part = 1;                     // --part K/N: this run takes part K of N
  int parts = 1;
  bool force = false;  // redo maps that are up to date
  // The words on the command line that set each job's options (neither
  // batch flags nor operands), as given: every job of a batch takes them.
  std::vector<std::string> jobWords;
  // Those of them that choose what the map holds: all but --converter's,
  // which chooses the program.
  std::vector<std::string> mapWords;
  bool batch() const { return !batchList.empty() || !outputFolder.empty(); }
};

// True when the job is to run; false when the command line was answered
// (help, version: `*status` kDone) or is wrong (`*status` kUsage, said on
// standard error). The map options are checked as the library will read
// them, over those in the environment.
bool parseCommandLine(int argc, char** argv, Options* options, int* status);

// Reads one job of a batch: `words` are the command line's job words and
// then the list line's (its INPUT, its OUTPUT and options of its own).
// False with `*error` set when they are wrong; batch flags, --help and
// --version are.
bool parseJobWords(const std::vector<std::string>& words, Options* options, std::string* error);

// The library's words `text`, the map options it names said as the user
// gave them: "the map option KORVANE_MAP_PREDICTOR is ..." becomes
// "--predictor is ..." where the user gave --predictor; one set in the
// environment keeps the library's words, its variable.
std::string asGiven(std::string text, const mapdesc::MapOptionSet& given);

// korvane-run's bash completion, made from its flags: a map option's flag
// completes the words, the powers of two or the default its row gives.
std::string shellCompletion();

// Says a usage error on standard error, with the usage line; false.
bool usageError(const std::string& message);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_COMMAND_LINE_H_
