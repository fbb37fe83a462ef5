// korvane-run: converts one image into a map through the converter and the
// raster library beside it, showing progress on standard error.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/converter_process.h"
#include "controller/placement.h"
#include "controller/progress_display.h"
#include "imagein/image_source.h"
#include "mapdesc/map_options.h"
#include "mapdesc/map_target.h"

namespace {

using korvane::client::ConverterProcess;
using korvane::client::StatusEvent;
using korvane::controller::ProgressDisplay;
using korvane::imagein::ImageFormat;
using korvane::imagein::ImageSource;

constexpr const char kUsageLine[] = "usage: korvane-run [options] INPUT OUTPUT\n";
constexpr const char kHelp[] =
    "Converts the image INPUT (- for standard input) into the map OUTPUT through the\n"
    "korvane converter and its raster library.\n"
    "\n"
    "Images read (told by their first bytes, not their names):\n"
    "  PNG    every colour type and depth, interlaced too; 16-bit samples stay 16 bits,\n"
    "         transparency (tRNS) becomes alpha\n"
    "  JPEG   baseline and progressive, grey and colour (not CMYK)\n"
    "  TIFF   strips or tiles, chunky or planar, 1 to 16 bits unsigned: grey, palette,\n"
    "         RGB, with alpha, JPEG and old-style JPEG YCbCr; the main image of a map;\n"
    "         extra bands are refused, never dropped\n"
    "  WebP   lossy and lossless, with alpha (not animated)\n"
    "  PNM    binary P4, P5 and P6, 8 or 16 bits\n"
    "A map gets a palette for palette images without transparency, grey for grey\n"
    "ones, and R, G, B (and A) otherwise, 8 or 16 bits a sample as in INPUT.\n"
    "Memory: a few lines; a progressive JPEG 2 bytes a coefficient (at most 1 GiB), a\n"
    "WebP with alpha 1 byte a pixel, a lossless WebP 4. Disk (TMPDIR): an interlaced\n"
    "PNG's pixels and a TIFF from standard input. Damaged files fail, never guessed.\n"
    "\n"
    "  --title TEXT         the map's title (default: the input's file name)\n"
    "  --attribution TEXT   an attribution stored with the map (default: none)\n"
    "  --block-lines N      image lines per block sent (default: 512, two rows of tiles,\n"
    "                       fewer when 512 lines would pass 16 MiB)\n"
    "  --converter PATH     the converter to run (default: korvane beside this program,\n"
    "                       then in ../libexec/korvane from it, then in PATH)\n"
    "\n"
    "Map options, for the reference raster library (doc/reference-library.md):\n"
    "  --compress C         deflate (default), zstd, lzw or none\n"
    "  --level N            1 to 12 with deflate (default 6), 1 to 22 with zstd (default 9)\n"
    "  --predictor P        auto (default: horizontal for 8- and 16-bit grey and\n"
    "                       colour), horizontal or none\n"
    "  --threads N          threads that compress tiles: all (default) or a count\n"
    "  --layout L           cog (default: cloud-optimised) or plain\n"
    "\n"
    "Georeferencing (each part from the first of: these options, a world file and a\n"
    ".prj file beside INPUT, INPUT's own GeoTIFF keys and tags):\n"
    "  --srs CRS            the coordinate system: EPSG:n, WKT or a PROJ string that\n"
    "                       PROJ identifies as one EPSG coordinate system\n"
    "  --ullr ULX ULY LRX LRY  the outer corners of the image, upper left and lower right\n"
    "  --nodata V           the value of pixels with no data\n"
    "World files are looked for as NAME.pgw, NAME.pngw, NAME.jgw, NAME.tfw, ... (the\n"
    "first and last letters of INPUT's extension and w, or the extension and w), then\n"
    "NAME.wld, in any case.\n"
    "\n"
    "  -q, --quiet          no progress and no summary\n"
    "  -v, --verbose        the summary also says how lines go to the converter\n"
    "  --help               this text\n"
    "  --version            the version\n";

// How many blocks may be on their way before their acknowledgements.
constexpr int kBlocksAhead = 4;
// Blocks of two rows of the reference library's tiles keep both sides busy;
// a very wide image's blocks stay within a few tens of MiB.
constexpr std::size_t kBlockLines = 512;
constexpr std::size_t kBlockMostBytes = std::size_t{16} << 20;

// Blocks are read into memory whole: more than this in one is a usage error
// (the protocol itself carries up to 2 GiB).
constexpr std::size_t kMostBlockBytes = std::size_t{256} << 20;
constexpr std::size_t kProtocolMostBlockBytes = 0x7fffffff;

int cancelPipe[2] = {-1, -1};
// The signal that cancelled the job, 0 while none did.
volatile sig_atomic_t interruptedBy = 0;

void onInterrupt(int signal) {
  if (interruptedBy == 0) interruptedBy = signal;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(cancelPipe[1], &byte, 1);
}

struct Options {
  std::string input;
  std::string output;
  std::string title;
  bool hasTitle = false;
  std::string attribution;
  long blockLines = 0;
  std::vector<std::pair<std::string, std::string>> mapOptions;
  korvane::controller::GivenPlace place;
  std::string converter;
  bool quiet = false;
  bool verbose = false;
};

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

bool usageError(const std::string& message) {
  std::fprintf(stderr, "korvane-run: %s\n%s", message.c_str(), kUsageLine);
  return false;
}

// The map options as the library will read them: what is set here, over
// what the environment holds. A value it would refuse is a usage error.
bool checkMapOptions(const std::vector<std::pair<std::string, std::string>>& given,
                     mapdesc::MapOptions* options) {
  const mapdesc::OptionLookup lookup = [&given](const std::string& name) -> const char* {
    for (auto option = given.rbegin(); option != given.rend(); ++option) {
      if (mapdesc::kMapOptionPrefix + option->first == name) return option->second.c_str();
    }
    return std::getenv(name.c_str());
  };
  std::string error;
  mapdesc::OptionRefusal refused;
  if (mapdesc::readMapOptions(lookup, options, &error, &refused)) return true;
  // A refused value the user gave as a flag is named by the flag.
  for (auto option = given.rbegin(); option != given.rend(); ++option) {
    if (option->first != refused.name || option->second != refused.value) continue;
    std::string flag = option->first;
    for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return usageError("--" + flag + " takes " + refused.takes + ", not '" + refused.value + "'");
  }
  return usageError(error);
}

// The parts of the placement the command line left open and the map
// options in the environment give: they come before files beside the input.
void takeEnvironmentPlace(const mapdesc::MapOptions& set, korvane::controller::GivenPlace* place) {
  const auto variable = [](const char* name) {
    return mapdesc::kMapOptionPrefix + std::string(name);
  };
  if (place->crs.epsg == 0 && set.crs.epsg != 0) {
    place->crs = set.crs;
    place->crsFrom = variable("SRS");
  }
  if (!place->hasCorners && set.hasCorners) {
    place->hasCorners = true;
    place->corners = set.corners;
    place->placementFrom = variable("BOUNDS");
  } else if (!place->hasCorners && set.hasTransform) {
    place->hasTransform = true;
    place->transform = set.transform;
    place->placementFrom = variable("GEOTRANSFORM");
  }
  if (place->nodata.empty() && !set.nodata.empty()) {
    place->nodata = set.nodata;
    place->nodataFrom = variable("NODATA");
  }
}

// True when the job is to run; false when the command line was answered
// (help, version: `*status` 0) or is wrong (`*status` kUsage, reported).
bool parseOptions(int argc, char** argv, Options* options, int* status) {
  *status = kUsage;
  enum {
    kTitle = 1000,
    kAttribution,
    kBlockLinesOption,
    kConverter,
    kHelpOption,
    kVersion,
    kCompress,
    kLevel,
    kPredictor,
    kThreads,
    kLayout,
    kSrs,
    kUllr,
    kNodata
  };
  static const option kLong[] = {
      {"title", required_argument, nullptr, kTitle},
      {"attribution", required_argument, nullptr, kAttribution},
      {"block-lines", required_argument, nullptr, kBlockLinesOption},
      {"compress", required_argument, nullptr, kCompress},
      {"level", required_argument, nullptr, kLevel},
      {"predictor", required_argument, nullptr, kPredictor},
      {"threads", required_argument, nullptr, kThreads},
      {"layout", required_argument, nullptr, kLayout},
      {"srs", required_argument, nullptr, kSrs},
      {"ullr", required_argument, nullptr, kUllr},
      {"nodata", required_argument, nullptr, kNodata},
      {"converter", required_argument, nullptr, kConverter},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "+qv", kLong, nullptr)) != -1;) {
    switch (c) {
      case kTitle:
        options->title = optarg;
        options->hasTitle = true;
        break;
      case kAttribution:
        options->attribution = optarg;
        break;
      case kCompress:
        options->mapOptions.emplace_back("COMPRESS", optarg);
        break;
      case kLevel:
        options->mapOptions.emplace_back("LEVEL", optarg);
        break;
      case kPredictor:
        options->mapOptions.emplace_back("PREDICTOR", optarg);
        break;
      case kThreads:
        options->mapOptions.emplace_back("THREADS", optarg);
        break;
      case kLayout:
        options->mapOptions.emplace_back("LAYOUT", optarg);
        break;
      case kSrs: {
        std::string why;
        if (!mapdesc::identifyCrs(optarg, &options->place.crs, &why)) {
          return usageError("--srs: " + why);
        }
        break;
      }
      case kUllr: {
        // Four numbers: this one and the three after it (negative ones too).
        if (optind + 3 > argc) return usageError("--ullr takes four numbers: ULX ULY LRX LRY");
        std::string text = optarg;
        for (int k = 0; k < 3; ++k) text += std::string(" ") + argv[optind++];
        auto& corners = options->place.corners;
        if (!mapdesc::parseNumbers(text, 4, corners.data()) || corners[0] == corners[2] ||
            corners[1] == corners[3]) {
          return usageError("--ullr takes four numbers, ULX ULY LRX LRY, of an area, not '" + text +
                            "'");
        }
        options->place.hasCorners = true;
        break;
      }
      case kNodata: {
        double value;
        if (!mapdesc::parseNumbers(optarg, 1, &value)) {
          return usageError(std::string("--nodata takes a number, not '") + optarg + "'");
        }
        options->place.nodata = optarg;
        break;
      }
      case kBlockLinesOption: {
        char* end = nullptr;
        errno = 0;
        options->blockLines = std::strtol(optarg, &end, 10);
        if (errno != 0 || *end != '\0' || options->blockLines < 1 ||
            options->blockLines > INT_MAX) {
          return usageError(std::string("--block-lines takes a positive number, not '") + optarg +
                            "'");
        }
        break;
      }
      case kConverter:
        options->converter = optarg;
        break;
      case 'q':
        options->quiet = true;
        break;
      case 'v':
        options->verbose = true;
        break;
      case kHelpOption:
        std::printf("%s\n%s", kUsageLine, kHelp);
        *status = kDone;
        return false;
      case kVersion:
        std::printf("korvane-run 0.2\n");
        *status = kDone;
        return false;
      default:
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  const int operands = argc - optind;
  if (operands < 2) return usageError("INPUT and OUTPUT are needed");
  if (operands > 2) {
    return usageError("one INPUT and one OUTPUT are taken, not " + std::to_string(operands) +
                      " operands (from '" + argv[optind + 2] + "' on)");
  }
  options->input = argv[optind];
  options->output = argv[optind + 1];
  if (!options->hasTitle) {
    const std::size_t slash = options->input.rfind('/');
    options->title = options->input == "-" ? "standard input" : options->input.substr(slash + 1);
    // The title is one line of the job header, whatever the file's name.
    for (char& c : options->title) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  // Each text is one line of the job header.
  for (const std::string* text : {&options->output, &options->title, &options->attribution}) {
    if (text->find_first_of("\r\n") != std::string::npos) {
      return usageError("OUTPUT, --title and --attribution must not hold line breaks");
    }
  }
  if (options->output.empty()) return usageError("OUTPUT must not be empty");
  mapdesc::MapOptions mapOptions;
  if (!checkMapOptions(options->mapOptions, &mapOptions)) return false;
  takeEnvironmentPlace(mapOptions, &options->place);
  return true;
}

// The converter: beside this program (a build tree), where an installed
// korvane-run keeps it (libexec/korvane, from its own folder), else
// "korvane", looked up in PATH's absolute entries.
std::string defaultConverter() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    std::string folder(self);
    folder.erase(folder.rfind('/') + 1);
    for (const std::string& candidate :
         {folder + "korvane", folder + KORVANE_HELPER_FROM_BIN + "/korvane"}) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "korvane";
}

const char* phaseOf(int code) {
  switch (code) {
    case 0:
      return "loading the raster library";
    case 1:
      return "creating the map";
    case 2:
      return "switching the converter's input to binary";
    case 4:
      return "sending pixel blocks";
    case 5:
      return "handing over pixel data";
    case 6:
      return "finishing the map";
    default:
      return "converting";
  }
}

// What a cancelled job left: the converter has ended; on file systems
// without unnamed files its temporary files may be left, which go now. The
// map may have been put in place just before the signal came: the file at
// the path is then another than the one `target` saw before the job.
int reportCancel(ConverterProcess& process, const mapdesc::MapTarget& target) {
  mapdesc::removeLeftovers(target.folder, process.pid());
  struct stat after;
  if (stat(target.path.c_str(), &after) == 0 &&
      (!target.exists || after.st_dev != target.device || after.st_ino != target.inode)) {
    std::fprintf(stderr, "korvane-run: cancelled, but the new map was already in place at '%s'\n",
                 target.path.c_str());
  } else {
    std::fprintf(stderr, "korvane-run: cancelled; no map was written\n");
  }
  // As a shell reports a command ended by the signal.
  return 128 + (interruptedBy != 0 ? static_cast<int>(interruptedBy) : SIGINT);
}

// Says why the job failed; returns the exit status.
int reportFailure(ConverterProcess& process, ProgressDisplay& display, const std::string& converter,
                  const mapdesc::MapTarget& target) {
  display.abandon();
  const korvane::client::ProcessEnd end = process.end();
  if (process.cancelled()) return reportCancel(process, target);
  const StatusEvent& error = process.errorEvent();
  if (error.kind == StatusEvent::Kind::kError) {
    std::string hint;
    if (error.code == 0)
      hint = " (the converter looks for libQuarnel.so beside itself and in LD_LIBRARY_PATH)";
    std::fprintf(stderr, "korvane-run: error: %s: %s%s\n", phaseOf(error.code), error.text.c_str(),
                 hint.c_str());
    return kFailed;
  }
  // Without an error line: how the converter ended, and what the client saw.
  const std::string seen = process.failure().empty() ? "after its final line" : process.failure();
  if (end.exited) {
    std::fprintf(stderr, "korvane-run: error: the converter '%s' ended with status %d: %s\n",
                 converter.c_str(), end.status, seen.c_str());
  } else {
    std::fprintf(stderr, "korvane-run: error: the converter '%s' was ended by signal %d (%s)\n",
                 converter.c_str(), end.status, strsignal(end.status));
  }
  return kFailed;
}

void installInterruptHandlers() {
  // Ctrl-C ends the job through the converter process, which ends the
  // converter; the library's unfinished map goes with it. No SA_RESTART: a
  // read waiting for more of the image must see the signal too.
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(cancelPipe, O_CLOEXEC) != 0) return;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // A closed terminal or a quit key cancels the job as Ctrl-C does.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

ProgressDisplay::Style displayStyle(const Options& options) {
  if (options.quiet) return ProgressDisplay::Style::kQuiet;
  return isatty(STDERR_FILENO) ? ProgressDisplay::Style::kTerminal : ProgressDisplay::Style::kDots;
}

korvane::client::JobDescription describeJob(const Options& options, const ImageFormat& format,
                                            const korvane::controller::ChosenPlace& place) {
  korvane::client::JobDescription job;
  job.mapPath = options.output;
  job.title = options.title;
  job.attribution = options.attribution;
  job.pixelsPerLine = format.width;
  job.lineCount = format.height;
  job.bitsPerPixel = format.bitsPerPixel;
  job.values = format.palette;
  job.channelOrder = format.channelOrder;
  job.mapOptions = options.mapOptions;
  job.mapOptions.insert(job.mapOptions.end(), place.mapOptions.begin(), place.mapOptions.end());
  return job;
}

// Reads the image's lines in blocks and sends them. False when the job
// cannot go on: the converter failed, the job was interrupted (both left
// for reportFailure), or the image could not be read (`*unreadable` set).
bool sendImage(const Options& options, ImageSource& image, ConverterProcess& process,
               ProgressDisplay& display, std::string* unreadable) {
  const ImageFormat& format = image.format();
  const std::size_t lineBytes = format.lineBytes();
  const std::size_t blockLines =
      options.blockLines > 0
          ? static_cast<std::size_t>(options.blockLines)
          : std::max<std::size_t>(1, std::min(kBlockLines, kBlockMostBytes / lineBytes));
  std::vector<std::uint8_t> block;
  std::int64_t linesSent = 0;
  std::int64_t bytesSent = 0;
  display.sending(0, format.height, 0);
  while (linesSent < format.height) {
    const std::size_t lines =
        std::min<std::size_t>(blockLines, static_cast<std::size_t>(format.height - linesSent));
    block.resize(lines * lineBytes);
    for (std::size_t k = 0; k < lines; ++k) {
      if (!image.readLine(block.data() + k * lineBytes)) {
        // A signal interrupts a read that waits for more of the image.
        if (interruptedBy != 0) {
          process.cancel();
        } else {
          *unreadable = image.error();
        }
        return false;
      }
    }
    if (!process.sendBlock(block.data(), block.size())) return false;
    linesSent += static_cast<std::int64_t>(lines);
    bytesSent += static_cast<std::int64_t>(block.size());
    display.sending(linesSent, format.height, bytesSent);
  }
  return true;
}

// The image and the map must be different files, and the image's lines must
// fit the blocks. False with the reason given; `*status` is the exit status.
bool checkJob(const Options& options, const ImageSource& image, const mapdesc::MapTarget& target,
              int* status) {
  *status = kFailed;
  struct stat input;
  const bool inputKnown = options.input == "-" ? fstat(STDIN_FILENO, &input) == 0
                                               : stat(options.input.c_str(), &input) == 0;
  if (inputKnown && target.exists && input.st_dev == target.device &&
      input.st_ino == target.inode) {
    std::fprintf(stderr, "korvane-run: error: INPUT and OUTPUT are the same file, '%s'\n",
                 target.path.c_str());
    return false;
  }
  const std::size_t lineBytes = image.format().lineBytes();
  if (lineBytes > kProtocolMostBlockBytes) {
    std::fprintf(stderr,
                 "korvane-run: error: a line of '%s' is %zu bytes, more than a block carries\n",
                 options.input.c_str(), lineBytes);
    return false;
  }
  if (options.blockLines > 0 &&
      static_cast<std::size_t>(options.blockLines) > kMostBlockBytes / lineBytes) {
    *status = kUsage;
    std::fprintf(stderr,
                 "korvane-run: --block-lines %ld makes blocks of %zu bytes of this image; at most "
                 "%zu (256 MiB) go in one\n%s",
                 options.blockLines, static_cast<std::size_t>(options.blockLines) * lineBytes,
                 kMostBlockBytes, kUsageLine);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int status; !parseOptions(argc, argv, &options, &status)) return status;
  const auto started = std::chrono::steady_clock::now();

  // What can be known about OUTPUT is checked before any work.
  std::string error;
  mapdesc::MapTarget target;
  if (!mapdesc::resolveMapTarget(options.output, &target, &error)) {
    std::fprintf(stderr, "korvane-run: error: %s\n", error.c_str());
    return kFailed;
  }
  std::unique_ptr<ImageSource> image;
  try {
    image = korvane::imagein::openImage(options.input, &error);
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory to read it";
  }
  if (image == nullptr) {
    std::fprintf(stderr, "korvane-run: error: cannot read '%s': %s\n", options.input.c_str(),
                 error.c_str());
    return kFailed;
  }
  if (int status; !checkJob(options, *image, target, &status)) return status;
  const ImageFormat& format = image->format();
  korvane::controller::ChosenPlace place;
  if (!korvane::controller::choosePlace(options.input, format, options.place, &place, &error)) {
    std::fprintf(stderr, "korvane-run: error: %s\n", error.c_str());
    return kFailed;
  }

  installInterruptHandlers();
  ProgressDisplay display(displayStyle(options), stderr);
  ConverterProcess process(
      [&display](const StatusEvent& event) {
        if (event.kind == StatusEvent::Kind::kProgress) display.finishing(event.code);
      },
      kBlocksAhead);
  process.cancelWhenReadable(cancelPipe[0]);
  const std::string converter = options.converter.empty() ? defaultConverter() : options.converter;
  const auto failed = [&] { return reportFailure(process, display, converter, target); };

  const korvane::client::JobDescription job = describeJob(options, format, place);
  if (!process.start(converter, job, &error)) {
    std::fprintf(stderr, "korvane-run: error: cannot start the converter '%s': %s\n",
                 converter.c_str(), error.c_str());
    return kFailed;
  }
  if (!process.sendHeader()) return failed();
  std::string unreadable;
  bool sent = false;
  try {
    sent = sendImage(options, *image, process, display, &unreadable);
  } catch (const std::bad_alloc&) {
    unreadable = "there is not enough memory to read it";
  }
  if (!sent) {
    if (unreadable.empty()) return failed();
    display.abandon();
    process.end();
    std::fprintf(stderr, "korvane-run: error: cannot read '%s': %s\n", options.input.c_str(),
                 unreadable.c_str());
    return kFailed;
  }
  if (!process.finish()) return failed();
  const korvane::client::ProcessEnd end = process.end();
  if (!end.exited || end.status != 0) return failed();
  display.done();

  if (!options.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("korvane-run: wrote %s, %d x %d pixels (%s), in %.1f s\n", options.output.c_str(),
                format.width, format.height, format.summary(options.verbose).c_str(), seconds);
    if (!place.summary.empty())
      std::printf("korvane-run: georeferenced: %s\n", place.summary.c_str());
  }
  return kDone;
}
