// libtiff's messages for one handle: kept for that handle's writer, never
// sent to the process-wide handlers of the program hosting the library.
#ifndef KORVANE_QUARNEL_TIFF_MESSAGES_H_
#define KORVANE_QUARNEL_TIFF_MESSAGES_H_

#include <string>

typedef struct TIFFOpenOptions TIFFOpenOptions;

namespace quarnel {

struct TiffMessages {
  std::string message;  // libtiff's last error
  int systemError = 0;  // the system's reason with it, where a call failed
};

// Open options that keep a handle's errors in `messages` and drop its
// warnings. Free them with TIFFOpenOptionsFree.
TIFFOpenOptions* keepingMessages(TiffMessages* messages);

}  // namespace quarnel

#endif  // KORVANE_QUARNEL_TIFF_MESSAGES_H_
