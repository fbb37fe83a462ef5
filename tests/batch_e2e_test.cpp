// korvane-run's batches: the list read as command lines, the parts of it,
// and whole batches through the real converter and reference library, with
// stand-in converters that record what each job was given or keep it
// running while the batch is cancelled.

#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "controller/batch_list.h"
#include "controller/job.h"
#include "mapdesc/gdal_metadata.h"
#include "mapdesc/georeference.h"
#include "mapdesc/tiff_glue.h"
#include "tests/support/child_process.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using controller::BatchJob;

// The jobs a list's text gives, over the command line's job words `words`;
// the error where it is refused.
std::vector<BatchJob> jobsOf(const std::string& text, std::string* error,
                             const std::vector<std::string>& words = {},
                             const std::string& report = "", const std::string& name = "jobs.txt") {
  controller::Options batch;
  batch.batchList = name;
  batch.jobWords = words;
  batch.report = report;
  std::FILE* list = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<BatchJob> jobs;
  error->clear();
  if (!controller::readBatchJobs(batch, list, &jobs, error)) jobs.clear();
  std::fclose(list);
  return jobs;
}

TEST(BatchList, LinesAreReadAsCommandLinesOverTheBatchsWords) {
  std::string error;
  const auto jobs = jobsOf(
      "# maps of the survey\n"
      "\n"
      "  a.png a.tif\r\n"
      "'b c.png' \"d \\\"e\\\".tif\" --compress zstd -q\n"
      "f\\ g.png h.tif --level=3 # a comment too\n"
      "   # indented comment\n"
      "i.png j.tif",
      &error, {"--threads", "2"});
  ASSERT_EQ(error, "");
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].line, 3);
  EXPECT_EQ(jobs[0].input, "a.png");
  EXPECT_EQ(jobs[0].output, "a.tif");
  EXPECT_EQ(jobs[0].words, (std::vector<std::string>{"--threads", "2"}));
  EXPECT_EQ(jobs[1].input, "b c.png");
  EXPECT_EQ(jobs[1].output, "d \"e\".tif");
  // -q shows nothing of the map: it is the batch's, not the job's.
  EXPECT_EQ(jobs[1].words, (std::vector<std::string>{"--threads", "2", "--compress", "zstd"}));
  EXPECT_EQ(jobs[2].input, "f g.png");
  EXPECT_EQ(jobs[2].words, (std::vector<std::string>{"--threads", "2", "--level=3"}));
  EXPECT_EQ(jobs[3].line, 7);
  EXPECT_EQ(jobs[3].input, "i.png");

  // A wrong line is named by its number, before any work.
  const struct {
    std::string text;
    const char* error;
  } kWrong[] = {
      {"a.png a.tif\nb.png\n", "jobs.txt:2: INPUT and OUTPUT are needed"},
      {"a.png a.tif extra\n",
       "jobs.txt:1: one INPUT and one OUTPUT are taken, not 3 operands "
       "(from 'extra' on)"},
      {"a.png a.tif --compress png\n",
       "jobs.txt:1: --compress takes deflate, zstd, lzw, none, jpeg, webp or lerc, not 'png'"},
      {"a.png a.tif --colour\n", "jobs.txt:1: unknown option '--colour'"},
      {"a.png a.tif --jobs 2\n", "jobs.txt:1: --jobs is for the command line, not a job"},
      {"a.png a.tif --help\n", "jobs.txt:1: --help is for the command line, not a job"},
      {"- a.tif\n", "jobs.txt:1: standard input is no INPUT in a batch"},
      {"'a.png a.tif\n", "jobs.txt:1: a ' is not closed"},
      {"a.png \"a.tif\n", "jobs.txt:1: a \" is not closed"},
      {"a.png a.tif \\", "jobs.txt:1: the line ends in \\"},
      {"a.png a.tif\nb.png ./x/../a.tif\n",
       "jobs.txt:2: './x/../a.tif' is made by another job too (line 1)"},
      {"a.png a.tif\n\na.tif b.tif\n", "jobs.txt:1: 'a.tif' is the INPUT of a job (line 3)"},
      {std::string("a.png a.tif\0x\n", 14), "jobs.txt:1: the line holds a NUL byte"},
  };
  for (const auto& c : kWrong) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(jobsOf(c.text, &error).empty());
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(jobsOf(std::string(70000, 'a') + " b.tif\n", &error).empty());
  EXPECT_EQ(error, "jobs.txt:1: the line is longer than 64 KiB");

  // Only a word that begins with # begins a comment.
  const auto hashes = jobsOf("sheet#1.tif maps/sheet#1.tif --title a#b #--level 9\n", &error);
  ASSERT_EQ(hashes.size(), 1u) << error;
  EXPECT_EQ(hashes[0].input, "sheet#1.tif");
  EXPECT_EQ(hashes[0].output, "maps/sheet#1.tif");
  EXPECT_EQ(hashes[0].words, (std::vector<std::string>{"--title", "a#b"}));
}

