// Where a request's body ends must be read the same way by every hop (a
// proxy in front, the HTTP library here): a header that leaves room for
// two readings is refused before the library reads it. FramingWatch
// follows the header's raw bytes as they arrive (no I/O, a few bytes of
// state, so the front keeps one per connection) and tells the first
// thing that makes the framing ambiguous:
//   - "Content-Length" or "Transfer-Encoding" given twice, or both given;
//   - a line folded onto the one before (starting with a space or a tab),
//     which some readers join and others take as a field of its own;
//   - a space or tab between a field's name and its colon, which some
//     readers strip ("Transfer-Encoding :" is then the framing) and
//     others keep (a field of another name).
#ifndef QUARN_HOST_HTTP_FRAMING_H_
#define QUARN_HOST_HTTP_FRAMING_H_

#include <stddef.h>
#include <stdint.h>

namespace quarn_http {

class FramingWatch {
 public:
  // Takes the next byte of the header, from the request line on. Returns
  // false once the header is refused (then refused() says why, and more
  // bytes change nothing); true while it may still be read one way.
  bool Feed(char c);
  // "duplicate", "folded", "space before colon", "both"; null while none.
  const char* refused() const;

 private:
  enum State : uint8_t { kRequestLine, kLineStart, kName, kValue, kDone };
  State state_ = kRequestLine;
  uint8_t refused_ = 0;
  bool space_in_name_ = false;
  // How much of "content-length" and "transfer-encoding" the name being
  // read has matched; -1: another name.
  int8_t length_at_ = 0;
  int8_t encoding_at_ = 0;
  uint8_t lengths_ = 0;
  uint8_t encodings_ = 0;
};

}  // namespace quarn_http

#endif  // QUARN_HOST_HTTP_FRAMING_H_
