#include "job/finishing_stage.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

namespace korvane {
namespace {

const boost::posix_time::microseconds kPollInterval(150000);

}  // namespace

bool finishMapOnWorker(const RasterLibrary& library, StatusChannel& status) {
  std::int32_t closeResult = -1;
  boost::thread worker;
  try {
    worker = boost::thread(FinishMap{library.CloseMap, &closeResult});
  } catch (const boost::thread_resource_error&) {
    return false;
  }
  // Progress is polled only between waits, so never before the first one
  // and never once the worker is seen finished.
  std::int32_t lastProgress = -1;
  while (!worker.timed_join(kPollInterval)) {
    const std::int32_t progress = library.GetMonitorData();
    if (progress != lastProgress) {
      status.writeProgress(progress);
      lastProgress = progress;
    }
  }
  if (closeResult != 0) {
    status.writeLibraryError(library, "ERROR(6): ");
    return false;
  }
  status.writeStatus("OK(2): Map conversion sucessfull!");
  return true;
}

}  // namespace korvane