// One file is one file through whatever links name its folder: two jobs
// on it, a job reading another's map, or a report over the list, an image
// or a map, are refused before any work.
TEST(BatchList, FilesAreToldByTheirRealFolders) {
  testing::TestFolder folder("korvane-batch-list");
  const std::string real = folder.file("real/"), link = folder.file("link/");
  fs::create_directory(real);
  fs::create_directory_symlink(real, folder.file("link"));
  fs::create_symlink(real + "a.tif", folder.file("a-link.png"));
  // A map is written through a link at its name: to the file it leads to.
  fs::create_symlink(real + "f.tif", folder.file("f-link.tif"));
  const std::string name = real + "list.txt";
  std::ofstream(name) << "";
  const struct {
    std::string text;
    std::string report;
    std::string error;
  } kCases[] = {
      {"a.png " + link + "x.tif\nb.png " + real + "x.tif\n", "",
       name + ":2: '" + real + "x.tif' is made by another job too (line 1)"},
      {"a.png " + real + "f.tif\nb.png " + folder.file("f-link.tif") + "\n", "",
       name + ":2: '" + folder.file("f-link.tif") + "' is made by another job too (line 1)"},
      {"a.png " + real + "a.tif\n" + link + "a.tif b.tif\n", "",
       name + ":1: '" + real + "a.tif' is the INPUT of a job (line 2)"},
      {"a.png " + real + "a.tif\n" + folder.file("a-link.png") + " b.tif\n", "",
       name + ":1: '" + real + "a.tif' is the INPUT of a job (line 2)"},
      {"a.png b.tif\n", link + "list.txt", "the report '" + link + "list.txt' is the list"},
      {"a.png b.tif\nc.png " + real + "c.tif\n", link + "c.tif",
       name + ":2: the report '" + link + "c.tif' is this job's OUTPUT"},
      {real + "in.png b.tif\n", link + "in.png",
       name + ":1: the report '" + link + "in.png' is this job's INPUT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_TRUE(jobsOf(c.text, &error, {}, c.report, name).empty());
    EXPECT_EQ(error, c.error);
  }
  // The same names in another folder are other files.
  std::string error;
  EXPECT_EQ(jobsOf("a.png " + real + "x.tif\nb.png " + folder.file("x.tif") + "\n", &error, {},
                   folder.file("list.txt"), name)
                .size(),
            2u)
      << error;
}

// A job's outcome reaches the batch as it was, every byte of its texts
// (a name need not be UTF-8); a record cut short, or anything else, is no
// outcome.
TEST(JobOutcomeRecord, CarriesTheOutcomeWhole) {
  controller::JobOutcome outcome;
  outcome.status = 130;
  outcome.reason = "cannot read 'latin\xe9.png': no \"image\"";
  outcome.message = std::string("korvane-run: error: \0two\nlines\n", 31);
  outcome.bytesIn = std::int64_t{5} << 32;
  outcome.bytesOut = 12;
  outcome.place.summary = "EPSG:32633 from --srs";
  const std::string record = controller::outcomeRecord(outcome);
  controller::JobOutcome read;
  ASSERT_TRUE(controller::readOutcomeRecord(record, &read));
  EXPECT_EQ(read.status, outcome.status);
  EXPECT_EQ(read.reason, outcome.reason);
  EXPECT_EQ(read.message, outcome.message);
  EXPECT_EQ(read.bytesIn, outcome.bytesIn);
  EXPECT_EQ(read.bytesOut, outcome.bytesOut);
  EXPECT_EQ(read.place.summary, outcome.place.summary);

  const std::string kNoRecords[] = {
      "",
      record.substr(0, record.size() - 1),
      record + "x",
      "{\"status\": 0}",
      "korvane-run: error: cannot read 'a.png'\n",
  };
  for (const std::string& text : kNoRecords) {
    controller::JobOutcome none;
    none.reason = "kept";
    EXPECT_FALSE(controller::readOutcomeRecord(text, &none)) << text;
    EXPECT_EQ(none.reason, "kept");
  }
}

// What a map records of its job, which decides whether it is up to date:
// the input, the words that choose what the map holds, and the map options
// taken from the environment in their variables' order, none that a flag
// sets over and not the thread count, which change no byte.
TEST(BatchList, TheRecordHoldsWhatTheMapIsMadeFrom) {
  testing::TestFolder folder("korvane-batch-record");
  const std::string input = folder.file("a b.png");
  std::ofstream(input) << "an image";
  const struct {
    const char* name;
    const char* value;
  } kEnvironment[] = {{"KORVANE_MAP_RESAMPLING", "cubic"},
                      {"KORVANE_MAP_THREADS", "3"},
                      {"KORVANE_MAP_PREDICTOR", "none"},
                      {"KORVANE_MAP_LEVEL", "2"},
                      {"KORVANE_MAP_VENDOR_TUNING", "x"}};
  for (const auto& variable : kEnvironment) setenv(variable.name, variable.value, 1);
  std::string error;
  const auto jobs = jobsOf("'" + input + "' a.tif --level 9 --title 'T&1'\n", &error);
  for (const auto& variable : kEnvironment) unsetenv(variable.name);
  ASSERT_EQ(jobs.size(), 1u) << error;
  struct stat s;
  ASSERT_EQ(stat(input.c_str(), &s), 0);
  char identity[160];
  std::snprintf(identity, sizeof identity, "@%lld:%lld.%09ld:%lld.%09ld:%llu:%llu",
                static_cast<long long>(s.st_size), static_cast<long long>(s.st_mtim.tv_sec),
                static_cast<long>(s.st_mtim.tv_nsec), static_cast<long long>(s.st_ctim.tv_sec),
                static_cast<long>(s.st_ctim.tv_nsec), static_cast<unsigned long long>(s.st_dev),
                static_cast<unsigned long long>(s.st_ino));
  std::string path = input;
  path.replace(path.find(' '), 1, "\\x20");
  EXPECT_EQ(controller::jobRecord(jobs[0]),
            "input=" + path + identity +
                " --level 9 --title T\\x261 KORVANE_MAP_PREDICTOR=none KORVANE_MAP_RESAMPLING=cubic"
                " KORVANE_MAP_VENDOR_TUNING=x");
}

// Every job is in exactly one part, whatever the count of parts.
TEST(BatchList, PartsCoverTheListOnce) {
  for (int count = 0; count <= 20; ++count) {
    std::vector<BatchJob> jobs(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) jobs[static_cast<std::size_t>(k)].line = k + 1;
    for (int parts = 1; parts <= 7; ++parts) {
      std::multiset<int> seen;
      for (int part = 1; part <= parts; ++part) {
        const auto taken = controller::partOf(jobs, part, parts);
        // Parts differ by one job at most.
        EXPECT_LE(taken.size(), static_cast<std::size_t>((count + parts - 1) / parts));
        // Part K from the Kth job, every Nth.
        for (std::size_t k = 0; k < taken.size(); ++k) {
          EXPECT_EQ(taken[k].line, part + static_cast<int>(k) * parts);
        }
        for (const BatchJob& job : taken) seen.insert(job.line);
      }
      std::multiset<int> all;
      for (int k = 1; k <= count; ++k) all.insert(k);
      EXPECT_EQ(seen, all) << count << " jobs in " << parts << " parts";
    }
  }
}

// A grey TIFF of one value, stored as it is: every such file has the same
// size, so only its time or its inode tells one from another.
void writeGreyTiff(const std::string& path, std::uint8_t value) {
  constexpr std::uint32_t kWidth = 1000, kHeight = 800;
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kHeight);
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight, value);
  EXPECT_EQ(TIFFWriteEncodedStrip(tiff, 0, pixels.data(), static_cast<tmsize_t>(pixels.size())),
            static_cast<tmsize_t>(pixels.size()));
  TIFFClose(tiff);
}

