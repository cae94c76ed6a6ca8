// The front in-process, with a scripted worker on the other end of its
// queue: what it hands on, and what it makes of each kind of answer (or of
// none), including the ways a worker can fail.
#include "host/front/front.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "host/front/page_assets.h"
#include "host/ipc/handoff.h"
#include "host/ipc/message.h"
#include "raw_client.h"

namespace quarn_front {
namespace {
constexpr unsigned char kPage[] = "<!doctype html><title>front</title>";
}  // namespace
// A const at namespace scope has internal linkage unless it is declared extern, and the front's
// code has to link to this table from another translation unit. The entry's size is sizeof(kPage)
// - 1, which leaves out the string literal's terminating NUL.
extern const PageAsset kPageAssets[] = {
    {"/", "text/html; charset=utf-8", kPage, sizeof(kPage) - 1, ""},
};
// Has to be changed together with the table above, which has one entry.
extern const size_t kPageAssetCount = 1;
}  // namespace quarn_front

namespace quarn_test {
namespace {

using quarn::UniqueFd;
using quarn_ipc::Answer;
using quarn_ipc::Deadline;
using quarn_ipc::HandedRequest;
using quarn_ipc::Message;

// SetUp puts this in config_.token. The tests present it in the URL's query, or as a cookie where
// the cookie itself is being tested.
constexpr char kToken[] = "front-token";

// Whatever is passed in headers must end each line with CRLF, because the last CRLF added here
// closes the header block. Get("/a") gives "GET /a HTTP/1.1", "Host: x" and an empty line.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// Runs RunFront on a thread of its own, behind a real loopback socket, while the test plays the
// client through port_ and the worker through queue_worker_. SetUp does not start the front, so a
// test can still change config_ before it calls StartFront; after that the front's thread is using
// it.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // below. Test runs side by side therefore do not collide on a port.
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listen_.get(), reinterpret_cast<struct sockaddr*>(&address),
                   sizeof(address)),
              0);
    // Listening starts before the front's thread does, so a client that connects right after
    // StartFront waits in the kernel's backlog and is not refused.
    ASSERT_EQ(listen(listen_.get(), 16), 0);
    getsockname(listen_.get(), reinterpret_cast<struct sockaddr*>(&address),
                &length);
    port_ = ntohs(address.sin_port);
    ASSERT_TRUE(quarn_ipc::MakeSocketPair(&queue_front_, &queue_worker_));
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
    config_.token = kToken;
    // Kept short because several cases wait it out: a worker that sleeps 800 ms is too late
    // against these 500 ms, and a request nobody answers becomes a 503 after them. A test that
    // answers slowly on purpose must stay below it.
    config_.limits.worker_timeout_ms = 500;
  }
  void TearDown() override {
    // A test that stopped and joined the front itself leaves nothing joinable, and this is
    // skipped. Otherwise the join must come before the members go: the thread uses config_ and the
    // descriptors, and destroying a joinable std::thread ends the process.
    if (front_.joinable()) {
      uint64_t one = 1;
      // An eventfd takes writes of exactly eight bytes. Adding one makes its counter nonzero and
      // so the descriptor readable, which is the front's signal to stop.
      ASSERT_EQ(write(stop_.get(), &one, sizeof(one)), 8);
      front_.join();
    }
  }
  void StartFront() {
    front_ = std::thread([this] {
      // The listening socket is given up to RunFront, but the queue and stop descriptors are only
      // lent and remain the fixture's. They may be closed only once the front's thread has been
      // joined.
      quarn_front::RunFront(config_, listen_.Release(), queue_front_.get(),
                            stop_.get(), 1000);
    });
  }
  // The next request handed on, and its reply socket.
  bool TakeRequest(HandedRequest* request, UniqueFd* reply) {
    Message message;
    // Any status but kOk gives false, be it five seconds without a request or the queue's end, and
    // so does a message that does not decode. A loop on TakeRequest therefore ends by itself.
    if (quarn_ipc::ReceiveCall(queue_worker_.get(), &message, reply,
                               Deadline::In(5000)) != quarn_ipc::Status::kOk) {
      return false;
    }
    return quarn_ipc::DecodeHttpRequest(message, request);
  }
  // Takes the answer by value because it can own a descriptor, so callers move theirs in. A failed
  // ASSERT here returns from this helper alone; the calling test is marked failed but carries on.
  static void SendAnswer(int reply, Answer answer) {
    Message message;
    ASSERT_TRUE(quarn_ipc::EncodeAnswer(std::move(answer), 1, &message));
    ASSERT_EQ(quarn_ipc::Send(reply, message, Deadline::In(5000)),
              quarn_ipc::Status::kOk);
  }

  quarn_front::FrontConfig config_;
  UniqueFd listen_, queue_front_, queue_worker_, stop_;
  int port_ = 0;
  std::thread front_;
};

