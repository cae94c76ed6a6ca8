/*
 * Sends messages over local socket pairs and checks what comes out at the far end, first single
 * records, then whole calls with a reply socket. Records that keep the rules go through Send and
 * Receive, while broken ones are built from encoded bytes and sent by hand, since Send would not
 * produce them. The call tests add a second process or a second socket pair, because a caller
 * learns of a refusal or a dead server from the closing of its reply socket. For that reason much
 * of the code is about who still holds a descriptor: a copy left open turns an expected end into a
 * wait.
 */
#include "host/ipc/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/child_wait.h"

namespace quarn_ipc {
namespace {

// Two connected ends that close with the test. A constructor cannot use ASSERT, so a failure to
// make them is recorded but the test body still runs.
struct Pair {
  Pair() { EXPECT_TRUE(MakeSocketPair(&a, &b)); }
  UniqueFd a, b;
};

// The body's length is given because it holds a nul: 5 + 1 + 8 = 14 bytes. Built from the literal
// alone it would stop at "bytes", and a body cut at a nul would go unnoticed.
Message Sample() {
  Message m;
  m.type = Type::kDecodeRequest;
  m.id = 0x1122334455667788ULL;
  m.meta["edge"] = 256;
  m.meta["animate"] = true;
  m.meta["max_bytes"] = 1 << 20;
  m.meta["max_ms"] = 1000;
  m.body = std::string("bytes\0with nul", 14);
  return m;
}

// A decode request as Call would send it: the picture, no body.
Message Request() {
  Message m = Sample();
  m.body.clear();
  m.fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return m;
}

TEST(MessageTest, RoundTripWithDescriptors) {
  Pair pair;
  Message sent = Sample();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The message owns a duplicate, so that it and `write_end` each close their own descriptor once.
  sent.fds.emplace_back(dup(write_end.get()));
  ASSERT_EQ(Send(pair.a.get(), sent, Deadline::In(1000)), Status::kOk);

  Message got;
  ASSERT_EQ(Receive(pair.b.get(), &got, Deadline::In(1000)), Status::kOk);
  EXPECT_EQ(got.type, Type::kDecodeRequest);
  EXPECT_EQ(got.id, sent.id);
  EXPECT_EQ(got.meta, sent.meta);
  EXPECT_EQ(got.body, sent.body);
  ASSERT_EQ(got.fds.size(), 1u);
  // Neither pipe() nor dup() sets close-on-exec, so the flag can only come from the receiving
  // side.
  EXPECT_TRUE(fcntl(got.fds[0].get(), F_GETFD) & FD_CLOEXEC);
  // The descriptor that arrived is the same pipe.
  ASSERT_EQ(write(got.fds[0].get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

// A forked child goes on receiving through the same thread's buffer (a
// search made as the user does, in a child of the worker), though the
// buffer is not copied into it.
TEST(MessageTest, AForkedChildGoesOnReceiving) {
  Pair pair;
  // One round trip before the fork, so that the parent has already received on this thread when
  // the child does.
  ASSERT_EQ(Send(pair.a.get(), Sample(), Deadline::In(1000)), Status::kOk);
  Message got;
  ASSERT_EQ(Receive(pair.b.get(), &got, Deadline::In(1000)), Status::kOk);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Message again;
    const bool ok =
        Receive(pair.b.get(), &again, Deadline::In(5000)) == Status::kOk &&
        again.body == Sample().body;
    // _exit, not exit or a return: the child must not run on into the parent's remaining tests or
    // its exit handlers.
    _exit(ok ? 0 : 1);
  }
  // Sent only after the fork. Both processes hold `pair.b`, but the parent does not receive again,
  // so the record is the child's.
  ASSERT_EQ(Send(pair.a.get(), Sample(), Deadline::In(1000)), Status::kOk);
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(child, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(MessageTest, DeadlinesAndClosedPeers) {
  Pair pair;
  Message got;
  EXPECT_EQ(Receive(pair.b.get(), &got, Deadline::In(20)), Status::kTimeout);
  // With the peer gone, Receive must report it at once instead of using up its deadline, and Send
  // must return a status instead of letting SIGPIPE end the process.
  pair.a.Reset();
  EXPECT_EQ(Receive(pair.b.get(), &got, Deadline::In(1000)), Status::kClosed);
  EXPECT_EQ(Send(pair.b.get(), Sample(), Deadline::In(1000)), Status::kClosed);
}

TEST(MessageTest, ForeignRecordsAreMalformedAndTheirDescriptorsClosed) {
  Pair pair;
  std::string good;
  ASSERT_TRUE(Encode(Sample(), &good));
  std::string wrong_magic = good;
  wrong_magic[0] ^= 1;
  std::string short_body = good.substr(0, good.size() - 1);
  std::string meta_not_object = good;
  // The meta text starts right after the 24-byte header.
  meta_not_object[24] = '[';
  std::string meta_not_utf8 = good;
  // The byte 0xff occurs nowhere in valid UTF-8, so the text is bad whatever stands around it.
  meta_not_utf8[27] = '\xff';  // inside the first key
  for (const std::string& record : {wrong_magic, short_body, meta_not_object,
                                    meta_not_utf8, std::string("tiny")}) {
    SCOPED_TRACE(record.size());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    UniqueFd read_end(pipe_fds[0]);
    // The union gives the buffer the alignment of a cmsghdr, which a plain char array need not
    // have.
    union {
      char buffer[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
    } control = {};
    struct iovec iov = {const_cast<char*>(record.data()), record.size()};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof(control.buffer);
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &pipe_fds[1], sizeof(int));
    ASSERT_GE(sendmsg(pair.a.get(), &msg, 0), 0);
    // The record in flight keeps its own reference to the write end. This copy has to go, or the
    // read below would wait for ever instead of seeing the end.
    close(pipe_fds[1]);

    Message got;
    EXPECT_EQ(Receive(pair.b.get(), &got, Deadline::In(1000)),
              Status::kMalformed);
    // Every write end is closed again: the pipe reads as ended.
    char c;
    // `got` is still alive here, so a descriptor kept in it would also hold the pipe open.
    EXPECT_EQ(read(read_end.get(), &c, 1), 0);
  }
}

TEST(MessageTest, LimitsAreRefusedBeforeSending) {
  Pair pair;
  Message big = Sample();
  // The body alone takes up the whole limit, so header and meta push the record over it.
  big.body.assign(kMaxRecord, 'x');
  EXPECT_EQ(Send(pair.a.get(), big, Deadline::In(100)), Status::kError);
  Message meta = Sample();
  meta.meta["pad"] = std::string(kMaxMeta, 'x');
  EXPECT_EQ(Send(pair.a.get(), meta, Deadline::In(100)), Status::kError);
}

TEST(MessageTest, LargeBodiesTravelAsSealedMemfds) {
  for (size_t size : {size_t{10}, kMaxInlineBody + 1, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Pair pair;
    Message sent = Sample();
    std::string bytes(size, 'b');
    bytes[size / 2] = 'm';
    ASSERT_TRUE(AttachBody(bytes, &sent));
    ASSERT_EQ(Send(pair.a.get(), sent, Deadline::In(1000)), Status::kOk);
    Message got;
    ASSERT_EQ(Receive(pair.b.get(), &got, Deadline::In(1000)), Status::kOk);
    std::string back;
    ASSERT_TRUE(TakeBody(got, size, &back));
    EXPECT_EQ(back, bytes);
    // A limit one byte under the size is refused, so the limit is inclusive: 10 passes for 10
    // bytes, 9 does not.
    EXPECT_FALSE(TakeBody(got, size - 1, &back));
    if (!got.fds.empty()) {
      EXPECT_EQ(write(got.fds[0].get(), "x", 1), -1);  // sealed
    }
  }
}

// How a server may answer a call, and what the caller then gets.
enum class Server {
  kAnswers,
  kDies,
  kWrongId,
  kWrongType,
  kUnknownMember,
  // Takes the call and never replies, so only the abort descriptor can end the caller's wait
  // before its deadline.
  kStalls
};

// The queue pair serves all cases in turn, one child for each. The parent keeps `server_queue`
// open throughout, so a server's death cannot show on the queue, only on the reply socket.
TEST(MessageTest, CallGetsTheAnswerOrSeesTheServerGo) {
  UniqueFd client_queue, server_queue;
  ASSERT_TRUE(MakeSocketPair(&client_queue, &server_queue));
  const struct {
    Server server;
    Status status;
  } cases[] = {
      {Server::kAnswers, Status::kOk},
      {Server::kDies, Status::kClosed},
      {Server::kWrongId, Status::kMalformed},
      {Server::kWrongType, Status::kMalformed},
      {Server::kUnknownMember, Status::kMalformed},
      {Server::kStalls, Status::kAborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.server));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Message request;
      UniqueFd reply_to;
      if (ReceiveCall(server_queue.get(), &request, &reply_to,
                      Deadline::In(5000)) != Status::kOk) {
        // Exit codes tell the failures apart: 2 for no call received, 3 for a reply not sent, 4
        // for a caller that never hung up.
        _exit(2);
      }
      if (c.server == Server::kDies) _exit(0);
      if (c.server == Server::kStalls) {
        // Until the caller gives up, which closes its end.
        struct pollfd p = {reply_to.get(), POLLIN, 0};
        // poll reports a hang-up even though only POLLIN is asked for, and returns 0 if the 5
        // seconds pass.
        _exit(poll(&p, 1, 5000) == 1 ? 0 : 4);
      }
      Message reply;
      reply.type = c.server == Server::kWrongType ? Type::kCacheStoreReply
                                                  : Type::kDecodeReply;
      reply.id = request.id + (c.server == Server::kWrongId ? 1 : 0);
      // What arrived, in the reply's one member: the edge and how many
      // descriptors were left once the reply socket was taken off.
      reply.meta["code"] =
          request.meta["edge"].asInt() + static_cast<int>(request.fds.size());
      if (c.server == Server::kUnknownMember) reply.meta["extra"] = 1;
      _exit(Send(reply_to.get(), reply, Deadline::In(1000)) == Status::kOk ? 0
                                                                           : 3);
    }
    Message request = Request();
    Message reply;
    UniqueFd abort_read, abort_write;
    ASSERT_TRUE(MakeSocketPair(&abort_read, &abort_write));
    // The abort is already up when Call starts, yet the request must still go out: a child that
    // gets no call exits with 2 and fails the check below.
    if (c.server == Server::kStalls) abort_write.Reset();  // hung up at once
    Status status = Call(client_queue.get(), request, &reply,
                         Deadline::In(5000), abort_read.get());
    EXPECT_EQ(status, c.status);
    if (c.status == Status::kOk) {
      // 256 from "edge" plus the one picture descriptor; 258 would mean the reply socket was still
      // counted.
      EXPECT_EQ(reply.meta["code"].asInt(), 257);
      EXPECT_TRUE(request.fds[0].valid());  // the caller's copy stays
    }
    int wstatus = 0;
    // Reaping the child before the next fork also keeps two servers from waiting on the one queue.
    ASSERT_TRUE(qeld_testing::WaitForExit(pid, 30000, &wstatus));
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
}

// A request that is not of its row's shape gets no answer: the server
// sees it as malformed, and its reply socket is closed.
TEST(MessageTest, ReceiveCallRefusesWhatItsRowDoesNotAllow) {
  UniqueFd client_queue, server_queue;
  ASSERT_TRUE(MakeSocketPair(&client_queue, &server_queue));
  auto unknown = [] {
    Message m = Request();
    m.meta["path"] = "/etc/passwd";
    return m;
  };
  auto no_picture = [] {
    Message m = Request();
    m.fds.clear();
    return m;
  };
  auto a_reply = [] {
    Message m;
    m.type = Type::kDecodeReply;
    m.meta["code"] = 0;
    return m;
  };
  Message (*const makers[])() = {unknown, no_picture, a_reply};
  for (auto make : makers) {
    Message request = make();
    UniqueFd mine, theirs;
    ASSERT_TRUE(MakeSocketPair(&mine, &theirs));
    request.fds.push_back(std::move(theirs));
    ASSERT_EQ(Send(client_queue.get(), request, Deadline::In(1000)),
              Status::kOk);
    // Drops this process's copy of `theirs`. Otherwise the last Receive would time out instead of
    // seeing the socket closed.
    request.fds.clear();
    Message got;
    UniqueFd reply_to;
    std::string why;
    EXPECT_EQ(ReceiveCall(server_queue.get(), &got, &reply_to,
                          Deadline::In(1000), &why),
              Status::kMalformed);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(reply_to.valid());
    Message reply;
    EXPECT_EQ(Receive(mine.get(), &reply, Deadline::In(1000)), Status::kClosed);
  }
}

TEST(MessageTest, ReceiveCallWantsAReplySocket) {
  Pair pair;
  Message plain = Sample();
  // There is a descriptor, but /dev/null is no socket and cannot carry an answer.
  plain.fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(Send(pair.a.get(), plain, Deadline::In(1000)), Status::kOk);
  Message got;
  UniqueFd reply_to;
  EXPECT_EQ(ReceiveCall(pair.b.get(), &got, &reply_to, Deadline::In(1000)),
            Status::kMalformed);
}

}  // namespace
}  // namespace quarn_ipc
