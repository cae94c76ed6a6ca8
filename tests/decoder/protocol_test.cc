// The decode request and reply as each side reads them: anything but the
// exact shape is refused, since the other side may be hostile (a decoder
// that a picture took over) or broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "host/base/error_codes.h"
#include "host/ipc/decode.h"

namespace quarn_decoder {
namespace {

using quarn_ipc::Decode;
using quarn_ipc::DecodeReply;
using quarn_ipc::DecodeRequest;
using quarn_ipc::Encode;
using quarn_ipc::kMaxEdge;

using quarn::UniqueFd;
using quarn_ipc::Message;

// Builds well-formed decode and extract messages, takes them through Encode and Decode, then
// spoils one thing at a time and expects Decode to return false. Each table row pairs a label with
// a function that changes an otherwise good message, so a failing row points at the rule that
// slipped. Messages are made afresh for each row, because they own descriptors and the spoilers
// change them in place. The helper below supplies the picture: a temporary file whose name is
// unlinked at once, so it lives just as long as its descriptor.
UniqueFd OpenRegularFile() {
  char path[] = "/tmp/decoder-protocol-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  return UniqueFd(fd);
}

// The local file closes on return, yet the message must still carry a usable descriptor, so the
// tests rely on Encode giving it one of its own. EXPECT is used because a function that returns a
// value cannot use ASSERT.
Message GoodRequest() {
  DecodeRequest request;
  request.edge = 256;
  request.animate = false;
  request.max_bytes = 1 << 20;
  request.max_ms = 500;
  Message message;
  UniqueFd file = OpenRegularFile();
  EXPECT_TRUE(Encode(request, file.get(), &message));
  return message;
}

TEST(ProtocolTest, RequestRoundTrips) {
  Message message = GoodRequest();
  DecodeRequest read;
  ASSERT_TRUE(Decode(message, &read));
  EXPECT_EQ(read.edge, 256);
  EXPECT_FALSE(read.animate);
  EXPECT_EQ(read.max_bytes, 1 << 20);
  EXPECT_EQ(read.max_ms, 500);
}

TEST(ProtocolTest, MalformedRequestsAreRefused) {
  // The lambdas capture nothing, which lets them convert to a plain function pointer. A row must
  // break one rule and leave the rest valid, or Decode could refuse the message for another reason
  // and the row would prove nothing.
  struct Case {
    const char* what;
    void (*spoil)(Message*);
  } cases[] = {
      {"wrong type",
       [](Message* m) { m->type = quarn_ipc::Type::kDecodeReply; }},
      {"edge 0", [](Message* m) { m->meta["edge"] = 0; }},
      {"edge too large", [](Message* m) { m->meta["edge"] = kMaxEdge + 1; }},
      {"edge as text", [](Message* m) { m->meta["edge"] = "256"; }},
      {"animate as number", [](Message* m) { m->meta["animate"] = 1; }},
      {"no memory budget",
       [](Message* m) { m->meta.removeMember("max_bytes"); }},
      {"negative time", [](Message* m) { m->meta["max_ms"] = -1; }},
      {"an extra field", [](Message* m) { m->meta["path"] = "/etc/passwd"; }},
      {"a body", [](Message* m) { m->body = "x"; }},
      {"no picture", [](Message* m) { m->fds.clear(); }},
      {"two pictures", [](Message* m) { m->fds.push_back(OpenRegularFile()); }},
      {"a socket, not a file",
       [](Message* m) {
         // Reset closes the picture's descriptor and gives the message one end of the pair; the
         // other end is closed here so it does not leak. The message still holds one descriptor,
         // which leaves its kind as the reason to refuse.
         int pair[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
         close(pair[1]);
         m->fds[0].Reset(pair[0]);
       }},
      {"a folder, not a file",
       [](Message* m) { m->fds[0].Reset(open("/tmp", O_RDONLY)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message message = GoodRequest();
    c.spoil(&message);
    DecodeRequest read;
    EXPECT_FALSE(Decode(message, &read));
  }
}

TEST(ProtocolTest, RepliesRoundTripInlineAndAsMemfd) {
  // The second size is the first one past the inline limit. At 10 bytes the data travels in the
  // message and no descriptor is attached; at kMaxInlineBody + 1 it needs exactly one. The reader
  // must see the same reply either way.
  for (size_t size : {size_t{10}, quarn_ipc::kMaxInlineBody + 1}) {
    SCOPED_TRACE(size);
    DecodeReply reply;
    reply.content_type = "image/gif";
    reply.suffix = ".gif";
    reply.data.assign(size, 'g');
    Message message;
    ASSERT_TRUE(Encode(reply, &message));
    EXPECT_EQ(message.fds.size(), size > quarn_ipc::kMaxInlineBody ? 1u : 0u);
    DecodeReply read;
    ASSERT_TRUE(Decode(message, &read));
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.content_type, "image/gif");
    EXPECT_EQ(read.suffix, ".gif");
    EXPECT_EQ(read.data, reply.data);
  }
  // An error carries a code and neither type, suffix nor data, and it must pass both Encode and
  // Decode in that bare form.
  DecodeReply error;
  error.code = harbex::kErrorDecodeMemory;
  Message message;
  ASSERT_TRUE(Encode(error, &message));
  DecodeReply read;
  ASSERT_TRUE(Decode(message, &read));
  EXPECT_EQ(read.code, harbex::kErrorDecodeMemory);
}

TEST(ProtocolTest, MalformedRepliesAreRefused) {
  // The reply is put together by hand instead of by Encode, so the rows test what Decode accepts,
  // whatever this side's own writer would produce.
  auto good = [] {
    Message m;
    m.type = quarn_ipc::Type::kDecodeReply;
    m.meta["code"] = 0;
    m.meta["content_type"] = "image/jpeg";
    m.meta["suffix"] = ".jpg";
    m.body = "jpeg bytes";
    return m;
  };
  struct Case {
    const char* what;
    void (*spoil)(Message*);
  } cases[] = {
      {"wrong type",
       [](Message* m) { m->type = quarn_ipc::Type::kDecodeRequest; }},
      {"no code", [](Message* m) { m->meta.removeMember("code"); }},
      {"a code outside the file manager's",
       [](Message* m) {
         // Everything but the code is dropped, since an error with a body is refused on its own
         // account in the next row. What remains has the shape of a proper error reply, so the
         // number is the one thing wrong.
         m->meta = Json::Value(Json::objectValue);
         m->meta["code"] = 117;
         m->body.clear();
       }},
      {"an error with a body", [](Message* m) { m->meta["code"] = 1005; }},
      {"an unknown type",
       [](Message* m) { m->meta["content_type"] = "text/html"; }},
      {"type and suffix that disagree",
       [](Message* m) { m->meta["suffix"] = ".gif"; }},
      {"an unknown member", [](Message* m) { m->meta["path"] = "/x"; }},
      {"a stray descriptor",
       [](Message* m) { m->fds.push_back(OpenRegularFile()); }},
      {"no bytes", [](Message* m) { m->body.clear(); }},
      {"a body descriptor that is not there",
       [](Message* m) {
         // No descriptor is attached, so index 0 points past the end of an empty list. Decode has
         // to check the index before it uses it.
         m->body.clear();
         m->meta["body_fd"] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message message = good();
    c.spoil(&message);
    DecodeReply read;
    EXPECT_FALSE(Decode(message, &read));
    // A refused reply must leave no data behind, so a caller cannot pick up bytes from a message
    // that failed a later check.
    EXPECT_TRUE(read.data.empty());
  }
}

}  // namespace
}  // namespace quarn_decoder

namespace quarn_decoder {
namespace {

// A text decoder's account of a sound: what it claims is kept only within
// the bounds the indexer stores, since the file it read may have taken it
// over.
TEST(ProtocolTest, PropertiesAreKeptOnlyWithinTheirBounds) {
  // This reply is both the round-trip sample and the base for the spoiled rows below, so it has to
  // stay valid: a field out of bounds here would make each row pass for the wrong reason.
  quarn_ipc::ExtractReply reply;
  reply.outcome = quarn_ipc::TextOutcome::kNotDocument;
  reply.has_properties = true;
  reply.properties.title = "Harbour Lights";
  reply.properties.artist = "\xC3\x86r\xC3\xB8 Band";
  reply.properties.duration_seconds = 215;
  reply.properties.width = 1280;
  reply.properties.height = 720;
  reply.properties.year = 2019;
  reply.properties.camera = "PENTAX K-1";
  reply.properties.taken = "2019-07-14 10:00:00";
  reply.properties.orientation = 6;
  Message message;
  ASSERT_TRUE(Encode(reply, &message));
  quarn_ipc::ExtractReply read;
  ASSERT_TRUE(Decode(message, 1 << 20, &read));
  EXPECT_TRUE(read.has_properties);
  EXPECT_EQ(read.properties.title, "Harbour Lights");
  EXPECT_EQ(read.properties.artist, reply.properties.artist);
  EXPECT_EQ(read.properties.album, "");
  EXPECT_EQ(read.properties.duration_seconds, 215);
  EXPECT_EQ(read.properties.width, 1280);
  // The track was not set above, and a number that is absent reads back as -1, just as the absent
  // album reads back as an empty string.
  EXPECT_EQ(read.properties.track, -1);
  EXPECT_EQ(read.properties.camera, "PENTAX K-1");
  EXPECT_EQ(read.properties.orientation, 6);
  // The camera's clock, read in the local time zone on this side.
  struct tm taken = {};
  // struct tm counts years from 1900 and months from 0, so 119 and 6 mean July 2019. An isdst of
  // -1 lets mktime work out whether summer time applied.
  taken.tm_year = 119;
  taken.tm_mon = 6;
  taken.tm_mday = 14;
  taken.tm_hour = 10;
  taken.tm_isdst = -1;
  EXPECT_EQ(read.properties.taken_seconds, mktime(&taken));

  // A document's information comes with its text.
  quarn_ipc::ExtractReply document;
  document.outcome = quarn_ipc::TextOutcome::kText;
  document.format = "pdf";
  document.text = "words";
  document.has_properties = true;
  document.properties.author = "A. Writer";
  document.properties.pages = 60;
  ASSERT_TRUE(Encode(document, &message));
  ASSERT_TRUE(Decode(message, 1 << 20, &read));
  EXPECT_EQ(read.text, "words");
  EXPECT_EQ(read.properties.author, "A. Writer");
  EXPECT_EQ(read.properties.pages, 60);

  // Rows break a bound, a form or a link between members. The byte C6 opens a two-byte UTF-8
  // sequence that "r" cannot finish; 2019 is no leap year, so it has no 29 February; and a width
  // is refused once its height is gone.
  struct Case {
    const char* what;
    void (*spoil)(Message*);
  } cases[] = {
      {"an over-long title",
       [](Message* m) { m->meta["title"] = std::string(201, 'a'); }},
      {"a title not UTF-8", [](Message* m) { m->meta["title"] = "\xC6r"; }},
      {"an empty album", [](Message* m) { m->meta["album"] = ""; }},
      {"the year 40000", [](Message* m) { m->meta["year"] = 40000; }},
      {"a negative duration", [](Message* m) { m->meta["duration"] = -5; }},
      {"a width without a height",
       [](Message* m) { m->meta.removeMember("height"); }},
      {"properties of a document",
       [](Message* m) { m->meta["outcome"] = "damaged"; }},
      {"properties said false",
       [](Message* m) { m->meta["properties"] = false; }},
      {"a member of no row", [](Message* m) { m->meta["iso"] = "x"; }},
      {"a day that never was",
       [](Message* m) { m->meta["taken"] = "2019-02-29 10:00:00"; }},
      {"a date in another form",
       [](Message* m) { m->meta["taken"] = "2019:07:14 10:00:00"; }},
      {"the year 40000 taken",
       [](Message* m) { m->meta["taken"] = "40000-01-01 00:00:00"; }},
      {"orientation 9", [](Message* m) { m->meta["orientation"] = 9; }},
      {"no pages", [](Message* m) { m->meta["pages"] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message spoiled;
    // Encoding the good reply again for each row keeps one row's damage out of the next. The
    // ASSERT also shows that the message was sound before it was spoiled.
    ASSERT_TRUE(Encode(reply, &spoiled));
    c.spoil(&spoiled);
    EXPECT_FALSE(Decode(spoiled, 1 << 20, &read));
  }
}

}  // namespace
}  // namespace quarn_decoder
