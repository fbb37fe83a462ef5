// The library's messages, formatted as printf formats them and cut to
// what one message holds.
#ifndef KORVANE_QUARNEL_DESCRIBE_H_
#define KORVANE_QUARNEL_DESCRIBE_H_

#include <string>

namespace korvane::quarnel {

std::string describe(const char* format, ...);

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_DESCRIBE_H_
