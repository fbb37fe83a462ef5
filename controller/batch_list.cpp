#include "controller/batch_list.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "controller/placement.h"
#include "mapdesc/gdal_metadata.h"
#include "mapdesc/tiff_glue.h"

namespace korvane::controller {
namespace {

namespace fs = std::filesystem;

// A line longer than this is no job line: the list is something else.
constexpr std::size_t kMostLineBytes = 64 * 1024;

// A record longer than this names its long words by their digest.
constexpr std::size_t kMostRecordWords = 64 * 1024;
constexpr std::size_t kLongRecordWord = 1024;

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int k = 0; k < size; ++k) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[k]);
    hex += pair;
  }
  return hex;
}

// The text the map's metadata XML holds as it is, even escaped twice: no
// control characters, no & < > ", and \ kept for the escape itself.
std::string recordText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::strchr("&<>\"\\ ", c) != nullptr) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// What tells the file read at `path` from any other: the file a link
// leads to, by its size, its last change of data and of status to the
// nanosecond, its device and inode. A file put in its place, even an older
// copy kept by `cp -p`, a file changed in place with its time set back
// (which no one can do to the status time), or a link pointed elsewhere,
// differs; empty where there is none.
std::string identity(const std::string& path) {
  struct stat s;
  if (stat(path.c_str(), &s) != 0) return "";
  char text[160];
  std::snprintf(text, sizeof text, "@%lld:%lld.%09ld:%lld.%09ld:%llu:%llu",
                static_cast<long long>(s.st_size), static_cast<long long>(s.st_mtim.tv_sec),
                static_cast<long>(s.st_mtim.tv_nsec), static_cast<long long>(s.st_ctim.tv_sec),
                static_cast<long>(s.st_ctim.tv_nsec), static_cast<unsigned long long>(s.st_dev),
                static_cast<unsigned long long>(s.st_ino));
  return text;
}

// Where a job's file is: its folder with every link in it followed, its
// own name kept.
std::string realPlace(const std::string& path) {
  std::error_code ignored;
  const fs::path absolute = fs::absolute(path, ignored).lexically_normal();
  if (!absolute.has_filename()) return fs::weakly_canonical(absolute, ignored).string();
  return (fs::weakly_canonical(absolute.parent_path(), ignored) / absolute.filename()).string();
}

// The file a job reads or writes at `path`: every link followed (a map is
// written through a link at its name), also to a map not made yet.
std::string realFile(const std::string& path) {
  std::error_code ignored;
  fs::path file = realPlace(path);
  for (int links = 0; links < 40 && fs::is_symlink(file, ignored); ++links) {
    const fs::path target = fs::read_symlink(file, ignored);
    file = realPlace((target.is_absolute() ? target : file.parent_path() / target).string());
  }
  return file.string();
}

// Whether `a` and `b` are one file: by their places, or, where both are
// there, by device and inode (a hard link, or a link to the file itself).
bool sameFile(const std::string& a, const std::string& b) {
  if (realPlace(a) == realPlace(b) || realFile(a) == realFile(b)) return true;
  struct stat one, other;
  return stat(a.c_str(), &one) == 0 && stat(b.c_str(), &other) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

// Whether every directory of `tiff`, a file of `size` bytes, can be read
// and every tile or strip it names lies within the file: a map cut short,
// by a full disk or a copy stopped halfway, is not.
bool whole(TIFF* tiff, std::uint64_t size, const mapdesc::TiffMessages& messages) {
  do {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    std::uint64_t* offsets = nullptr;
    std::uint64_t* lengths = nullptr;
    if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
        TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &lengths) !=
            1 ||
        offsets == nullptr || lengths == nullptr) {
      return false;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      if (lengths[k] > size || offsets[k] > size - lengths[k]) return false;
    }
  } while (TIFFReadDirectory(tiff) == 1);
  return messages.error.empty();
}

