#include "controller/batch_list.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "mapdesc/tiff_glue.h"

namespace korvane::controller {
namespace {

namespace fs = std::filesystem;

// A line longer than this is no job line: the list is something else.
constexpr std::size_t kMostLineBytes = 64 * 1024;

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

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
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
  std::string why;
  if (list == nullptr) {
    for (const std::string& input : batch.inputs) {
      const std::string base = fs::path(input).filename().string();
      BatchJob job;
      if (!readJob(batch, {"--", input, (fs::path(batch.outputFolder) / (base + ".tif")).string()},
                   0, &job, &why)) {
        *error = "'" + input + "': " + why;
        return false;
      }
      jobs->push_back(job);
    }
  } else {
    std::string line;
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
  }
  // Two jobs on one map would race for it, and a job reading another's
  // map would read it half made or old.
  const auto key = [](const std::string& path) {
    std::error_code ignored;
    return fs::absolute(path, ignored).lexically_normal().string();
  };
  std::map<std::string, int> made, read;
  for (const BatchJob& job : *jobs) read.emplace(key(job.input), job.line);
  for (const BatchJob& job : *jobs) {
    const std::string place = job.line > 0 ? name + ":" + std::to_string(job.line) + ": " : "";
    const auto line = [](int number) {
      return number > 0 ? " (line " + std::to_string(number) + ")" : std::string();
    };
    const auto [where, fresh] = made.emplace(key(job.output), job.line);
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

std::vector<BatchJob> partOf(const std::vector<BatchJob>& jobs, int part, int parts) {
  std::vector<BatchJob> taken;
  for (std::size_t k = static_cast<std::size_t>(part - 1); k < jobs.size();
       k += static_cast<std::size_t>(parts)) {
    taken.push_back(jobs[k]);
  }
  return taken;
}

std::string jobRecord(const BatchJob& job, const std::map<std::string, std::string>& environment) {
  std::error_code ignored;
  std::string record = "input=" + recordText(fs::absolute(job.input, ignored).string());
  for (const std::string& word : job.mapWords) record += " " + recordText(word);
  for (const auto& [name, value] : environment) {
    if (name.rfind(mapdesc::kMapOptionPrefix, 0) != 0 ||
        name == std::string(mapdesc::kMapOptionPrefix) + "THREADS") {
      continue;
    }
    record += " " + recordText(name + "=" + value);
  }
  return record;
}

bool upToDate(const BatchJob& job, const std::string& record) {
  struct stat input, output;
  if (stat(job.input.c_str(), &input) != 0 || stat(job.output.c_str(), &output) != 0 ||
      !S_ISREG(output.st_mode) || !laterThan(output.st_mtim, input.st_mtim)) {
    return false;
  }
  mapdesc::TiffMessages messages;
  TIFFOpenOptions* options = mapdesc::keepingMessages(&messages, 16 << 20);
  TIFF* tiff = TIFFOpenExt(job.output.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) return false;
  std::string metadata;
  const bool read = mapdesc::tagText(tiff, mapdesc::kMetadataTag, &metadata);
  TIFFClose(tiff);
  return read && metadata.find("<Item name=\"" + std::string(kJobRecordItem) + "\">" + record +
                               "</Item>") != std::string::npos;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\', out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace korvane::controller