// What a map says of itself: its first pixel, and its pixel's width from
// its GeoTIFF tags (0: none).
struct MapSays {
  int firstSample = -1;
  double pixelWidth = 0;
  bool operator==(const MapSays& other) const {
    return firstSample == other.firstSample && pixelWidth == other.pixelWidth;
  }
};
std::ostream& operator<<(std::ostream& out, const MapSays& says) {
  return out << "first sample " << says.firstSample << ", pixel width " << says.pixelWidth;
}
MapSays mapSays(const std::string& path) {
  MapSays says;
  const auto levels = testing::readTiff(path);
  if (!levels.empty() && !levels[0].samples.empty()) says.firstSample = levels[0].samples[0];
  if (TIFF* tiff = TIFFOpen(path.c_str(), "r")) {
    std::vector<double> scale;
    if (mapdesc::tagNumbers(tiff, mapdesc::kModelPixelScaleTag, &scale) && !scale.empty())
      says.pixelWidth = scale[0];
    TIFFClose(tiff);
  }
  return says;
}

// A .prj of WGS 84 / UTM in `zone` north, as GIS tools write it.
std::string utmNorth(int zone) {
  return "PROJCS[\"WGS_1984_UTM_Zone_" + std::to_string(zone) +
         "N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
         "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
         "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],"
         "PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\"," +
         std::to_string(zone * 6 - 183) +
         ".0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
         "UNIT[\"Meter\",1.0]]";
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 6; ++k) {
      const std::string name = "in" + std::to_string(k) + ".png";
      ASSERT_TRUE(testing::writePng(
          file(name), testing::randomPng(300 + 37 * k, 290, PNG_COLOR_TYPE_RGB, 8, k + 1)));
    }
    std::ofstream(file("broken.png")) << "no image";
    fs::create_directory(file("maps"));
  }

  testing::RunResult run(std::vector<std::string> arguments,
                         const std::map<std::string, std::string>& environment = {}) {
    testing::ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.unset = {"LD_LIBRARY_PATH"};
    if (environment.count("KORVANE_MAP_THREADS") == 0)
      options.unset.push_back("KORVANE_MAP_THREADS");
    options.mergeStandardError = true;
    return testing::runProgram(KORVANE_RUN, "", options);
  }

  // A converter that notes each job's input map's name and library
  // threads in `notes`, then is the real one.
  std::string recordingConverter(const std::string& notes) {
    const std::string converter = fs::path(KORVANE_RUN).parent_path() / "korvane";
    return folder_.script("recording", "echo \"$KORVANE_MAP_THREADS\" >> '" + notes + "'\nexec '" +
                                           converter + "'\n");
  }

  std::string list(const std::string& text) {
    std::ofstream(file("jobs.txt")) << text;
    return file("jobs.txt");
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  // The report's lines as JSON (one that is not valid JSON in UTF-8 fails).
  std::vector<nlohmann::json> reportLines(const std::string& report) {
    std::vector<nlohmann::json> found;
    std::istringstream lines(testing::readFile(report));
    for (std::string line; std::getline(lines, line);) {
      try {
        found.push_back(nlohmann::json::parse(line));
      } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << e.what() << " in the report's line: " << line;
      }
    }
    return found;
  }

  // The report's lines, each with its map's name and status.
  std::map<std::string, std::string> statuses(const std::string& report) {
    std::map<std::string, std::string> found;
    for (const nlohmann::json& line : reportLines(report)) {
      found[fs::path(line.value("output", "?")).filename().string()] = line.value("status", "?");
    }
    return found;
  }

  testing::TestFolder folder_{"korvane-batch"};
};

