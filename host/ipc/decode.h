// What a worker asks a decoder and what the decoder answers: the values of
// kDecodeRequest and kDecodeReply, and of the text decoder's kExtractRequest
// and kExtractReply (their shapes are rows of host/ipc/table.h), written and
// checked in one place; and how a decoder process says it is ready or why
// it ended, which its pool reads. The decoder reads
// requests from the worker and the worker reads replies from a process that
// decodes hostile files, so each side checks everything it reads.
#ifndef QUARN_HOST_IPC_DECODE_H_
#define QUARN_HOST_IPC_DECODE_H_

#include <stdint.h>

#include <string>

#include "host/ipc/message.h"

namespace quarn_ipc {

// How a decoder process ends, besides 0 (its queue went away).
constexpr int kDecoderExitCannotStart = 3;  // it never served: see its stderr
constexpr int kDecoderExitTimedOut = 4;     // a decode overran its time
constexpr int kDecoderExitIdle = 5;         // no request came for its idle time

// What a decoder writes on its readiness pipe once locked down; anything
// else there says why it could not start.
constexpr char kDecoderReadyWord[] = "ready\n";

// The longest edge a request may ask for.
constexpr int kMaxEdge = 4096;
// The largest encoded thumbnail a worker takes back.
constexpr size_t kMaxReplyBody = 64 << 20;

struct DecodeRequest {
  int edge = 0;
  bool animate = true;
  int64_t max_bytes = 0;  // memory the decode may need (estimated)
  int64_t max_ms = 0;     // wall-clock time it may take
};

struct DecodeReply {
  int code = 0;  // 0, or a file-manager error code
  // With code 1014: the decoder was started for another kind of picture
  // (`call`'s, thumbnailer --warm) and decoded nothing; one started for
  // every kind would.
  bool unprepared = false;
  std::string content_type;
  std::string suffix;
  std::string data;
};

// What the text of a document may cost (text_extract::Limits on the
// decoder's side).
struct ExtractRequest {
  int64_t max_text_bytes = 0;
  int64_t max_read_bytes = 0;
  int64_t max_ms = 0;
};

// How an extraction ended. The first three say what the file is, so an
// indexer may remember them until the file changes; the others are a
// budget or the decoder failing, which say nothing about the file.
enum class TextOutcome {
  kText,
  kNotDocument,
  kDamaged,
  kTime,    // past the time budget (the text read by then comes along)
  kMemory,  // past the reading budget or the address-space limit
  kFailed,  // the decoder died, could not be reached or answered nonsense
};
const char* TextOutcomeName(TextOutcome outcome);

// What a file says of itself, as a text decoder read it: a sound's or a
// video's tags, a picture's camera data, a document's information. Texts
// are valid UTF-8 of at most kMaxPropertyBytes, "" when the file has none;
// numbers are -1 when unknown.
constexpr size_t kMaxPropertyBytes = 200;
constexpr int64_t kMaxPropertySeconds = int64_t{10} * 366 * 86400;
constexpr int kMaxPropertyPages = 10000000;
struct FileProperties {
  std::string title;
  std::string artist;
  std::string album;
  std::string genre;
  std::string codec;
  std::string camera;  // make and model, "Pentax K-1"
  std::string lens;
  std::string author;
  // When a picture was taken, as the camera's clock said it:
  // "YYYY-MM-DD HH:MM:SS" (years 1..9999), no time zone.
  std::string taken;
  int64_t duration_seconds = -1;  // 0..kMaxPropertySeconds
  int width = -1;                 // 1..65536, with height
  int height = -1;
  int year = -1;         // 1..9999
  int track = -1;        // 1..99999
  int orientation = -1;  // 1..8, as EXIF numbers them
  int pages = -1;        // 1..kMaxPropertyPages
  // `taken` in seconds since the epoch, read in the local time zone; set
  // by the receiving side (the decoder may not know the zone).
  int64_t taken_seconds = -1;
};

// Whether `civil` is a "YYYY-MM-DD HH:MM:SS" of a real day and time, and
// then its seconds since the epoch in the local time zone.
bool CivilTimeSeconds(const std::string& civil, int64_t* seconds);

struct ExtractReply {
  TextOutcome outcome = TextOutcome::kFailed;
  std::string format;  // "pdf", "docx", ... (text and time only)
  bool truncated = false;
  std::string text;  // valid UTF-8
  // What the file said of itself: with kNotDocument a sound, a video or a
  // picture, with kText or kTime a document.
  bool has_properties = false;
  FileProperties properties;
};

// The request as a message; `picture` is duplicated into it.
bool Encode(const DecodeRequest& request, int picture, Message* message);
// Checks a received request (after ReceiveCall took the reply socket off):
// its shape, its values and its one descriptor, a regular file.
bool Decode(const Message& message, DecodeRequest* request);

// The reply as a message; a body too large to go inline becomes a memfd.
bool Encode(DecodeReply reply, Message* message);
// Checks a received reply; `*reply` is left with code 0 only when it holds
// a picture of a known type.
bool Decode(const Message& message, DecodeReply* reply);

// The same for text: `document` is duplicated into the request.
bool Encode(const ExtractRequest& request, int document, Message* message);
bool Decode(const Message& message, ExtractRequest* request);
bool Encode(ExtractReply reply, Message* message);
// Checks a received reply: a known outcome, a format of letters, and text
// of valid UTF-8 no longer than `max_text_bytes`.
bool Decode(const Message& message, int64_t max_text_bytes,
            ExtractReply* reply);

}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_DECODE_H_
