// The decode request and reply as each side reads them: anything but the
// exact shape is refused, since the other side may be hostile (a decoder
// that a picture took over) or broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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

UniqueFd OpenRegularFile() {
  char path[] = "/tmp/decoder-protocol-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  return UniqueFd(fd);
}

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
  DecodeReply error;
  error.code = harbex::kErrorDecodeMemory;
  Message message;
  ASSERT_TRUE(Encode(error, &message));
  DecodeReply read;
  ASSERT_TRUE(Decode(message, &read));
  EXPECT_EQ(read.code, harbex::kErrorDecodeMemory);
}

TEST(ProtocolTest, MalformedRepliesAreRefused) {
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
    EXPECT_TRUE(read.data.empty());
  }
}

}  // namespace
}  // namespace quarn_decoder
