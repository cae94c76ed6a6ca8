#include "host/decoder/options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

namespace quarn_decoder {

const char kDecoderUsage[] =
    "  [--decoder-user NAME] [--decode-memory BYTES] [--decode-time SECONDS]\n"
    "  [--decoder-address-space BYTES]\n";

bool ParseBytes(const char* text, int64_t* bytes) {
  errno = 0;
  char* end = nullptr;
  long long number = strtoll(text, &end, 10);
  if (errno != 0 || end == text || number <= 0) return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  if (*end != '\0' || number > (INT64_MAX >> shift)) return false;
  *bytes = static_cast<int64_t>(number) << shift;
  return true;
}

bool ParseSeconds(const char* text, int64_t* milliseconds) {
  errno = 0;
  char* end = nullptr;
  double seconds = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(seconds > 0) ||
      seconds > 24 * 3600) {
    return false;
  }
  *milliseconds = static_cast<int64_t>(ceil(seconds * 1000));
  return true;
}

bool TakeDecoderOption(int id, const char* value, ClientOptions* options,
                       std::string* error) {
  error->clear();
  switch (id) {
    case kOptionDecoders: {
      char* end = nullptr;
      errno = 0;
      long count = strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || count < 1 ||
          count > kMaxDecoders) {
        *error = "--decoders is not a number from 1 to " +
                 std::to_string(kMaxDecoders) + ": " + value;
        return false;
      }
      options->on_demand.decoders = static_cast<int>(count);
      return true;
    }
    case kOptionDecoderUser:
      if (*value == '\0') {
        *error = "--decoder-user needs an account name";
        return false;
      }
      options->on_demand.user = value;
      return true;
    case kOptionDecodeMemory:
      if (!ParseBytes(value, &options->max_bytes)) {
        *error = std::string("--decode-memory is not a size: ") + value;
        return false;
      }
      return true;
    case kOptionDecoderAddressSpace:
      if (!ParseBytes(value, &options->on_demand.address_space) ||
          options->on_demand.address_space < (64LL << 20)) {
        *error = std::string(
                     "--decoder-address-space is not a size of at "
                     "least 64M: ") +
                 value;
        return false;
      }
      return true;
    case kOptionDecodeTime:
      if (!ParseSeconds(value, &options->max_ms)) {
        *error =
            std::string("--decode-time is not a number of seconds: ") + value;
        return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace quarn_decoder
