// The protocol's status texts, in one table: the converter writes its lines
// from these, and the client library parses with the same ones. The texts
// are a wire format that controllers already match on (spelling included);
// doc/protocol.md lists when each is written. Beside them, the other facts
// both sides hold: the phase each error code stands for and the most bytes
// a block carries.
#ifndef KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_
#define KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_

#include <cstdint>
#include <limits>

namespace korvane::protocol {

// Tags, and what separates a line's code from its text.
constexpr char kVersionTag[] = "VERSION";
constexpr char kOkTag[] = "OK";
constexpr char kErrorTag[] = "ERROR";
constexpr char kStatTag[] = "STAT";
constexpr char kTextSeparator[] = "): ";

// A fixed text, build time included.
constexpr char kVersionLine[] = "VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010";

constexpr char kLibraryNotLoaded[] = "ERROR(0): Unable to load Quarnel.dll";
// Followed by the entry point's number and ">".
constexpr char kEntryPointMissing[] = "ERROR(0): Procedure not found! <";
constexpr char kCreateMapFailed[] = "ERROR(1): ";  // + the library's text
constexpr char kBinarySwitchFailed[] = "ERROR(2): while converting cin to binary:";  // + system
constexpr char kMapCreated[] = "OK(0): CreateMap";
constexpr char kGeometryUnworkable[] = "ERROR(4): ";  // + what is wrong
constexpr char kBlockLengthWrong[] = "ERROR(4): datasize does not fit to full line lengths.";
constexpr char kLineIncomplete[] = "ERROR(5): Unable to read data, not enough bytes to read.";
constexpr char kBandRefused[] = "ERROR(5): ";  // + the library's text
constexpr char kBlockConsumed[] = "OK(1): Process Data Tile";
constexpr char kProgress[] = "STAT(FinishMap): ";  // + the value
constexpr char kMapFinished[] = "OK(2): Map conversion sucessfull!";
constexpr char kCloseFailed[] = "ERROR(6): ";  // + the library's text

// The acknowledgement codes.
constexpr int kMapCreatedCode = 0;
constexpr int kBlockConsumedCode = 1;
constexpr int kMapFinishedCode = 2;

// An error line's code is the phase of the job it ends.
constexpr int kLoadingCode = 0;
constexpr int kCreatingCode = 1;
constexpr int kBinarySwitchCode = 2;
constexpr int kBlocksCode = 4;
constexpr int kPixelDataCode = 5;
constexpr int kClosingCode = 6;

// What the job was doing in each phase, in its user's words.
struct ErrorPhase {
  int code;
  const char* doing;
};
constexpr ErrorPhase kErrorPhases[] = {
    {kLoadingCode, "loading the raster library"},
    {kCreatingCode, "creating the map"},
    {kBinarySwitchCode, "switching the converter's input to binary"},
    {kBlocksCode, "sending pixel blocks"},
    {kPixelDataCode, "handing over pixel data"},
    {kClosingCode, "finishing the map"},
};
// What an error line of any other code is said to end.
constexpr char kUnknownPhase[] = "converting";

constexpr const char* errorPhase(int code) {
  for (const ErrorPhase& phase : kErrorPhases) {
    if (phase.code == code) return phase.doing;
  }
  return kUnknownPhase;
}

// The code of an error text, "ERROR(n): ...", so the compiler holds each
// text to its phase.
constexpr int errorCodeOf(const char* text) {
  int code = 0;
  for (const char* digit = text + sizeof "ERROR(" - 1; *digit >= '0' && *digit <= '9'; ++digit) {
    code = code * 10 + (*digit - '0');
  }
  return code;
}
static_assert(errorCodeOf(kLibraryNotLoaded) == kLoadingCode &&
              errorCodeOf(kEntryPointMissing) == kLoadingCode);
static_assert(errorCodeOf(kCreateMapFailed) == kCreatingCode);
static_assert(errorCodeOf(kBinarySwitchFailed) == kBinarySwitchCode);
static_assert(errorCodeOf(kGeometryUnworkable) == kBlocksCode &&
              errorCodeOf(kBlockLengthWrong) == kBlocksCode);
static_assert(errorCodeOf(kLineIncomplete) == kPixelDataCode &&
              errorCodeOf(kBandRefused) == kPixelDataCode);
static_assert(errorCodeOf(kCloseFailed) == kClosingCode);

// A block's length is a signed 32-bit number: the most bytes one block of
// pixels carries, 2 GiB less one.
constexpr std::int64_t kMostBytesInBlock = std::numeric_limits<std::int32_t>::max();

}  // namespace korvane::protocol

#endif  // KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_
