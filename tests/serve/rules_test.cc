// The front's HTTP rules on plain strings, and the hand-off readers'
// refusals of records no well-behaved peer sends.
#include "host/http/rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <sstream>
#include <string>

#include "host/http/access_log.h"
#include "host/http/compress.h"
#include "host/http/status.h"
#include "host/ipc/control.h"
#include "host/ipc/handoff.h"

namespace quarn_http {
namespace {

using quarn_ipc::Answer;
using quarn_ipc::DecodeAnswer;
using quarn_ipc::DecodeReload;
using quarn_ipc::DecodeStreamEnd;
using quarn_ipc::EncodeAnswer;
using quarn_ipc::EncodeReload;
using quarn_ipc::EncodeStreamEnd;
using quarn_ipc::HandedRequest;
using quarn_ipc::Reload;

// Checks the HTTP rules and the hand-off records in memory, without a server. The RulesTest cases
// call the header, status, compression and log helpers directly, and where a rule has many inputs
// they come from a local table whose rows SCOPED_TRACE names in a failure. The HandoffTest cases
// encode a value into a quarn_ipc::Message and decode it again, or spoil a valid message first and
// expect a refusal. No state passes from one test to another, so each can run alone or in any
// order.
TEST(RulesTest, EveryCodeHasOneFailingStatus) {
  std::set<int> codes;
  for (size_t i = 0; i < kCodeStatusCount; ++i) {
    SCOPED_TRACE(kCodeStatuses[i].code);
    // insert() reports false for a code already seen, so a second row for the same code fails even
    // when both rows give the same status.
    EXPECT_TRUE(codes.insert(kCodeStatuses[i].code).second) << "twice";
    EXPECT_GE(kCodeStatuses[i].status, 400);
    EXPECT_LE(kCodeStatuses[i].status, 599);
    EXPECT_EQ(StatusOfCode(kCodeStatuses[i].code), kCodeStatuses[i].status);
  }
  // This holds only while 4242 has no row of its own with another status; a code added to the
  // table must not take that number.
  EXPECT_EQ(StatusOfCode(4242), 500);  // unclassified: the server's fault
}

TEST(RulesTest, AcceptEncoding) {
  struct Case {
    // Null is a request without the header, the empty string a header without a value; neither may
    // be answered with gzip.
    const char* header;
    bool gzip;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"gzip", true},
      {"deflate, gzip;q=0.5, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named beats the star
      {"identity", false},
      {"gzipped", false},
      {"br, deflate", false},
  };
  // A weight counts by its value and not by its spelling: "q=0" and "q=0.0" both refuse, while
  // "q=0.5" accepts although deflate stands before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header == nullptr ? "(absent)" : c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip);
  }
  EXPECT_TRUE(CompressibleType("application/json; charset=utf-8"));
  EXPECT_TRUE(CompressibleType("text/javascript"));
  // The type has to match as a whole: "application/jsonx" begins with a compressible type and is
  // still refused, while the charset parameter above does no harm.
  EXPECT_FALSE(CompressibleType("application/jsonx"));
  EXPECT_FALSE(CompressibleType("image/jpeg"));
  EXPECT_FALSE(CompressibleType("application/zip"));
}

// Packs a text with Gzip and unpacks it with zlib itself, so that a mistake made alike in packing
// and unpacking code of our own could not hide.
TEST(RulesTest, GzipComesBackWhole) {
  std::string text;
  // Thousands of nearly equal entries make the text repetitive enough for even level 1 to get
  // below the quarter of its size asked for further down.
  for (int i = 0; i < 5000; ++i)
    text += "{\"name\":\"" + std::to_string(i) + "\"},";
  // The length is given because the tail starts with a zero byte, at which a plain C string would
  // end: 2 odd bytes and 12 of text make 14.
  text += std::string("\0\xff binary tail", 14);
  for (int level : {1, 9}) {
    SCOPED_TRACE(level);
    std::string packed;
    ASSERT_TRUE(Gzip(text, level, &packed));
    EXPECT_LT(packed.size(), text.size() / 4);
    z_stream stream = {};
    // Adding 16 to the window bits makes zlib accept the gzip format alone, so a bare zlib or
    // deflate stream would fail here.
    ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    // The spare byte leaves room to notice an output that is one byte too long instead of cutting
    // it to the expected size.
    std::string back(text.size() + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(&packed[0]);
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(&back[0]);
    stream.avail_out = static_cast<uInt>(back.size());
    // Z_FINISH in a single call gives Z_STREAM_END only if the whole input is there, its trailer
    // checks out and the output fits the buffer.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // total_out is what was really written; without this cut the spare byte would make the
    // comparison fail.
    back.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(back, text);
  }
}

TEST(RulesTest, AccessLinesNeverHoldASecret) {
  // Names are compared decoded and without regard to case, yet written back as they came:
  // "tok%65n=abc" is recognised as token and becomes "tok%65n=-". A name without a value gains
  // "=-", and a stray "%" does not keep the parameters after it from being redacted.
  struct Case {
    const char* target;
    const char* redacted;
  } cases[] = {
      {"/list?path=/", "/list?path=/"},
      {"/list?token=abc", "/list?token=-"},
      {"/x?a=1&token=abc&b=2", "/x?a=1&token=-&b=2"},
      {"/x?tok%65n=abc&TOKEN=x", "/x?tok%65n=-&TOKEN=-"},
      {"/x?token", "/x?token=-"},
      {"/x?a=%&token=abc", "/x?a=%&token=-"},
      {"/token=abc", "/token=abc"},  // not in a query
      // Named like a secret, on any route.
      {"/webapi?api=A&password=p&api_key=k&X-Auth=a",
       "/webapi?api=A&password=-&api_key=-&X-Auth=-"},
      // Every value of the sign-in routes, whatever its name; a whole
      // URL (a Referer) too.
      {"/login?user=alice&pw=hunter2", "/login?user=-&pw=-"},
      {"/log%69n?u=alice", "/log%69n?u=-"},
      {"/logout?x=1", "/logout?x=-"},
      {"https://h:5080/login?user=a&p=b", "https://h:5080/login?user=-&p=-"},
      {"/loginx?user=a", "/loginx?user=a"},
      {"http://login/?user=a", "http://login/?user=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RedactSecrets(c.target), c.redacted);
  }
  AccessEntry entry;
  entry.client = "::1";
  // Second 0 gives a fixed date in UTC, so the expected line does not depend on the clock or the
  // time zone of the machine.
  entry.when = 0;
  entry.method = "GET";
  entry.target = "/webapi?api=A&token=secret";
  entry.version = "HTTP/1.1";
  entry.status = 404;
  entry.bytes = 63;
  entry.referer = "http://h/?token=secret";
  // A quote or line break from the client must come out escaped, or it could end the quoted field
  // or start a forged line in the log.
  entry.user_agent = "a \"b\"\n";
  // The api field stands unquoted between spaces, so its own space has to be escaped as \x20 to
  // keep the fields apart.
  entry.api = "A B";
  entry.code = 1002;
  entry.microseconds = 42;
  EXPECT_EQ(FormatAccessLine(entry),
            "::1 - - [01/Jan/1970:00:00:00 +0000] \"GET /webapi?api=A&token=- "
            "HTTP/1.1\" 404 63 \"http://h/?token=-\" \"a \\x22b\\x22\\x0a\" "
            "api=A\\x20B code=1002 us=42\n");
  // Two fields of 10000 bytes each push the line to its bound; whatever is cut, the closing
  // newline must stay, or the next entry would run on in the same line.
  entry.target = "/" + std::string(10000, 'x');
  entry.user_agent = std::string(10000, 'y');
  const std::string long_line = FormatAccessLine(entry);
  EXPECT_LE(long_line.size(), kMaxAccessLine);
  EXPECT_EQ(long_line.back(), '\n');
}

TEST(RulesTest, Ranges) {
  struct Case {
    const char* header;
    long long size;
    RangeResult result;
    // Both offsets are inclusive. Of 100 bytes, "bytes=-10" starts at 100 - 10 = 90 and ends at
    // 99, and "bytes=90-200" has its end pulled back to 99. "bytes=100-" starts just past the last
    // byte and cannot be satisfied, whereas a malformed range, several ranges or a number too
    // large for long long is ignored and the whole is sent.
    long long first, last;
  } cases[] = {
      {"bytes=0-9", 100, RangeResult::kPart, 0, 9},
      {"bytes=90-200", 100, RangeResult::kPart, 90, 99},
      {"bytes=-10", 100, RangeResult::kPart, 90, 99},
      {"bytes=-500", 100, RangeResult::kPart, 0, 99},
      {"bytes=50-", 100, RangeResult::kPart, 50, 99},
      {"bytes=100-", 100, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeResult::kWhole, 0, 0},  // not a valid range
      {"bytes=0-1,5-6", 100, RangeResult::kWhole, 0, 0},
      {"bytes=x-1", 100, RangeResult::kWhole, 0, 0},
      {"bytes=0-99999999999999999999", 100, RangeResult::kWhole, 0, 0},
      {"items=0-1", 100, RangeResult::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    long long first = 0, last = 0;
    EXPECT_EQ(ParseRange(c.header, c.size, &first, &last), c.result);
    // The offsets mean something only for a part; the zeros in the other rows are fillers and are
    // not compared.
    if (c.result == RangeResult::kPart) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
}

TEST(RulesTest, ValidatorsAndIfRange) {
  const std::string etag = "\"abc\"";
  // The three dates lie 100 seconds apart, well above the one-second resolution of an HTTP date,
  // so they stay distinct as text.
  const std::string modified = HttpDate(1700000000);
  const std::string later = HttpDate(1700000100);
  const std::string earlier = HttpDate(1699999900);
  // The rows borrow pointers from the date strings above, which therefore must not change or go
  // away before the loop is done.
  struct Case {
    const char* if_none_match;
    const char* if_modified_since;
    bool not_modified;
  } cases[] = {
      {"\"abc\"", nullptr, true},        {"W/\"abc\"", nullptr, true},
      {"\"x\", \"abc\"", nullptr, true}, {"*", nullptr, true},
      {"\"x\"", later.c_str(), false},  // If-None-Match decides alone
      {nullptr, later.c_str(), true},    {nullptr, modified.c_str(), true},
      {nullptr, earlier.c_str(), false}, {nullptr, "yesterday", false},
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.if_none_match ? c.if_none_match : "-") + " " +
                 (c.if_modified_since ? c.if_modified_since : "-"));
    // Entity tags are compared weakly, so W/"abc" matches "abc". A date matches when it is the
    // file's own or later, and one that cannot be parsed counts as no match.
    EXPECT_EQ(NotModified(c.if_none_match, c.if_modified_since, etag, modified),
              c.not_modified);
  }
  EXPECT_FALSE(NotModified("*", nullptr, "", ""));  // nothing to match
  EXPECT_TRUE(IfRangeHolds(nullptr, etag, modified));
  EXPECT_TRUE(IfRangeHolds(etag.c_str(), etag, modified));
  EXPECT_TRUE(IfRangeHolds(modified.c_str(), etag, modified));
  EXPECT_FALSE(IfRangeHolds("\"old\"", etag, modified));
  // If-Range wants the very same date. A later one, which would do for If-Modified-Since, does not
  // hold here, and the empty tag leaves the date alone to decide.
  EXPECT_FALSE(IfRangeHolds(later.c_str(), "", modified));
}

TEST(RulesTest, WhoCarriesTheToken) {
  struct Case {
    const char* name;
    // In order: the token from the query, the Authorization header, the Cookie header and the
    // value of Sec-Fetch-Site; null means the request had none.
    Credentials offered;
    bool carries;
  } cases[] = {
      {"query", {"tok", nullptr, nullptr, nullptr}, true},
      {"query, wrong", {"tok2", nullptr, nullptr, nullptr}, false},
      {"bearer", {nullptr, "Bearer  tok ", nullptr, nullptr}, true},
      {"basic", {nullptr, "Basic tok", nullptr, nullptr}, false},
      {"cookie", {nullptr, nullptr, "a=1; token=tok", nullptr}, true},
      {"cookie, prefix only", {nullptr, nullptr, "token=to", nullptr}, false},
      {"cookie, same origin",
       {nullptr, nullptr, "token=tok", "same-origin"},
       true},
      {"cookie, typed in", {nullptr, nullptr, "token=tok", "none"}, true},
      {"cookie, another port",
       {nullptr, nullptr, "token=tok", "same-site"},
       false},
      {"cookie, another site",
       {nullptr, nullptr, "token=tok", "cross-site"},
       false},
      {"another site, with the query",
       {"tok", nullptr, nullptr, "cross-site"},
       true},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A browser attaches cookies by itself, even to requests another site caused, so the cookie
    // counts only when the fetch site is absent, "same-origin" or "none". A token in the query has
    // to be put there on purpose and counts even from "cross-site".
    EXPECT_EQ(CarriesToken(c.offered, "tok"), c.carries);
  }
}

TEST(HandoffTest, RequestsGoThroughWhole) {
  HandedRequest request;
  request.route = HandedRequest::Route::kList;
  // The parameters are a list and not a map: the repeated "path" must keep both values and their
  // order, and "bin" shows that zero, non-ASCII and newline bytes pass unchanged.
  request.params = {
      {"path", "/a"}, {"path", "/b"}, {"bin", std::string("\0\xff\n", 3)}};
  request.if_modified_since = "Sat, 01 Jan 2000 00:00:00 GMT";
  quarn_ipc::Message message;
  ASSERT_TRUE(quarn_ipc::EncodeHttpRequest(request, 9, &message));
  HandedRequest read;
  ASSERT_TRUE(quarn_ipc::DecodeHttpRequest(message, &read));
  EXPECT_EQ(read.route, request.route);
  EXPECT_EQ(read.params, request.params);
  EXPECT_EQ(read.if_modified_since, request.if_modified_since);
  // A validator the request never set has to come back empty rather than as some default.
  EXPECT_TRUE(read.if_none_match.empty());
  // Cut anywhere inside a parameter, the body is refused.
  message.body.pop_back();
  EXPECT_FALSE(quarn_ipc::DecodeHttpRequest(message, &read));
}

// Each route goes through the record under its own name, and its row is
// found by its path.
TEST(HandoffTest, EveryRouteGoesThroughAndIsFoundByItsPath) {
  // The rows are taken by reference because the lookups below are compared by address: they must
  // return the table's own row, not an equal copy.
  for (const quarn_ipc::RouteRow& row : quarn_ipc::HandedRoutes()) {
    SCOPED_TRACE(row.path);
    HandedRequest request;
    request.route = row.route;
    quarn_ipc::Message message;
    ASSERT_TRUE(quarn_ipc::EncodeHttpRequest(request, 1, &message));
    // The record carries the route's name, so renaming a row changes what both ends of the
    // hand-off have to agree on.
    EXPECT_EQ(message.meta["route"].asString(), row.name);
    HandedRequest read;
    ASSERT_TRUE(quarn_ipc::DecodeHttpRequest(message, &read));
    EXPECT_EQ(read.route, row.route);
    EXPECT_EQ(quarn_ipc::RouteOfPath(row.path), &row);
    EXPECT_EQ(quarn_ipc::RowOfRoute(row.route), &row);
    EXPECT_EQ(quarn_ipc::RouteTakes(row, "HEAD"),
              quarn_ipc::RouteTakes(row, "GET"));
    // A row has a handler exactly when a worker answers it; a new route that sets one without the
    // other fails here.
    EXPECT_EQ(row.handler != nullptr,
              row.answerer == quarn_ipc::Answerer::kWorker);
  }
  // Paths match exactly, so a trailing slash finds no row.
  EXPECT_EQ(quarn_ipc::RouteOfPath("/webapi/"), nullptr);
  quarn_ipc::Message unknown;
  HandedRequest request;
  ASSERT_TRUE(quarn_ipc::EncodeHttpRequest(request, 1, &unknown));
  // Only the route is changed in an otherwise valid record, so the refusal can come from nothing
  // but the unknown name.
  unknown.meta["route"] = "page";
  EXPECT_FALSE(quarn_ipc::DecodeHttpRequest(unknown, &request));
}

TEST(HandoffTest, ValidatorsNoneOfOursCouldMatchCountAsAbsent) {
  // A control byte, or a byte that is not ASCII, in a client's validator:
  // the request still reaches the worker, without it.
  for (const std::string& odd :
       {std::string("W/\"a\",\x15 *"), std::string("\"\xff\"")}) {
    HandedRequest request;
    request.params = {{"api", "x"}};
    request.if_none_match = odd;
    request.if_modified_since = odd;
    quarn_ipc::Message message;
    ASSERT_TRUE(quarn_ipc::EncodeHttpRequest(request, 1, &message));
    // Unlike the tests above, this one also passes the message through its byte form, where an odd
    // byte left in the record could make the whole message unreadable.
    std::string record;
    ASSERT_TRUE(quarn_ipc::Encode(message, &record));
    quarn_ipc::Message received;
    ASSERT_TRUE(quarn_ipc::Decode(record.data(), record.size(), &received));
    HandedRequest read;
    ASSERT_TRUE(quarn_ipc::DecodeHttpRequest(received, &read));
    EXPECT_TRUE(read.if_none_match.empty());
    EXPECT_TRUE(read.if_modified_since.empty());
    // Dropping the validators must leave the rest of the request as it was.
    EXPECT_EQ(read.params, request.params);
  }
}

TEST(HandoffTest, AnswersNoWorkerShouldSendAreRefused) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  quarn::UniqueFd read_end(fds[0]), write_end(fds[1]);
  struct Case {
    const char* name;
    // In these raw strings "\r\n" is still a JSON escape; the parser below turns it into the real
    // line break that is to be refused.
    const char* meta;
    bool with_pipe;
  } cases[] = {
      {"status out of range",
       R"({"status": 99, "kind": "bytes", "headers": []})", false},
      {"a header it may not set",
       R"({"status": 200, "kind": "bytes", "headers": [["Location", "x"]]})",
       false},
      {"a header with a line break",
       R"({"status": 200, "kind": "bytes",
           "headers": [["Content-Type", "a\r\nSet-Cookie: x"]]})",
       false},
      {"a file that is a pipe",
       R"({"status": 200, "kind": "file", "headers": [], "size": 1})", true},
      {"a stream without its pipe",
       R"({"status": 200, "kind": "stream", "headers": []})", false},
      {"bytes with a stray descriptor",
       R"({"status": 200, "kind": "bytes", "headers": []})", true},
      {"an unknown kind", R"({"status": 200, "kind": "x", "headers": []})",
       false},
      {"an unknown member",
       R"({"status": 200, "kind": "bytes", "headers": [], "extra": 1})", false},
      {"a size for bytes",
       R"({"status": 200, "kind": "bytes", "headers": [], "size": 1})", false},
      {"a stream with two descriptors",
       R"({"status": 200, "kind": "stream", "headers": [], "two": true})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_ipc::Message message;
    // The type is the right one, so that a refusal rests on the row's own fault.
    message.type = quarn_ipc::Type::kHttpReply;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream text(c.meta);
    ASSERT_TRUE(Json::parseFromStream(builder, text, &message.meta, &errors));
    // A duplicate is handed over, which leaves read_end open for the rows that follow.
    if (c.with_pipe) message.fds.emplace_back(dup(read_end.get()));
    // "two" is a mark of this table and not part of a record. It is removed before decoding, as
    // otherwise the message would be refused for an unknown member and not for its second
    // descriptor.
    if (message.meta.isMember("two")) {
      message.meta.removeMember("two");
      message.fds.emplace_back(dup(read_end.get()));
    }
    Answer answer;
    EXPECT_FALSE(DecodeAnswer(&message, &answer));
  }
  // The stream's end says one thing.
  quarn_ipc::Message end;
  ASSERT_TRUE(EncodeStreamEnd(true, 1, &end));
  bool complete = false;
  ASSERT_TRUE(DecodeStreamEnd(end, &complete));
  EXPECT_TRUE(complete);
  end.meta["extra"] = 1;
  EXPECT_FALSE(DecodeStreamEnd(end, &complete));
  // The first fault is taken back before the next is added, so each refusal has one cause.
  end.meta.removeMember("extra");
  end.fds.emplace_back(dup(read_end.get()));
  EXPECT_FALSE(DecodeStreamEnd(end, &complete));
  // A header with a line break is not even sent.
  Answer bad;
  bad.headers = {{"Content-Type", "a\nb"}};
  quarn_ipc::Message message;
  EXPECT_FALSE(EncodeAnswer(std::move(bad), 1, &message));
}

}  // namespace
}  // namespace quarn_http