TEST_F(BatchTest, MapsAreMadeSideBySideSharingTheCoresAndReported) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  const std::string notes = file("notes");
  std::string text = "# the survey\n";
  for (int k = 0; k < 6; ++k) {
    text += file("in" + std::to_string(k) + ".png") + " " + file("maps/" + std::to_string(k)) +
            ".tif" + (k == 2 ? " --compress zstd" : "") + "\n";
  }
  text += file("broken.png") + " " + file("maps/broken.tif") + "\n";
  const auto result = run({"--batch", list(text), "--jobs", "2", "--converter",
                           recordingConverter(notes), "--report", file("report.json")});
  // One failing job fails the batch, and not the others.
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("korvane-run: error: " + file("broken.png") + ": cannot read '"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("korvane-run: 6 made, 0 skipped, 1 failed of 7 maps in "),
            std::string::npos)
      << result.output;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::string map = file("maps/" + std::to_string(k) + ".tif");
    EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(map)[0]) ==
                testing::decodePngToRgba16(file("in" + std::to_string(k) + ".png")));
    TIFF* tiff = TIFFOpen(map.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint16_t compression = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(tiff);
    EXPECT_EQ(compression, k == 2 ? COMPRESSION_ZSTD : COMPRESSION_ADOBE_DEFLATE);
  }
  EXPECT_FALSE(fs::exists(file("maps/broken.tif")));
  // Two at once, each library with half the cores (the broken image never
  // reaches a converter).
  const std::string share = std::to_string(std::max(1, cores / 2)) + "\n";
  std::string expected;
  for (int k = 0; k < 6; ++k) expected += share;
  EXPECT_EQ(testing::readFile(notes), expected);
  const auto seen = statuses(file("report.json"));
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen.at("broken.tif"), "failed");
  for (int k = 0; k < 6; ++k) EXPECT_EQ(seen.at(std::to_string(k) + ".tif"), "made");
  const std::string report = testing::readFile(file("report.json"));
  // Each job by its list line.
  EXPECT_NE(report.find("{\"line\": 8, \"input\": \"" + file("broken.png") + "\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"status\": \"failed\", \"seconds\": "), std::string::npos);
  EXPECT_NE(report.find("\"bytes_out\": 0, \"message\": \"korvane-run: error: cannot read '"),
            std::string::npos)
      << report;

  // A pipe as INPUT is read once, by its job: its size is not looked at
  // beforehand.
  ASSERT_EQ(mkfifo(file("piped.png").c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream(file("piped.png"), std::ios::binary) << testing::readFile(file("in3.png"));
  });
  const auto piped = run({"-q", "--batch", list(file("piped.png") + " " + file("maps/piped.tif"))});
  writer.join();
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(file("maps/piped.tif"))[0]) ==
              testing::decodePngToRgba16(file("in3.png")));

  // The folder form: names kept, .tif added; the folder made.
  const auto folder =
      run({"-q", file("in0.png"), file("in1.png"), "--output-folder", file("made/here")});
  EXPECT_EQ(folder.status, 0) << folder.output;
  EXPECT_EQ(folder.output, "");
  EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(file("made/here/in1.png.tif"))[0]) ==
              testing::decodePngToRgba16(file("in1.png")));
}

