#include "converter/job/finishing_stage.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "converter/channel/protocol_texts.h"

namespace korvane {
namespace {

const boost::posix_time::microseconds kPollInterval(150000);

}  // namespace

bool finishMapOnWorker(const RasterLibrary& library, Platform& platform, StatusChannel& status) {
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
  while (!platform.timedJoin(worker, kPollInterval)) {
    const std::int32_t progress = library.GetMonitorData();
    if (progress != lastProgress) {
      status.writeProgress(progress);
      lastProgress = progress;
    }
  }
  if (closeResult != 0) {
    status.writeLibraryError(library, protocol::kCloseFailed);
    return false;
  }
  status.writeStatus(protocol::kMapFinished);
  return true;
}

}  // namespace korvane