namespace quarn_http {
namespace {

TEST(HandoffTest, ReloadsGoThroughWholeAndBadOnesAreRefused) {
  Reload reload{"new-token", "-----CERT-----\n", "-----KEY-----\n"};
  quarn_ipc::Message message;
  ASSERT_TRUE(EncodeReload(reload, &message));
  Reload back;
  ASSERT_TRUE(DecodeReload(message, &back));
  EXPECT_EQ(back.token, reload.token);
  EXPECT_EQ(back.cert_pem, reload.cert_pem);
  EXPECT_EQ(back.key_pem, reload.key_pem);
  // Sign-in without tokens: the front is handed none, and keeps serving
  // from the session table.
  ASSERT_TRUE(EncodeReload(Reload{"", "", ""}, &message));
  EXPECT_TRUE(DecodeReload(message, &back));

  struct Case {
    const char* what;
    // Each function changes one thing in a valid record; a lambda without captures converts to
    // this plain pointer.
    void (*spoil)(quarn_ipc::Message*);
  } cases[] = {
      {"a split beyond the body",
       [](quarn_ipc::Message* m) { m->meta["cert_size"] = 1000; }},
      {"a token that is not text",
       [](quarn_ipc::Message* m) { m->meta["token"] = 5; }},
      {"another type",
       [](quarn_ipc::Message* m) { m->type = quarn_ipc::Type::kHttpReply; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quarn_ipc::Message bad;
    // Every row starts from a freshly encoded record, so faults do not add up. The certificate and
    // key texts are 15 and 14 bytes, 29 together, which puts a cert_size of 1000 well past their
    // end.
    ASSERT_TRUE(EncodeReload(reload, &bad));
    c.spoil(&bad);
    EXPECT_FALSE(DecodeReload(bad, &back));
  }
}

}  // namespace
}  // namespace quarn_http