TEST_F(BatchTest, UpToDateMapsAreSkippedUnlessForced) {
  const std::string notes = file("notes");
  const auto jobs = [&](const std::string& extra) {
    std::string text;
    for (int k = 0; k < 3; ++k) {
      text += file("in" + std::to_string(k) + ".png") + " " + file("maps/" + std::to_string(k)) +
              ".tif" + (k == 1 ? extra : "") + "\n";
    }
    return list(text);
  };
  const auto batch = [&](const std::string& extra, std::vector<std::string> more = {},
                         const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> words = {"--batch",     jobs(extra),
                                      "--converter", recordingConverter(notes),
                                      "--report",    file("report.json")};
    words.insert(words.end(), more.begin(), more.end());
    fs::remove(notes);
    const auto result = run(words, environment);
    EXPECT_EQ(result.status, 0) << result.output;
    // How many jobs ran their converter.
    const std::string ran = fs::exists(notes) ? testing::readFile(notes) : "";
    return std::count(ran.begin(), ran.end(), '\n');
  };
  using Statuses = std::map<std::string, std::string>;
  EXPECT_EQ(batch(""), 3);
  const auto before = fs::last_write_time(file("maps/0.tif"));
  // Again: nothing to do, no converter run, no map touched.
  EXPECT_EQ(batch(""), 0);
  EXPECT_EQ(statuses(file("report.json")),
            (Statuses{{"0.tif", "skipped"}, {"1.tif", "skipped"}, {"2.tif", "skipped"}}));
  EXPECT_EQ(fs::last_write_time(file("maps/0.tif")), before);
  // A changed input, or other options for its map: that one again.
  fs::last_write_time(file("in2.png"), fs::file_time_type::clock::now());
  EXPECT_EQ(batch(" --level 9"), 2);
  EXPECT_EQ(statuses(file("report.json")),
            (Statuses{{"0.tif", "skipped"}, {"1.tif", "made"}, {"2.tif", "made"}}));
  // The library's threads change no byte; the environment's other map
  // options count.
  EXPECT_EQ(batch(" --level 9", {}, {{"KORVANE_MAP_THREADS", "1"}}), 0);
  EXPECT_EQ(batch(" --level 9", {}, {{"KORVANE_MAP_PREDICTOR", "none"}}), 3);
  // A variable the command line sets over is not what the map was made
  // with: its value changes nothing.
  EXPECT_EQ(batch(" --level 9", {"--predictor", "none"}), 3);
  EXPECT_EQ(batch(" --level 9", {"--predictor", "none"}, {{"KORVANE_MAP_PREDICTOR", "horizontal"}}),
            0);
  // --force makes every one.
  EXPECT_EQ(batch(" --level 9", {"--force"}, {{"KORVANE_MAP_PREDICTOR", "none"}}), 3);
}

// Values too long to travel to a job as one argument with the rest of its
// record (three 60 KB descriptions) make their maps, and the record still
// tells a map made from them from one made from another value.
TEST_F(BatchTest, LongValuesAreRecordedByTheirDigest) {
  const std::string notes = file("notes");
  const auto batch = [&](char last) {
    std::string description(60000, 'd');
    std::vector<std::string> words = {"--output-folder",         file("maps"), "--converter",
                                      recordingConverter(notes), "--report",   file("report.json")};
    for (int k = 0; k < 3; ++k) words.insert(words.end(), {"--description", description});
    words.back().back() = last;
    words.insert(words.end(), {file("in0.png"), file("in1.png")});
    fs::remove(notes);
    const auto result = run(words);
    EXPECT_EQ(result.status, 0) << result.output.substr(0, 2000);
    const std::string ran = fs::exists(notes) ? testing::readFile(notes) : "";
    return std::count(ran.begin(), ran.end(), '\n');
  };
  EXPECT_EQ(batch('d'), 2);
  EXPECT_EQ(batch('d'), 0);
  EXPECT_EQ(batch('e'), 2);
  std::string record;
  if (TIFF* tiff = TIFFOpen(file("maps/in0.png.tif").c_str(), "r")) {
    for (const mapdesc::GdalItem& item : mapdesc::gdalMetadataOf(tiff)) {
      if (item.name == "KORVANE_RUN_JOB") record = item.value;
    }
    TIFFClose(tiff);
  }
  EXPECT_NE(record.find(" sha256:"), std::string::npos) << record.substr(0, 300);
}

// What a job's korvane-run tells the batch is its outcome, not its words:
// a usage error is shown by its reason and reported as it was said, and a
// korvane-run that dies without saying how its job went (here killed by
// its converter) is a failed job naming the signal, the others made.
TEST_F(BatchTest, EachJobsOutcomeIsTold) {
  const std::string killer = folder_.script("killer", "kill -KILL $PPID\nexec sleep 30\n");
  const std::string text = file("in0.png") + " " + file("maps/0.tif") +
                           " --block-lines 99999999\n" + file("in1.png") + " " +
                           file("maps/1.tif") + " --converter " + killer + "\n" + file("in2.png") +
                           " " + file("maps/2.tif") + "\n";
  const auto result = run({"--jobs", "1", "--batch", list(text), "--report", file("report.json")});
  EXPECT_EQ(result.status, 1) << result.output;
  const std::string usage =
      "--block-lines 99999999 makes blocks of 89999999100 bytes of this "
      "image; at most 268435456 (256 MiB) go in one";
  EXPECT_NE(result.output.find("korvane-run: error: " + file("in0.png") + ": " + usage + "\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("korvane-run: error: " + file("in1.png") +
                               ": korvane-run was ended by signal 9\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("korvane-run: 1 made, 0 skipped, 2 failed of 3 maps in "),
            std::string::npos)
      << result.output;
  std::map<int, nlohmann::json> lines;
  for (const nlohmann::json& line : reportLines(file("report.json")))
    lines[line.value("line", 0)] = line;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].value("status", ""), "failed");
  EXPECT_EQ(lines[1].value("message", ""),
            "korvane-run: " + usage + "\nusage: korvane-run [options] INPUT OUTPUT");
  EXPECT_EQ(lines[2].value("status", ""), "failed");
  EXPECT_EQ(lines[2].value("message", ""), "korvane-run was ended by signal 9");
  EXPECT_EQ(lines[3].value("status", ""), "made");
  EXPECT_EQ(lines[3].value("bytes_out", std::int64_t{-1}),
            static_cast<std::int64_t>(fs::file_size(file("maps/2.tif"))));
  EXPECT_FALSE(fs::exists(file("maps/0.tif")));
  EXPECT_FALSE(fs::exists(file("maps/1.tif")));
}

