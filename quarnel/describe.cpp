/*
 * Formats each message in a stack buffer and returns a copy.
 */
#include "quarnel/describe.h"

#include <cstdarg>
#include <cstdio>

namespace korvane::quarnel {

std::string describe(const char* format, ...) {
  char text[480];
  va_list args;
  va_start(args, format);
  // Keeps at most 479 characters, the last byte being the null.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace korvane::quarnel