TEST_F(FrontTest, HandsOnTheParametersWithoutTheToken) {
  StartFront();
  Connection client(port_);
  // The path decodes to ["/a"]. The form also brings a token of its own, different from the right
  // one in the query: it must neither be handed on nor spoil the request, which is answered with
  // 200 below.
  const std::string form = "path=%5B%22%2Fa%22%5D&token=sneaky&x=1";
  client.Send("POST /webapi?api=A&version=1&token=" + std::string(kToken) +
              " HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"v1\"\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
              std::to_string(form.size()) + "\r\n\r\n" + form);
  HandedRequest request;
  UniqueFd reply;
  ASSERT_TRUE(TakeRequest(&request, &reply));
  EXPECT_EQ(request.route, HandedRequest::Route::kWebApi);
  EXPECT_EQ(request.if_none_match, "\"v1\"");
  // The token is the front's business, from the query or the form.
  const quarn_ipc::Pairs expected = {
      {"api", "A"}, {"version", "1"}, {"path", "[\"/a\"]"}, {"x", "1"}};
  EXPECT_EQ(request.params, expected);
  Answer answer;
  answer.body = "{}";
  SendAnswer(reply.get(), std::move(answer));
  EXPECT_EQ(StatusOf(client.ReadAnswer(5000)), 200);
}

