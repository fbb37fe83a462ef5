// korvane-run: converts one image into a map through the converter and the
// raster library beside it, showing progress on standard error, or many
// images into maps as a batch.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/batch.h"
#include "controller/command_line.h"
#include "controller/job.h"

namespace {

using korvane::controller::kDone;
using korvane::controller::kFailed;

// The descriptor a batch gave this job for its outcome record, taken out
// of the words; -1 when none was. A batch gives a pipe past the standard
// three; the word naming anything else is left to be refused as unknown,
// as a user typing it would mean none.
int takeOutcomeDescriptor(std::vector<char*>* words) {
  const std::size_t lead = std::strlen(korvane::controller::kOutcomeRecordWord);
  if (words->size() < 2 ||
      std::strncmp((*words)[1], korvane::controller::kOutcomeRecordWord, lead) != 0) {
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  const long descriptor = std::strtol((*words)[1] + lead, &end, 10);
  struct stat status;
  if (errno != 0 || *end != '\0' || descriptor <= STDERR_FILENO || descriptor > INT_MAX ||
      fstat(static_cast<int>(descriptor), &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return -1;
  }
  words->erase(words->begin() + 1);
  return static_cast<int>(descriptor);
}

void writeRecord(int descriptor, const std::string& record) {
  for (std::size_t done = 0; done < record.size();) {
    const ssize_t wrote = write(descriptor, record.data() + done, record.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  close(descriptor);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> words(argv, argv + argc);
  const int outcomeDescriptor = takeOutcomeDescriptor(&words);
  words.push_back(nullptr);
  korvane::controller::Options options;
  if (int status; !korvane::controller::parseCommandLine(static_cast<int>(words.size() - 1),
                                                         words.data(), &options, &status)) {
    return status;
  }
  if (options.batch()) {
    const std::string self = korvane::controller::selfPath();
    if (self.empty()) {
      std::fprintf(stderr,
                   "korvane-run: error: cannot tell where this program is to run its jobs\n");
      return kFailed;
    }
    return korvane::controller::runBatch(options, self.c_str());
  }
  const korvane::controller::JobOutcome outcome = korvane::controller::runJob(options);
  if (outcomeDescriptor >= 0) {
    writeRecord(outcomeDescriptor, korvane::controller::outcomeRecord(outcome));
  }
  if (outcome.status != kDone) return outcome.status;
  if (!options.quiet) {
    std::printf("korvane-run: wrote %s, %d x %d pixels (%s), in %.1f s\n", options.output.c_str(),
                outcome.width, outcome.height, outcome.summary.c_str(), outcome.seconds);
    if (!outcome.place.summary.empty()) {
      std::printf("korvane-run: georeferenced: %s\n", outcome.place.summary.c_str());
    }
  }
  return kDone;
}
