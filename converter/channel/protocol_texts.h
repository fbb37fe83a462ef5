// The protocol's status texts, in one table: the converter writes its lines
// from these, and the client library parses with the same ones. The texts
// are a wire format that controllers already match on (spelling included);
// doc/protocol.md lists when each is written.
#ifndef KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_
#define KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_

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

}  // namespace korvane::protocol

#endif  // KORVANE_CONVERTER_CHANNEL_PROTOCOL_TEXTS_H_