// Each case opens a connection, sends a GET with the case's headers, takes the request as the
// worker would, lets the case's function act on the reply socket and closes that socket. What the
// client then reads is compared with the case's status and body.
TEST_F(FrontTest, EachKindOfAnswerAndEachWayAWorkerFails) {
  char path[] = "/tmp/front-test-XXXXXX";
  UniqueFd file(mkstemp(path));
  // With its name removed at once, the file lives only as long as a descriptor to it is open, so
  // nothing is left in /tmp however the test ends.
  unlink(path);
  const std::string content = "0123456789abcdefghij";
  ASSERT_EQ(write(file.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  auto file_answer = [&] {
    Answer answer;
    answer.kind = Answer::Kind::kFile;
    // Each answer owns the descriptor it carries, so it gets a duplicate and the original stays
    // open for later cases. Duplicates share one file offset, which stands at 20 after the write
    // above, so the expected bytes arrive only if the front does not read from the current offset.
    answer.fd = UniqueFd(dup(file.get()));
    // The size is 20, so the valid positions are 0 to 19. "bytes=5-9" yields the five bytes
    // "56789", while "bytes=20-" starts one past the end and gets 416. An If-Range of "f0" does
    // not match the ETag "f1" below, so that range is ignored and the whole file is sent.
    answer.size = static_cast<long long>(content.size());
    answer.headers = {{"ETag", "\"f1\""}, {"Content-Type", "text/plain"}};
    return answer;
  };
  struct Case {
    const char* name;
    std::string headers;
    // Gets the bare descriptor of the reply socket; the loop below owns it and closes it
    // afterwards.
    std::function<void(int reply)> worker;
    int status;
    std::string body;     // expected at the end of the answer
    bool broken = false;  // the connection then closed
  } cases[] = {
      {"bytes", "",
       [](int reply) {
         Answer answer;
         answer.body = "hello";
         SendAnswer(reply, std::move(answer));
       },
       200, "hello"},
      {"bytes the client holds", "If-None-Match: W/\"t1\"\r\n",
       [](int reply) {
         Answer answer;
         answer.body = "picture";
         // The client sends the weak form W/"t1" of this tag. If-None-Match compares weakly, so
         // the two match, and the answer is a 304 that ends with its header.
         answer.headers = {{"ETag", "\"t1\""}};
         SendAnswer(reply, std::move(answer));
       },
       304, "\r\n\r\n"},
      {"a range of a file", "Range: bytes=5-9\r\n",
       [&](int reply) { SendAnswer(reply, file_answer()); }, 206, "56789"},
      {"a stale If-Range", "Range: bytes=5-9\r\nIf-Range: \"f0\"\r\n",
       [&](int reply) { SendAnswer(reply, file_answer()); }, 200, content},
      {"a range past the end", "Range: bytes=20-\r\n",
       [&](int reply) { SendAnswer(reply, file_answer()); }, 416, "\r\n\r\n"},
      // Shrunk since the worker looked: what there is, then the end of
      // the connection, short of the length it was announced with.
      {"a file shorter than its size", "",
       [&](int reply) {
         Answer answer = file_answer();
         answer.size *= 2;
         SendAnswer(reply, std::move(answer));
       },
       200, content, true},
      {"no answer at all", "", [](int) {}, 502, "\"code\":107"},
      {"a header a worker may not set", "",
       [](int reply) {
         // Put together by hand and not through EncodeAnswer, so that the header reaches the front
         // whatever the encoder would make of it. The front has to do its own checking: it drops
         // the whole answer and sends a 502.
         Message message;
         message.type = quarn_ipc::Type::kHttpReply;
         message.meta["status"] = 200;
         message.meta["kind"] = "bytes";
         message.meta["headers"][0][0] = "Set-Cookie";
         message.meta["headers"][0][1] = "token=stolen";
         quarn_ipc::Send(reply, message, Deadline::In(5000));
       },
       502, "\"code\":107"},
      {"an answer too late", "", [](int) { usleep(800 * 1000); }, 503,
       "\"code\":106"},
  };
  StartFront();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection client(port_);
    client.Send(Get(std::string("/webapi?token=") + kToken, c.headers));
    HandedRequest request;
    UniqueFd reply;
    ASSERT_TRUE(TakeRequest(&request, &reply));
    c.worker(reply.get());
    // For "no answer at all" this close is the event under test: the front sees the worker's end
    // go away and answers 502. In the late case the socket is still open when the 500 ms run out,
    // which is why that one is a 503.
    reply.Reset();
    const std::string answer = client.ReadAnswer(5000);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    // Without this check the subtraction in the substr below would wrap for an answer shorter than
    // the expected body, and substr would throw.
    ASSERT_GE(answer.size(), c.body.size());
    // An expected body that begins with a quote is a piece of the JSON error and may stand
    // anywhere in the answer. Any other must be the very end of it, so "\r\n\r\n" there means a
    // header with no body after it.
    if (c.body[0] == '"') {
      EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.substr(answer.size() - c.body.size()), c.body);
    }
    if (c.broken) {
      bool closed = false;
      client.Read(100, SIZE_MAX, &closed);
      EXPECT_TRUE(closed);
    }
  }
}

TEST_F(FrontTest, AStreamEndsWithItsLastChunkOnlyWhenTheWorkerSaysSo) {
  // How the worker ends: its word that the stream is whole, its word that
  // it is not, or no word (it died).
  enum End { kWhole, kBroken, kSilent };
  StartFront();
  for (End end : {kWhole, kBroken, kSilent}) {
    SCOPED_TRACE(end);
    Connection client(port_);
    client.Send(Get(std::string("/webapi?token=") + kToken));
    HandedRequest request;
    UniqueFd reply;
    ASSERT_TRUE(TakeRequest(&request, &reply));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd write_end(fds[1]);
    Answer answer;
    answer.kind = Answer::Kind::kStream;
    answer.fd = UniqueFd(fds[0]);
    SendAnswer(reply.get(), std::move(answer));
    // Written in two parts, so the front waits on the pipe in between.
    ASSERT_EQ(write(write_end.get(), "first,", 6), 6);
    usleep(50 * 1000);
    ASSERT_EQ(write(write_end.get(), "second", 6), 6);
    // Closing the write end gives the front an end of file on the pipe. That looks the same
    // whether the worker finished or died, so it cannot show that the stream is whole; the message
    // sent next on the reply socket does.
    write_end.Reset();
    if (end != kSilent) {
      Message message;
      quarn_ipc::EncodeStreamEnd(end == kWhole, 1, &message);
      ASSERT_EQ(quarn_ipc::Send(reply.get(), message, Deadline::In(5000)),
                quarn_ipc::Status::kOk);
    }
    // For kSilent this is all the front gets: the reply socket ends with no word on the stream, as
    // when a worker dies.
    reply.Reset();
    bool closed = false;
    // After a whole stream the connection stays open, so no close comes to end this read, and it
    // gets the shorter time. The other two ends are expected to close it.
    const std::string got =
        client.Read(end == kWhole ? 1000 : 5000, SIZE_MAX, &closed);
    EXPECT_EQ(StatusOf(got), 200);
    EXPECT_NE(got.find("first,"), std::string::npos) << got;
    EXPECT_NE(got.find("second"), std::string::npos) << got;
    // A chunked body ends with a chunk of length zero and an empty line, the five bytes
    // "0\r\n\r\n". A client that does not get them knows the body was cut short, so they may be
    // sent only for kWhole. The size is tested first to keep the position from wrapping.
    const bool last_chunk =
        got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
    EXPECT_EQ(last_chunk, end == kWhole) << got;
    EXPECT_EQ(closed, end != kWhole);  // a whole one keeps the connection
  }
}

