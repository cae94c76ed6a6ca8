// What a decoder reads from a worker, and a worker from a decoder: any
// record, with descriptors of any kind beside it, is refused or read into
// values within their bounds. The header estimate never overflows.
//
// Input: one byte choosing the descriptors that come with the record (two
// bits each: none, a regular file, a pipe, a socket), then the record.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/base/utf8.h"
#include "host/ipc/decode.h"
#include "host/ipc/message.h"
#include "host/thumbnailer/estimate.h"

namespace {

quarn::UniqueFd MakeDescriptor(int kind, const std::string& bytes) {
  switch (kind) {
    case 1: {
      quarn::UniqueFd fd(memfd_create("fuzz", MFD_CLOEXEC));
      if (fd.valid() && !bytes.empty()) {
        ssize_t ignored = write(fd.get(), bytes.data(), bytes.size());
        (void)ignored;
      }
      return fd;
    }
    case 2: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return quarn::UniqueFd();
      close(fds[1]);
      return quarn::UniqueFd(fds[0]);
    }
    case 3: {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return quarn::UniqueFd();
      }
      close(fds[1]);
      return quarn::UniqueFd(fds[0]);
    }
    default:
      return quarn::UniqueFd();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kinds = data[0];
  const char* record = reinterpret_cast<const char*>(data + 1);
  const size_t record_size = size - 1;

  quarn_ipc::Message message;
  if (quarn_ipc::Decode(record, record_size, &message)) {
    // The record's own bytes stand in for a body descriptor's contents.
    std::string contents(record, record_size > 4096 ? 4096 : record_size);
    for (int i = 0; i < 3; ++i) {
      quarn::UniqueFd fd = MakeDescriptor((kinds >> (2 * i)) & 3, contents);
      if (fd.valid()) message.fds.push_back(std::move(fd));
    }
    quarn_ipc::DecodeRequest request;
    if (quarn_ipc::Decode(message, &request)) {
      FUZZ_CHECK(request.edge >= 1 && request.edge <= quarn_ipc::kMaxEdge);
      FUZZ_CHECK(request.max_bytes > 0 && request.max_ms > 0);
      FUZZ_CHECK(message.fds.size() == 1);
    }
    quarn_ipc::DecodeReply reply;
    if (quarn_ipc::Decode(message, &reply)) {
      FUZZ_CHECK(reply.code != 0 || !reply.data.empty());
      FUZZ_CHECK(reply.code == 0 ||
                 (reply.data.empty() && reply.content_type.empty()));
      FUZZ_CHECK(reply.data.size() <= quarn_ipc::kMaxReplyBody);
    }
    // A text decoder's answer: its claims within their bounds, and the
    // same once sent again.
    quarn_ipc::ExtractReply extract;
    if (quarn_ipc::Decode(message, 1 << 20, &extract) &&
        extract.has_properties) {
      const quarn_ipc::FileProperties& p = extract.properties;
      for (const std::string* text :
           {&p.title, &p.artist, &p.album, &p.genre, &p.codec, &p.camera,
            &p.lens, &p.author, &p.taken}) {
        FUZZ_CHECK(text->size() <= quarn_ipc::kMaxPropertyBytes &&
                   quarn::IsValidUtf8(*text));
      }
      FUZZ_CHECK(p.year == -1 || (p.year >= 1 && p.year <= 9999));
      FUZZ_CHECK(!p.taken.empty() || p.taken_seconds == -1);
      FUZZ_CHECK(p.pages == -1 ||
                 (p.pages >= 1 && p.pages <= quarn_ipc::kMaxPropertyPages));
      FUZZ_CHECK((p.width == -1) == (p.height == -1));
      quarn_ipc::Message again;
      FUZZ_CHECK(quarn_ipc::Encode(extract, &again));
      quarn_ipc::ExtractReply back;
      FUZZ_CHECK(quarn_ipc::Decode(again, 1 << 20, &back));
      FUZZ_CHECK(back.properties.title == p.title &&
                 back.properties.duration_seconds == p.duration_seconds &&
                 back.properties.taken_seconds == p.taken_seconds &&
                 back.properties.pages == p.pages);
    }
  }

  // The same bytes as a header's claims.
  if (record_size >= 32) {
    int64_t numbers[4];
    memcpy(numbers, record, sizeof(numbers));
    quarn_thumbnailer::HeaderFacts facts;
    facts.loader = kinds & 1 ? "jpegload" : kinds & 2 ? "pdfload" : "pngload";
    facts.width = numbers[0] & 0xffffff;
    facts.height = numbers[1] & 0xffffff;
    facts.bands = static_cast<int>(numbers[2] & 0xff);
    facts.sample_bytes = static_cast<int>((numbers[2] >> 8) & 0xf);
    facts.frames = static_cast<int>((numbers[2] >> 16) & 0xffff);
    facts.interlaced = (kinds & 4) != 0;
    int edge = static_cast<int>(numbers[3] & 0x1fff);
    FUZZ_CHECK(quarn_thumbnailer::EstimateDecodeBytes(facts, edge) >= 0);
  }
  return 0;
}
