/*
 * Carries libtiff's messages and tag values into plain C++ types. Handlers set through
 * keepingMessages() write into the TiffMessages given with them. learnMapTags() registers the
 * map's tags before they are set, while hasTag(), tagNumbers() and tagText() first look up how
 * libtiff describes a field, since TIFFGetField takes untyped arguments whose number and width
 * depend on that description.
 */
#include "mapdesc/tiff_glue.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvane::mapdesc {
namespace {

// A message longer than 299 characters is cut, as vsnprintf needs the last byte for the NUL.
std::string libtiffText(const char* module, const char* format, va_list args) {
  char text[300];
  std::vsnprintf(text, sizeof text, format, args);
  return module != nullptr ? std::string(module) + ": " + text : text;
}

// Returning 1 tells libtiff the message was handled. libtiff says only
// "Write error": the system's reason is kept when a call failed under it.
int keepError(TIFF*, void* kept, const char* module, const char* format, va_list args) {
  // Taken before anything else, as formatting and allocating the text may change errno.
  const int systemError = errno;
  auto* messages = static_cast<TiffMessages*>(kept);
  if (messages->error.empty()) messages->error = libtiffText(module, format, args);
  if (messages->systemError == 0) messages->systemError = systemError;
  return 1;
}

// With onWarning set, each warning goes there and `warning` stays as it is; otherwise the first is
// kept and later ones are dropped.
int keepWarning(TIFF*, void* kept, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(kept);
  const std::string text = libtiffText(module, format, args);
  if (messages->onWarning) {
    messages->onWarning(text);
  } else if (messages->warning.empty()) {
    messages->warning = text;
  }
  return 1;
}

template <typename T>
void append(const void* data, std::uint32_t count, std::vector<double>* values) {
  const T* items = static_cast<const T*>(data);
  for (std::uint32_t k = 0; k < count; ++k) values->push_back(static_cast<double>(items[k]));
}

// A field's values and their count, as libtiff passes them for its kind.
bool getCounted(TIFF* tiff, const TIFFField* field, std::uint32_t* count, const void** data) {
  const ttag_t tag = TIFFFieldTag(field);
  // The count is 32 bits wide for TIFF_VARIABLE2 and 16 bits for TIFF_VARIABLE. The call is
  // variadic, so the compiler cannot catch a pointer of the wrong width.
  if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    return TIFFGetField(tiff, tag, count, data) != 0 && *data != nullptr;
  }
  std::uint16_t shortCount = 0;
  const bool got = TIFFGetField(tiff, tag, &shortCount, data) != 0 && *data != nullptr;
  *count = shortCount;
  return got;
}

}  // namespace

// `messages` must outlive the handle opened with these options, as the handlers write through that
// pointer whenever libtiff reports something.
TIFFOpenOptions* keepingMessages(TiffMessages* messages, tmsize_t most) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, keepWarning, messages);
  if (most > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options, most);
  return options;
}

// In each row the two -1 let the number of values vary, and the last number says whether a count
// is passed: 1 for the numeric tags, 0 for the ASCII ones, which are set as plain NUL-ended
// strings.
bool learnMapTags(TIFF* tiff) {
  // As GeoTIFF defines them, counts passed with the values.
  static const TIFFFieldInfo kFields[] = {
      {kModelPixelScaleTag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("ModelPixelScaleTag")},
      {kModelTiepointTag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("ModelTiepointTag")},
      {kModelTransformationTag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("ModelTransformationTag")},
      {kGeoKeyDirectoryTag, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoKeyDirectoryTag")},
      {kGeoDoubleParamsTag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoDoubleParamsTag")},
      {kGeoAsciiParamsTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GeoASCIIParamsTag")},
      {kNodataTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
      {kMetadataTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
      {kRpcCoefficientTag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("RPCCoefficientTag")},
  };
  return TIFFMergeFieldInfo(tiff, kFields, sizeof kFields / sizeof kFields[0]) == 0;
}

bool hasTag(TIFF* tiff, ttag_t tag) {
  // Found quietly: TIFFFieldWithTag would report a tag it does not know as
  // an error on the handle. A tag the file holds and libtiff does not know
  // is known for the directory that holds it.
  const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
  if (field == nullptr) return false;
  std::uint32_t count = 0;
  const void* data = nullptr;
  // A counted field whose data pointer comes back null is taken as absent.
  if (TIFFFieldPassCount(field)) return getCounted(tiff, field, &count, &data);
  return TIFFGetField(tiff, tag, &data) != 0;
}

bool tagNumbers(TIFF* tiff, ttag_t tag, std::vector<double>* values) {
  values->clear();
  const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
  // Fields that come without a count, such as ImageWidth, are refused: for them TIFFGetField does
  // not pass a count and an array.
  if (field == nullptr || !TIFFFieldPassCount(field)) return false;
  std::uint32_t count = 0;
  const void* data = nullptr;
  if (!getCounted(tiff, field, &count, &data)) return false;
  // The element type must match what libtiff stored, or the array would be walked at the wrong
  // step. Types not listed, ASCII among them, give false with `values` empty.
  switch (TIFFFieldDataType(field)) {
    case TIFF_BYTE:
      append<std::uint8_t>(data, count, values);
      return true;
    case TIFF_SHORT:
      append<std::uint16_t>(data, count, values);
      return true;
    case TIFF_LONG:
      append<std::uint32_t>(data, count, values);
      return true;
    case TIFF_SSHORT:
      append<std::int16_t>(data, count, values);
      return true;
    case TIFF_SLONG:
      append<std::int32_t>(data, count, values);
      return true;
    case TIFF_FLOAT:
      append<float>(data, count, values);
      return true;
    case TIFF_DOUBLE:
      append<double>(data, count, values);
      return true;
    default:
      return false;
  }
}

bool tagText(TIFF* tiff, ttag_t tag, std::string* text) {
  text->clear();
  const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != TIFF_ASCII) return false;
  std::uint32_t count = 0;
  const void* data = nullptr;
  // Once learnMapTags() has run, its ASCII tags come this way, as a bare string without a count.
  if (!TIFFFieldPassCount(field)) {
    const char* string = nullptr;
    if (TIFFGetField(tiff, tag, &string) == 0 || string == nullptr) return false;
    text->assign(string);
    return true;
  }
  if (!getCounted(tiff, field, &count, &data)) return false;
  // Up to the first NUL: ASCII fields count theirs.
  const auto* chars = static_cast<const char*>(data);
  // Bounded by `count`, as the data may hold no NUL. A count of 6 for "-9999" and its NUL gives 5
  // characters.
  std::size_t length = 0;
  while (length < count && chars[length] != '\0') ++length;
  text->assign(chars, length);
  return true;
}

}  // namespace korvane::mapdesc