TEST_F(FrontTest, HeadOnAStreamSendsTheHeaderAlone) {
  StartFront();
  Connection client(port_);
  client.Send("HEAD /webapi?token=" + std::string(kToken) +
              " HTTP/1.1\r\nHost: x\r\n\r\n");
  HandedRequest request;
  UniqueFd reply;
  ASSERT_TRUE(TakeRequest(&request, &reply));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  Answer answer;
  answer.kind = Answer::Kind::kStream;
  answer.fd = UniqueFd(fds[0]);
  answer.headers = {{"Content-Type", "application/zip"}};
  SendAnswer(reply.get(), std::move(answer));
  // Written as for a GET: none of it may reach a HEAD's client.
  ssize_t ignored = write(write_end.get(), "zipbytes", 8);
  (void)ignored;
  write_end.Reset();
  Message message;
  quarn_ipc::EncodeStreamEnd(true, 1, &message);
  // The result is not checked here, nor is that of the write to the pipe: the test goes only by
  // what the client receives.
  quarn_ipc::Send(reply.get(), message, Deadline::In(5000));
  reply.Reset();
  // A HEAD leaves the connection open, so the read has time to pick up body bytes that would
  // follow the header by mistake.
  const std::string got = client.Read(1000);
  EXPECT_EQ(StatusOf(got), 200) << got;
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  // A keep-alive client would read anything more as its next answer.
  EXPECT_EQ(got.size(), end + 4) << got;
  EXPECT_EQ(got.find("zipbytes"), std::string::npos);
}

TEST_F(FrontTest, ARequestFramedTwoWaysIsRefusedAndTheConnectionClosed) {
  StartFront();
  // A complete request of 49 bytes with a valid token, sent right behind each refused one. In "two
  // lengths" a reader that believes 0 would take it as the next request, while one that believes
  // 40 would swallow its first 40 bytes as a body. Such a disagreement is why the front must
  // refuse and close, not choose.
  const std::string smuggled =
      "GET /list?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;  // after the Host line, each ending in CRLF
    std::string body;
  } cases[] = {
      {"both", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "0\r\n\r\n"},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 40\r\n", ""},
      {"two codings",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
       "0\r\n\r\n"},
      {"a folded coding", "Transfer-Encoding: identity\r\n chunked\r\n",
       "0\r\n\r\n"},
      {"a folded line", "X-Note: a\r\n\tTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"a space before the colon", "Transfer-Encoding : chunked\r\n",
       "0\r\n\r\n"},
      {"a tab before the colon", "Content-Length\t: 0\r\n", ""},
  };
  for (const Case& c : cases) {
    // GET is tried too, since these fields have to be refused also on a method that usually has no
    // body.
    for (const char* method : {"POST", "GET"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      Connection client(port_);
      client.Send(std::string(method) + " /webapi?token=" + kToken +
                  " HTTP/1.1\r\nHost: x\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n" +
                  c.fields + "\r\n" + c.body + smuggled);
      bool closed = false;
      const std::string got = client.Read(3000, SIZE_MAX, &closed);
      EXPECT_EQ(StatusOf(got), 400) << got;
      EXPECT_NE(got.find("\"framing\""), std::string::npos) << got;
      EXPECT_TRUE(closed);
      // One answer: the bytes after it were not read as a request.
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
      Message message;
      UniqueFd reply;
      // The client already has its 400 by now, so the short wait only leaves room for a request
      // handed on late. Expecting kTimeout, and not just a failure, also shows that the queue is
      // still open.
      EXPECT_EQ(quarn_ipc::ReceiveCall(queue_worker_.get(), &message, &reply,
                                       Deadline::In(100)),
                quarn_ipc::Status::kTimeout);
    }
  }
}

