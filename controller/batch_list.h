// A batch's jobs: the list file's lines (or the inputs of --output-folder),
// each read as a command line of its own over the batch's job words, this
// run's part of them, and what a map records of the job that made it.
// No processes, no display: the run is batch.h's.
#ifndef KORVANE_CONTROLLER_BATCH_LIST_H_
#define KORVANE_CONTROLLER_BATCH_LIST_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "controller/command_line.h"

namespace korvane::controller {

struct BatchJob {
  int line = 0;  // in the list, from 1; 0 for --output-folder's
  std::string input;
  std::string output;
  // The flags the job's korvane-run takes: the command line's, then the
  // line's own.
  std::vector<std::string> words;
  std::vector<std::string> mapWords;  // of them, those that choose what the map holds
  // The map options it takes from the environment, by variable and in
  // its order, but the thread count, which changes no byte.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A line's words: blanks part them; '...' keeps everything inside as it
// is, "..." all but \" and \\, and outside quotes \ keeps the character
// after it; a word that begins with # begins a comment to the line's end.
// False with `*error` at an unclosed quote or a final \.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// The jobs of `batch`: the lines of its list (those without words left
// out), or its inputs into its output
// folder. False with `*error` ("LIST:N: why" for a line) when any is
// wrong, before any work starts: a line that is no job, standard input
// as INPUT, an OUTPUT that another job makes or reads too (by the real
// folder), or a --report that is the list or any job's INPUT or OUTPUT.
bool readBatchJobs(const Options& batch, std::FILE* list, std::vector<BatchJob>* jobs,
                   std::string* error);

// Part `part` of `parts` of `jobs`: every parts-th job from the part-th,
// so the parts of one list never overlap and together hold all of it.
std::vector<BatchJob> partOf(const std::vector<BatchJob>& jobs, int part, int parts);

// What a map made by `job` records of it: the input's absolute path and
// the world file and .prj beside it, each with what tells it from another
// file (size, time of its last change, device and inode of what a link
// leads to), the job's map words and the map options it takes from the
// environment, as text that is the same in GDAL's metadata XML (no control
// characters, no & < > " or backslash unescaped).
std::string jobRecord(const BatchJob& job);

// The name of the metadata item that holds jobRecord().
constexpr char kJobRecordItem[] = "KORVANE_RUN_JOB";

// Whether `job`'s map is up to date: its OUTPUT is a TIFF whose every
// directory and tile is there, and it records `record`.
bool upToDate(const BatchJob& job, const std::string& record);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 each
// become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_BATCH_LIST_H_
