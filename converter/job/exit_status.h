// How a run ends, in one place. The platform turns these into process exit
// codes (-1 is 255 where exit codes are eight bits).
#ifndef KORVANE_CONVERTER_JOB_EXIT_STATUS_H_
#define KORVANE_CONVERTER_JOB_EXIT_STATUS_H_

namespace korvane {

enum class ExitStatus : int {
  kSuccess = 0,                 // "OK(2): Map conversion sucessfull!" was last
  kUnusableStandardHandle = 1,  // nothing follows the version line
  kFailure = -1,                // an error line, or a broken input stream
};

}  // namespace korvane

#endif  // KORVANE_CONVERTER_JOB_EXIT_STATUS_H_