// A report that loses lines fails the batch, though every map was made:
// here on a full file system of its own, in a private mount namespace.
TEST_F(BatchTest, AReportThatCannotBeWrittenFailsTheBatch) {
  if (geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  const std::string full = file("full");
  fs::create_directory(full);
  const std::string jobs = list(file("in0.png") + " " + file("maps/0.tif") + "\n");
  testing::ChildOptions options;
  options.arguments = {"--mount", "sh", "-c",
                       "mount -t tmpfs -o size=16k tmpfs '" + full +
                           "' && { head -c 1048576 /dev/zero > '" + full +
                           "/fill' 2>/dev/null || true; } && exec '" + KORVANE_RUN +
                           "' -q --batch '" + jobs + "' --report '" + full + "/report.json'"};
  options.unset = {"LD_LIBRARY_PATH"};
  options.mergeStandardError = true;
  const auto result = testing::runProgram("/usr/bin/unshare", "", options);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_EQ(result.output, "korvane-run: error: cannot write the report '" + full +
                               "/report.json': No space left on device\n");
  EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(file("maps/0.tif"))[0]) ==
              testing::decodePngToRgba16(file("in0.png")));
}

// Ctrl-C mid-batch: every running job cancels itself, no partial map is
// left, an old map stays as it was, and the batch says what it finished.
TEST_F(BatchTest, CancelLeavesNoPartialMap) {
  // Each job's converter says it runs, then waits to be cancelled.
  const std::string slow =
      folder_.script("slow", "touch \"" + file("running-") + "$$\"\nexec sleep 30\n");
  std::ofstream(file("maps/1.tif")) << "the old map";
  std::string text;
  for (int k = 0; k < 6; ++k) {
    text += file("in" + std::to_string(k) + ".png") + " " + file("maps/" + std::to_string(k)) +
            ".tif\n";
  }
  testing::ChildOptions options;
  options.arguments = {"--batch",     list(text), "--jobs",   "2",
                       "--converter", slow,       "--report", file("report.json")};
  options.unset = {"LD_LIBRARY_PATH"};
  options.mergeStandardError = true;
  testing::ChildProcess batch(KORVANE_RUN, options);
  const auto running = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder_.file("")))
      count += entry.path().filename().string().rfind("running-", 0) == 0;
    return count;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return running() == 2; }));
  ASSERT_EQ(kill(batch.pid(), SIGINT), 0);
  const std::string output = batch.readAll();
  EXPECT_EQ(batch.wait(), 130);
  EXPECT_NE(output.find("korvane-run: cancelled: 0 made, 0 skipped, 0 failed, 6 not made (no "
                        "map of them was written) of 6 maps\n"),
            std::string::npos)
      << output;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(file("maps")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1.tif"});
  EXPECT_EQ(testing::readFile(file("maps/1.tif")), "the old map");
  const auto seen = statuses(file("report.json"));
  EXPECT_EQ(seen.size(), 6u);
  for (const auto& [map, status] : seen) EXPECT_EQ(status, "cancelled") << map;
  EXPECT_EQ(running(), 2);  // no job started after the cancel
  // Those cancelled before they started count their inputs too.
  for (const nlohmann::json& line : reportLines(file("report.json"))) {
    const std::string input = line.value("input", "");
    EXPECT_EQ(line.value("bytes_in", std::int64_t{-1}),
              static_cast<std::int64_t>(fs::file_size(input)))
        << input;
  }

  // Killed after two maps, one at a time: a rerun makes only the other four.
  fs::remove(file("maps/1.tif"));
  const std::string converter = fs::path(KORVANE_RUN).parent_path() / "korvane";
  fs::create_directory(file("started"));
  const std::string third =
      folder_.script("third", "touch \"" + file("started/") +
                                  "$$\"\n"
                                  "[ \"$(ls '" +
                                  file("started") + "' | wc -l)\" -le 2 ] && exec '" + converter +
                                  "'\nexec sleep 30\n");
  options.arguments = {"--batch", list(text), "--jobs", "1", "--converter", third};
  testing::ChildProcess killed(KORVANE_RUN, options);
  ASSERT_TRUE(testing::waitUntil([&] {
    return fs::exists(file("started")) &&
           std::distance(fs::directory_iterator(file("started")), fs::directory_iterator()) == 3;
  }));
  ASSERT_EQ(kill(killed.pid(), SIGINT), 0);
  killed.readAll();
  EXPECT_EQ(killed.wait(), 130);
  testing::ChildOptions again = options;
  again.arguments = {"--batch", list(text), "--report", file("again.json")};
  testing::ChildProcess rerun(KORVANE_RUN, again);
  const std::string said = rerun.readAll();
  EXPECT_EQ(rerun.wait(), 0) << said;
  const auto redone = statuses(file("again.json"));
  int made = 0, skipped = 0;
  for (const auto& [map, status] : redone) made += status == "made", skipped += status == "skipped";
  EXPECT_EQ(made, 4);
  EXPECT_EQ(skipped, 2);
}

