#include "host/decoder/options.h"

#include "host/base/parse.h"

namespace quarn_decoder {

const char kDecoderUsage[] =
    "  [--decoder-user NAME] [--decode-memory BYTES] [--decode-time SECONDS]\n"
    "  [--decoder-address-space BYTES]\n";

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
      if (!quarn::ParseBytes(value, &options->max_bytes)) {
        *error = std::string("--decode-memory is not a size: ") + value;
        return false;
      }
      return true;
    case kOptionDecoderAddressSpace:
      if (!quarn::ParseBytes(value, &options->on_demand.address_space) ||
          options->on_demand.address_space < (64LL << 20)) {
        *error = std::string(
                     "--decoder-address-space is not a size of at "
                     "least 64M: ") +
                 value;
        return false;
      }
      return true;
    case kOptionDecodeTime:
      if (!quarn::ParseSeconds(value, &options->max_ms)) {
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