// The route table decides: a method a route does not take is 405 with the
// route's own Allow, a path that is none is 404, and neither reaches a
// worker.
TEST_F(FrontTest, ARouteTakesOnlyItsMethodsAndAnUnknownPathIsNone) {
  StartFront();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;  // the Allow header's value; null: none
  } cases[] = {
      {"POST", "/list", 405, "GET, HEAD"},
      {"PUT", "/webapi", 405, "GET, HEAD, POST"},
      {"DELETE", "/search", 405, "GET, HEAD"},
      {"GET", "/nowhere", 404, nullptr},
      {"GET", "/login", 404, nullptr},  // no sign-in on this server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Connection client(port_);
    // The length of zero tells the front that no body follows a POST or PUT, so it has nothing
    // more to wait for before it answers.
    client.Send(std::string(c.method) + " " + c.path + "?token=" + kToken +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const std::string got = client.Read(3000);
    EXPECT_EQ(StatusOf(got), c.status) << got;
    if (c.allow != nullptr) {
      EXPECT_NE(got.find(std::string("\r\nAllow: ") + c.allow + "\r\n"),
                std::string::npos)
          << got;
    }
    Message message;
    UniqueFd reply;
    EXPECT_EQ(quarn_ipc::ReceiveCall(queue_worker_.get(), &message, &reply,
                                     Deadline::In(50)),
              quarn_ipc::Status::kTimeout);
  }
}