// One job from the batch's words and `words`; false with `*error`.
bool readJob(const Options& batch, const std::vector<std::string>& words, int line, BatchJob* job,
             std::string* error) {
  std::vector<std::string> all = batch.jobWords;
  all.insert(all.end(), words.begin(), words.end());
  Options options;
  if (!parseJobWords(all, &options, error)) return false;
  if (options.input == "-") {
    *error = "standard input is no INPUT in a batch";
    return false;
  }
  job->line = line;
  job->input = options.input;
  job->output = options.output;
  job->words = options.jobWords;
  job->mapWords = options.mapWords;
  // The thread count changes no byte.
  for (const auto& [name, value] : options.mapOptions.entries()) {
    const std::string variable = mapdesc::kMapOptionPrefix + name;
    if (options.mapOptions.from(name) == variable && name != "THREADS") {
      job->environment.emplace_back(variable, value);
    }
  }
  // A closed library's own settings may change what it makes.
  for (const auto& [name, value] : options.foreignMapOptions) {
    job->environment.emplace_back(mapdesc::kMapOptionPrefix + name, value);
  }
  std::sort(job->environment.begin(), job->environment.end());
  return true;
}

// The jobs of --output-folder: each input into a map of its name there.
bool readFolderJobs(const Options& batch, std::vector<BatchJob>* jobs, std::string* error) {
  for (const std::string& input : batch.inputs) {
    const std::string base = fs::path(input).filename().string();
    BatchJob job;
    std::string why;
    if (!readJob(batch, {"--", input, (fs::path(batch.outputFolder) / (base + ".tif")).string()}, 0,
                 &job, &why)) {
      *error = "'" + input + "': " + why;
      return false;
    }
    jobs->push_back(job);
  }
  return true;
}

// The jobs of the list `list`, called `name`: a job a line that has words.
bool readListJobs(const Options& batch, std::FILE* list, const std::string& name,
                  std::vector<BatchJob>* jobs, std::string* error) {
  std::string line, why;
  int number = 0;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(list)) != EOF && c != '\n') {
      if (line.size() == kMostLineBytes) {
        *error = name + ":" + std::to_string(number + 1) + ": the line is longer than 64 KiB";
        return false;
      }
      line += static_cast<char>(c);
    }
    if (c == EOF && line.empty()) break;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = [&](const std::string& text) {
      *error = name + ":" + std::to_string(number) + ": " + text;
      return false;
    };
    if (line.find('\0') != std::string::npos) return at("the line holds a NUL byte");
    std::vector<std::string> words;
    if (!splitWords(line, &words, &why)) return at(why);
    if (words.empty()) continue;
    BatchJob job;
    if (!readJob(batch, words, number, &job, &why)) return at(why);
    jobs->push_back(job);
  }
  if (std::ferror(list)) {
    *error = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Two jobs on one map would race for it, and a job reading another's
// map would read it half made or old, through whatever links name them.
bool checkOverlaps(const std::vector<BatchJob>& jobs, const std::string& name, std::string* error) {
  std::map<std::string, int> made, read;
  for (const BatchJob& job : jobs) {
    read.emplace(realPlace(job.input), job.line);
    read.emplace(realFile(job.input), job.line);
  }
  for (const BatchJob& job : jobs) {
    const std::string place = job.line > 0 ? name + ":" + std::to_string(job.line) + ": " : "";
    const auto line = [](int number) {
      return number > 0 ? " (line " + std::to_string(number) + ")" : std::string();
    };
    const auto [where, fresh] = made.emplace(realFile(job.output), job.line);
    if (!fresh) {
      *error = place + "'" + job.output + "' is made by another job too" + line(where->second);
      return false;
    }
    if (const auto input = read.find(where->first); input != read.end()) {
      *error = place + "'" + job.output + "' is the INPUT of a job" + line(input->second);
      return false;
    }
  }
  return true;
}

// The report is written from the start: over the list, a map or an image
// it would destroy what the batch is about, whichever part of the list
// this run makes.
bool checkReport(const Options& batch, bool listed, const std::vector<BatchJob>& jobs,
                 const std::string& name, std::string* error) {
  if (batch.report.empty()) return true;
  const std::string report = "the report '" + batch.report + "'";
  if (listed && batch.batchList != "-" && sameFile(batch.report, batch.batchList)) {
    *error = report + " is the list";
    return false;
  }
  for (const BatchJob& job : jobs) {
    const std::string place = job.line > 0 ? name + ":" + std::to_string(job.line) + ": " : "";
    if (sameFile(batch.report, job.output)) {
      *error = place + report + " is this job's OUTPUT";
      return false;
    }
    if (sameFile(batch.report, job.input)) {
      *error = place + report + " is this job's INPUT";
      return false;
    }
  }
  return true;
}

}  // namespace

bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (c == ' ' || c == '\t') {
      if (inWord) words->push_back(word), word.clear(), inWord = false;
      continue;
    }
    // As in a shell, a word that begins with # begins a comment.
    if (!inWord && c == '#') break;
    inWord = true;
    if (c == '\'') {
      const std::size_t close = line.find('\'', k + 1);
      if (close == std::string::npos) return *error = "a ' is not closed", false;
      word.append(line, k + 1, close - k - 1);
      k = close;
    } else if (c == '"') {
      for (++k;; ++k) {
        if (k >= line.size()) return *error = "a \" is not closed", false;
        if (line[k] == '"') break;
        if (line[k] == '\\' && k + 1 < line.size() && (line[k + 1] == '"' || line[k + 1] == '\\'))
          ++k;
        word += line[k];
      }
    } else if (c == '\\') {
      if (k + 1 >= line.size()) return *error = "the line ends in \\", false;
      word += line[++k];
    } else {
      word += c;
    }
  }
  if (inWord) words->push_back(word);
  return true;
}

bool readBatchJobs(const Options& batch, std::FILE* list, std::vector<BatchJob>* jobs,
                   std::string* error) {
  jobs->clear();
  const std::string name = batch.batchList == "-" ? "standard input" : batch.batchList;
  const bool read = list == nullptr ? readFolderJobs(batch, jobs, error)
                                    : readListJobs(batch, list, name, jobs, error);
  return read && checkOverlaps(*jobs, name, error) &&
         checkReport(batch, list != nullptr, *jobs, name, error);
}

std::vector<BatchJob> partOf(const std::vector<BatchJob>& jobs, int part, int parts) {
  std::vector<BatchJob> taken;
  for (std::size_t k = static_cast<std::size_t>(part - 1); k < jobs.size();
       k += static_cast<std::size_t>(parts)) {
    taken.push_back(jobs[k]);
  }
  return taken;
}

std::string jobRecord(const BatchJob& job) {
  std::error_code ignored;
  const std::string input = fs::absolute(job.input, ignored).string();
  std::string head = "input=" + recordText(input + identity(input));
  for (const std::string& beside : sideFilesOf(input)) {
    head += " beside=" + recordText(beside + identity(beside));
  }
  std::vector<std::string> given = job.mapWords;
  for (const auto& [variable, value] : job.environment) given.push_back(variable + "=" + value);
  std::string record = head;
  for (const std::string& word : given) record += " " + recordText(word);
  if (record.size() <= kMostRecordWords) return record;
  // The record travels to the job as one argument, which the system caps
  // (128 KiB on Linux): the long values are named by their digest instead.
  record = head;
  for (const std::string& word : given) {
    record +=
        " " + (word.size() > kLongRecordWord ? "sha256:" + sha256Hex(word) : recordText(word));
  }
  return record;
}

bool upToDate(const BatchJob& job, const std::string& record) {
  struct stat output;
  if (stat(job.output.c_str(), &output) != 0 || !S_ISREG(output.st_mode)) return false;
  mapdesc::TiffMessages messages;
  TIFFOpenOptions* options = mapdesc::keepingMessages(&messages, 16 << 20);
  TIFF* tiff = TIFFOpenExt(job.output.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) return false;
  const std::vector<mapdesc::GdalItem> items = mapdesc::gdalMetadataOf(tiff);
  const bool recorded = std::any_of(items.begin(), items.end(), [&](const mapdesc::GdalItem& item) {
    return item.band == -1 && item.name == kJobRecordItem && item.value == record;
  });
  const bool current =
      recorded && whole(tiff, static_cast<std::uint64_t>(output.st_size), messages);
  TIFFClose(tiff);
  return current;
}

std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvane::controller
