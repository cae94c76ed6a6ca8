// The decoders' command-line options, shared by call, serve and
// thumbnails: rows of the host's option table (host/base/options.h).
#ifndef QUARN_HOST_DECODER_OPTIONS_H_
#define QUARN_HOST_DECODER_OPTIONS_H_

#include <vector>

#include "host/base/options.h"
#include "host/decoder/client.h"

namespace quarn_decoder {

// The most decoders a command starts (serve's --decoders, thumbnails'
// --jobs).
constexpr int kMaxDecoders = 256;

// --decoder-user, --decode-memory, --decode-time and
// --decoder-address-space, taken into `options` (the budgets and the
// on-demand pool's settings).
std::vector<quarn::OptionRow> DecoderOptionRows(ClientOptions* options);

}  // namespace quarn_decoder

#endif  // QUARN_HOST_DECODER_OPTIONS_H_