// The library keeps a request's header and its parsed fields in memory of
// a fixed size per connection: a header up to the bounds fits it (also
// again on a kept-alive connection, and read in pieces), and one over them
// gets the front's own answer before the library runs out of room.
TEST_F(FrontTest, HeadersUpToTheBoundsAreServedAndThoseOverThemRefused) {
  StartFront();
  // Served cases need a worker while the test is busy sending, so one runs beside it. It answers
  // each request with the number of parameters it was handed. Its loop ends when TakeRequest
  // fails, which also happens after five seconds without a request, so the gaps between served
  // cases must stay shorter.
  std::thread worker([this] {
    HandedRequest request;
    UniqueFd reply;
    while (TakeRequest(&request, &reply)) {
      Answer answer;
      answer.body = std::to_string(request.params.size());
      SendAnswer(reply.get(), std::move(answer));
    }
  });
  const std::string target = std::string("/list?token=") + kToken;
  // Lines of `line` bytes (CRLF included) making the request `size` bytes.
  auto padded = [&](size_t size, size_t line) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    // The two bytes held back are the empty line that ends the header. For 32768 bytes with lines
    // of 8192, the first two lines take 47, three full lines bring that to 24623, and a last one
    // of 8143 reaches 32766 before the final CRLF.
    for (int i = 0; request.size() + 2 < size; ++i) {
      const size_t room = size - 2 - request.size();
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      const size_t length = std::min(line, room);
      // The padding is what remains after the name and the CRLF. A line must have room for both,
      // 11 bytes for "X-Pad-0: ", or this unsigned subtraction wraps; sizes passed in must not
      // leave a shorter rest.
      request += name + std::string(length - name.size() - 2, 'p') + "\r\n";
    }
    return request + "\r\n";
  };
  auto repeated = [](const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
  };
  std::string params;
  // Makes "&p0=v" to "&p199=v". The token in the target is not counted with them, as the front
  // removes it.
  for (int i = 0; i < 200; ++i) params += "&p" + std::to_string(i) + "=v";
  struct Case {
    const char* name;
    std::string request;
    size_t piece;       // sent in pieces this large, 0: at once
    int status;         // 200: served, the body the parameters' count
    // Which bound was passed, as the error names it. The cases with many fields, cookies or
    // parameters stay well within 32768 bytes (2500 fields of 6 bytes are 15000, 150 of 200 are
    // 30000, 1500 cookies of 4 are 6000), so it is their number that gets them refused.
    const char* limit;  // of a refusal
  } cases[] = {
      {"the whole bound", padded(32 * 1024, 8 * 1024), 0, 200, nullptr},
      {"the whole bound, in pieces", padded(32 * 1024, 8 * 1024), 1500, 200,
       nullptr},
      {"every parameter allowed", Get(target + params), 0, 200, nullptr},
      {"a byte over the bound, in pieces", padded(32 * 1024 + 1, 8 * 1024),
       1500, 431, "header"},
      {"many small fields, in pieces", Get(target, repeated("X: b\r\n", 2500)),
       1500, 431, "header"},
      {"many fields within the bytes",
       Get(target, repeated("X-Long: " + std::string(190, 'l') + "\r\n", 150)),
       0, 431, "header"},
      {"many cookies",
       Get(target, "Cookie: " + repeated("c=1;", 1500) + "\r\n"), 0, 431,
       "header"},
      {"many query parameters", Get(target + repeated("&a", 3000)), 0, 414,
       "parameters"},
  };
  // The ones served all go over one connection, one after the other.
  Connection kept(port_);
  kept.Send(Get(target));
  EXPECT_EQ(StatusOf(kept.ReadAnswer(5000)), 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection fresh(port_);
    // A refused request has a connection to itself, so whatever the refusal does to it cannot
    // disturb the kept one, which has to last to the end of the test.
    Connection& client = c.status == 200 ? kept : fresh;
    for (size_t at = 0; at < c.request.size();) {
      const size_t n = c.piece != 0 ? c.piece : c.request.size();
      // The front may refuse and close before all pieces are sent. Sending then stops, but the
      // answer is still read and checked below.
      if (client.Send(c.request.substr(at, n)) == 0) break;
      at += n;
      if (c.piece != 0) usleep(10 * 1000);  // read as it comes
    }
    const std::string got = client.ReadAnswer(5000);
    ASSERT_EQ(StatusOf(got), c.status) << got.substr(0, 300);
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    if (c.status == 200) {
      // The worker's count leaves out the token, so the padded requests report 0 and only the one
      // with p0 to p199 reports 200.
      EXPECT_EQ(body,
                c.name == std::string("every parameter allowed") ? "200" : "0");
    } else {
      EXPECT_NE(body.find("\"code\":108"), std::string::npos) << body;
      EXPECT_NE(body.find(std::string("\"limit\":\"") + c.limit + "\""),
                std::string::npos)
          << body;
    }
  }
  kept.Send(Get(target));
  EXPECT_EQ(StatusOf(kept.ReadAnswer(5000)), 200);
  // The front is stopped here and not in TearDown because the worker thread must be joined too.
  // The order matters: the queue's front end may be closed only when the front no longer uses it,
  // and closing it ends the worker's wait at once.
  uint64_t one = 1;
  ASSERT_EQ(write(stop_.get(), &one, sizeof(one)), 8);
  front_.join();
  queue_front_.Reset();  // the worker sees the queue end
  worker.join();
}