// A map is up to date only when made from the very files there now and
// whole: a world file, .prj or GDAL's sidecar beside an untouched input, an input put in
// its place with an older time (as cp -p does), a link pointed elsewhere,
// the file behind a link, and a map cut short each make it again.
TEST_F(BatchTest, AMapIsRemadeWhenWhatItWasMadeFromChanges) {
  writeGreyTiff(file("ten.tif"), 10);
  writeGreyTiff(file("twenty.tif"), 20);
  writeGreyTiff(file("thirty.tif"), 30);
  const std::string sheet = file("sheet.tif"), linked = file("linked.tif");
  fs::copy_file(file("ten.tif"), sheet);
  fs::create_symlink(file("twenty.tif"), linked);
  const std::string jobs =
      list(sheet + " " + file("maps/sheet.tif") + "\n" + linked + " " + file("maps/linked.tif"));
  using Statuses = std::map<std::string, std::string>;
  const auto batch = [&] {
    const auto result = run({"--batch", jobs, "--report", file("report.json")});
    EXPECT_EQ(result.status, 0) << result.output;
    return statuses(file("report.json"));
  };
  const Statuses sheetMade{{"sheet.tif", "made"}, {"linked.tif", "skipped"}};
  const Statuses linkedMade{{"sheet.tif", "skipped"}, {"linked.tif", "made"}};
  const Statuses neither{{"sheet.tif", "skipped"}, {"linked.tif", "skipped"}};
  const auto older = [&](const std::string& path) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24));
  };
  const auto replace = [&](const std::string& path, const std::string& by) {
    const auto time = fs::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << testing::readFile(by);
    fs::last_write_time(path, time - std::chrono::hours(1));
  };
  const auto world = [&](int metres) {
    std::ofstream(file("sheet.tfw")) << metres << "\n0\n0\n-" << metres << "\n400005\n5600005\n";
  };

  EXPECT_EQ(batch(), (Statuses{{"sheet.tif", "made"}, {"linked.tif", "made"}}));
  EXPECT_EQ(batch(), neither);
  world(10);
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(mapSays(file("maps/sheet.tif")), (MapSays{10, 10}));
  world(20);
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(mapSays(file("maps/sheet.tif")), (MapSays{10, 20}));
  std::ofstream(file("sheet.prj")) << utmNorth(33);
  EXPECT_EQ(batch(), sheetMade);
  std::ofstream(file("sheet.prj")) << utmNorth(34);
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(batch(), neither);
  // GDAL's sidecar beside it, whose items the map holds.
  std::ofstream(file("sheet.tif.aux.xml")) << "<PAMDataset><Metadata><MDI key=\"A\">1</MDI>"
                                              "</Metadata></PAMDataset>";
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(batch(), neither);
  // The same size in the same inode, only older.
  replace(sheet, file("thirty.tif"));
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(mapSays(file("maps/sheet.tif")), (MapSays{30, 20}));
  // The link to another, older, file; then that file replaced behind it.
  older(file("ten.tif"));
  fs::remove(linked);
  fs::create_symlink(file("ten.tif"), linked);
  EXPECT_EQ(batch(), linkedMade);
  EXPECT_EQ(mapSays(file("maps/linked.tif")), (MapSays{10, 0}));
  replace(file("ten.tif"), file("thirty.tif"));
  EXPECT_EQ(batch(), linkedMade);
  EXPECT_EQ(mapSays(file("maps/linked.tif")), (MapSays{30, 0}));
  // Cut short, as by a full disk or a copy stopped halfway.
  fs::resize_file(file("maps/sheet.tif"), fs::file_size(file("maps/sheet.tif")) - 1);
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(mapSays(file("maps/sheet.tif")), (MapSays{30, 20}));
  EXPECT_EQ(batch(), neither);
  // Changed in place with its time set back as it was: the status time,
  // which no one sets, tells.
  const auto time = fs::last_write_time(sheet);
  std::ofstream(sheet, std::ios::binary | std::ios::trunc) << testing::readFile(file("twenty.tif"));
  fs::last_write_time(sheet, time);
  EXPECT_EQ(batch(), sheetMade);
  EXPECT_EQ(mapSays(file("maps/sheet.tif")), (MapSays{20, 20}));
  // The thread count chooses how a map is made, not what it holds.
  const auto threads = run({"--threads", "3", "--batch", jobs, "--report", file("report.json")});
  EXPECT_EQ(threads.status, 0) << threads.output;
  EXPECT_EQ(statuses(file("report.json")), neither);
}

