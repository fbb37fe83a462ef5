#include "quarnel/tiff_messages.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace quarnel {
namespace {

// Returning 1 tells libtiff the message was handled. libtiff says only
// "Write error": the system's reason is kept when a call failed under it.
int keepError(TIFF*, void* messages, const char* module, const char* format, va_list args) {
  const int systemError = errno;
  char text[300];
  std::vsnprintf(text, sizeof text, format, args);
  auto* kept = static_cast<TiffMessages*>(messages);
  kept->message = module != nullptr ? std::string(module) + ": " + text : text;
  if (kept->systemError == 0) kept->systemError = systemError;
  return 1;
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TIFFOpenOptions* keepingMessages(TiffMessages* messages) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
  return options;
}

}  // namespace quarnel