TEST_F(FrontTest, AStopWaitsForTheAnswerInProgress) {
  StartFront();
  Connection client(port_);
  client.Send(Get(std::string("/list?token=") + kToken));
  HandedRequest request;
  UniqueFd reply;
  // Taking the request first makes sure that the stop finds an answer outstanding.
  ASSERT_TRUE(TakeRequest(&request, &reply));
  EXPECT_EQ(request.route, HandedRequest::Route::kList);
  uint64_t one = 1;
  ASSERT_EQ(write(stop_.get(), &one, sizeof(one)), 8);
  // Time for the front to notice the stop while it still waits for the worker, yet well within the
  // 500 ms after which it would give up on the answer.
  usleep(100 * 1000);
  Answer answer;
  answer.body = "listed";
  SendAnswer(reply.get(), std::move(answer));
  const std::string got = client.ReadAnswer(3000);
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_NE(got.find("listed"), std::string::npos);
  front_.join();
  // Stopped: no new connection is taken.
  Connection late(port_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// The sign-in form's origin, and a cookie's, against the server's own
// names: its listening address (loopback here), localhost, and
// --server-name; never the request's Host.
TEST_F(FrontTest, OnlyTheServersOwnOriginsCount) {
  UniqueFd login_front, login_process;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&login_front, &login_process));
  // These settings must be in place before StartFront. No worker or login process runs: the test
  // only looks at whether a sign-in arrives at login_process.
  config_.sign_in = true;
  config_.login_fd = login_front.get();
  // The three forms a name can take. A bare name goes with the server's own port, so files.example
  // on port 1 is refused; one with a port counts on that port; one with a scheme counts for that
  // scheme. Case does not matter, as FILES.example shows.
  config_.server_names = {"files.example", "proxy.example:8443",
                          "https://tls.example"};
  StartFront();
  const std::string port = std::to_string(port_);
  const std::string ours = "http://127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::string headers;
    bool accepted;
  } cases[] = {
      {"the page's own form", "Origin: " + ours + "\r\n", true},
      {"marked same-origin too",
       "Sec-Fetch-Site: same-origin\r\nOrigin: " + ours + "\r\n", true},
      {"localhost", "Origin: http://localhost:" + port + "\r\n", true},
      {"a server name", "Origin: http://FILES.example:" + port + "\r\n", true},
      {"a server name with its port", "Origin: http://proxy.example:8443\r\n",
       true},
      {"a server name with its scheme", "Origin: https://tls.example\r\n",
       true},
      {"no origin at all", "", false},
      {"marked same-origin without an origin",
       "Sec-Fetch-Site: same-origin\r\n", false},
      {"another site", "Sec-Fetch-Site: cross-site\r\nOrigin: " + ours + "\r\n",
       false},
      {"rebinding: the Host agrees with the Origin",
       "Host: evil:80\r\nOrigin: http://evil:80\r\n", false},
      {"another port", "Origin: http://127.0.0.1:1\r\n", false},
      {"another scheme", "Origin: https://127.0.0.1:" + port + "\r\n", false},
      {"a server name on another port", "Origin: http://files.example:1\r\n",
       false},
      {"null", "Origin: null\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "user=a&password=b";
    Connection client(port_);
    // A Host line is added only if the case has none of its own, so that the rebinding case sends
    // a single Host, the one that agrees with its Origin.
    client.Send("POST /login HTTP/1.1\r\n" +
                std::string(c.headers.find("Host:") == std::string::npos
                                ? "Host: 127.0.0.1\r\n"
                                : "") +
                c.headers +
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // An accepted sign-in is not read back, as nobody here answers for the login process; its
    // arrival on the queue below is the proof.
    if (!c.accepted) {
      const std::string got = client.ReadAnswer(3000);
      EXPECT_EQ(StatusOf(got), 403) << got;
    }
    // Refused before it went on: nothing waits for the login process.
    Message message;
    UniqueFd reply;
    // A refused case has its 403 by now, so looking at the queue without waiting is enough. An
    // accepted one gets up to five seconds to arrive.
    const quarn_ipc::Status status =
        quarn_ipc::ReceiveCall(login_process.get(), &message, &reply,
                               Deadline::In(c.accepted ? 5000 : 0));
    EXPECT_EQ(status == quarn_ipc::Status::kOk, c.accepted);
  }

  // Without a browser's Sec-Fetch-Site, the token's cookie counts only
  // with no Origin or one of ours.
  struct CookieCase {
    const char* name;
    std::string origin;
    // Here 503 means the cookie was accepted: the request went to the queue and ran into the 500
    // ms worker timeout. A 401 means it was turned down before that.
    int status;
  } cookies[] = {
      {"no origin", "", 503},
      {"ours", "Origin: " + ours + "\r\n", 503},
      {"another site", "Origin: http://evil.example\r\n", 401},
  };
  for (const CookieCase& c : cookies) {
    SCOPED_TRACE(c.name);
    Connection client(port_);
    // The token goes in the cookie and not in the URL, because the Origin decides whether the
    // cookie counts.
    client.Send(Get("/list?path=/", std::string("Cookie: token=") + kToken +
                                        "\r\n" + c.origin));
    // Let through, it waits for a worker nobody plays here.
    EXPECT_EQ(StatusOf(client.ReadAnswer(3000)), c.status);
  }
}

}  // namespace
}  // namespace quarn_test