// A report over the list, or over any job's map or image, even another
// part's, is refused before any work: the list and the images stay, and
// no map is made.
TEST_F(BatchTest, AReportOverTheListOrAJobsFilesIsRefused) {
  const std::string text = file("in0.png") + " " + file("maps/0.tif") + "\n" + file("in1.png") +
                           " " + file("maps/1.tif") + "\n";
  const std::string jobs = list(text);
  const std::string image = testing::readFile(file("in1.png"));
  const struct {
    std::string report;
    std::string error;
  } kCases[] = {
      {jobs, "the report '" + jobs + "' is the list"},
      {file("maps/1.tif"),
       jobs + ":2: the report '" + file("maps/1.tif") + "' is this job's OUTPUT"},
      {file("in1.png"), jobs + ":2: the report '" + file("in1.png") + "' is this job's INPUT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.report);
    const auto result = run({"--part", "1/2", "--batch", jobs, "--report", c.report});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "korvane-run: " + c.error + "\n");
    EXPECT_EQ(testing::readFile(jobs), text);
    EXPECT_EQ(testing::readFile(file("in1.png")), image);
    EXPECT_TRUE(fs::is_empty(file("maps")));
  }
}

// Every report line is JSON whatever bytes the names hold: a backslash, a
// tab and a quote escaped, UTF-8 as it is, and a byte that is not UTF-8 as
// U+FFFD.
TEST_F(BatchTest, TheReportIsJsonWhateverTheNames) {
  const struct {
    std::string name;
    std::string reported;
  } kNames[] = {
      {"back\\slash", "back\\slash"},
      {"tab\tand \"quote\"", "tab\tand \"quote\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"latin\xe9", "latin\xef\xbf\xbd"},
  };
  std::string text;
  for (const auto& c : kNames) {
    fs::copy_file(file("in0.png"), file(c.name + ".png"));
    text += "'" + file(c.name + ".png") + "' '" + file("maps/" + c.name + ".tif") + "'\n";
  }
  const auto result = run({"-q", "--batch", list(text), "--report", file("report.json")});
  EXPECT_EQ(result.status, 0) << result.output;
  const auto lines = reportLines(file("report.json"));
  ASSERT_EQ(lines.size(), std::size(kNames));
  std::set<std::string> inputs, outputs, expectedInputs, expectedOutputs;
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line.value("status", ""), "made");
    EXPECT_EQ(line.value("bytes_in", std::int64_t{-1}),
              static_cast<std::int64_t>(fs::file_size(file("in0.png"))));
    inputs.insert(line.value("input", ""));
    outputs.insert(line.value("output", ""));
  }
  for (const auto& c : kNames) {
    expectedInputs.insert(file(c.reported + ".png"));
    expectedOutputs.insert(file("maps/" + c.reported + ".tif"));
  }
  EXPECT_EQ(inputs, expectedInputs);
  EXPECT_EQ(outputs, expectedOutputs);
}

// The last of N parts is the list's last share: every Nth job from the Nth.
TEST_F(BatchTest, TheLastPartMakesItsShare) {
  std::string text;
  for (int k = 0; k < 6; ++k) {
    text += file("in" + std::to_string(k) + ".png") + " " + file("maps/" + std::to_string(k)) +
            ".tif\n";
  }
  const auto result =
      run({"-q", "--part", "3/3", "--batch", list(text), "--report", file("report.json")});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(statuses(file("report.json")),
            (std::map<std::string, std::string>{{"2.tif", "made"}, {"5.tif", "made"}}));
}

// A batch killed outright takes its running jobs with it: none is left to
// publish a map after the batch is dead, which no report would name.
TEST_F(BatchTest, AKilledBatchLeavesNoJobToMakeAMap) {
  // Each job's converter says it runs, waits for the word, then converts.
  const std::string converter = fs::path(KORVANE_RUN).parent_path() / "korvane";
  fs::create_directory(file("started"));
  const std::string held =
      folder_.script("held", "touch \"" + file("started/") + "$$\"\nwhile [ ! -e '" + file("go") +
                                 "' ]; do sleep 0.05; done\nexec '" + converter + "'\n");
  std::string text;
  for (int k = 0; k < 6; ++k) {
    text += file("in" + std::to_string(k) + ".png") + " " + file("maps/" + std::to_string(k)) +
            ".tif\n";
  }
  const std::string mark = "KORVANE_TEST_KILLED_BATCH=" + folder_.path().string();
  testing::ChildOptions options;
  options.arguments = {"--batch", list(text), "--jobs", "2", "--converter", held};
  options.environment = {{"KORVANE_TEST_KILLED_BATCH", folder_.path().string()}};
  options.unset = {"LD_LIBRARY_PATH"};
  options.mergeStandardError = true;
  testing::ChildProcess batch(KORVANE_RUN, options);
  const auto started = [&] {
    return std::distance(fs::directory_iterator(file("started")), fs::directory_iterator());
  };
  ASSERT_TRUE(testing::waitUntil([&] { return started() == 2; }));
  ASSERT_EQ(kill(batch.pid(), SIGKILL), 0);
  batch.readAll();
  EXPECT_EQ(batch.wait(), 128 + SIGKILL);
  std::ofstream(file("go")) << "";
  EXPECT_TRUE(
      testing::waitUntil([&] { return testing::processesWithEnvironment(mark).empty(); }, 60));
  EXPECT_TRUE(fs::is_empty(file("maps")));
  EXPECT_EQ(started(), 2);
}

}  // namespace
}  // namespace korvane
