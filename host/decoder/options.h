// The decoders' command-line options, shared by `serve` and `call`: their
// names, their values' forms and the help text.
#ifndef QUARN_HOST_DECODER_OPTIONS_H_
#define QUARN_HOST_DECODER_OPTIONS_H_

#include <stdint.h>

#include <string>

#include "host/decoder/client.h"

namespace quarn_decoder {

// getopt_long values of the options, above any character: a command lists
// {"decoder-user", required_argument, nullptr, kOptionDecoderUser} and the
// others in its table and hands what it gets to TakeDecoderOption.
enum OptionId {
  kOptionDecoders = 0x400,  // serve only
  kOptionDecoderUser,
  kOptionDecodeMemory,
  kOptionDecoderAddressSpace,
  kOptionDecodeTime,
};

// The usage lines of the options (--decoders apart).
extern const char kDecoderUsage[];

// The most decoders --decoders takes.
constexpr int kMaxDecoders = 256;

// Takes the option `id` with its argument into `options` (the budgets and
// the on-demand pool's settings; --decoders sets on_demand.decoders). False,
// with `*error` set, for a value it cannot take; also false, with `*error`
// empty, when `id` is not one of these options.
bool TakeDecoderOption(int id, const char* value, ClientOptions* options,
                       std::string* error);

}  // namespace quarn_decoder

#endif  // QUARN_HOST_DECODER_OPTIONS_H_
