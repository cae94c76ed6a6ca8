/*
 * Describes the decoder options as table rows that write the budgets into the given ClientOptions
 * and the account and address-space limit into its nested `on_demand` settings.
 */
#include "host/decoder/options.h"

namespace quarn_decoder {

std::vector<quarn::OptionRow> DecoderOptionRows(ClientOptions* options) {
  PoolOptions* pool = &options->on_demand;
  std::vector<quarn::OptionRow> rows;
  rows.push_back(
      quarn::Text("decoder-user", &pool->user, "NAME", "an account name",
                  "the account the decoders run as when started by root")
          .Default(std::string(kDefaultDecoderUser) +
                   " (webapi-host accounts makes it)")
          .Take([pool](const std::string& value, std::string* error) {
            // An empty name is refused because LookUpDecoderAccount takes one to mean the default
            // account, which would hide the mistake.
            if (value.empty()) {
              *error = "--decoder-user needs an account name";
              return false;
            }
            pool->user = value;
            return true;
          }));
  rows.push_back(quarn::Bytes("decode-memory", &options->max_bytes, 1,
                              INT64_MAX,
                              "the memory one decode may need; more is 1012"));
  rows.push_back(quarn::Seconds(
      "decode-time", &options->max_ms,
      "the time one picture may take to decode; longer is 1013"));
  // The least accepted is 64 MiB (64 << 20 = 67108864 bytes), so 0, PoolOptions' mark for a
  // derived limit, cannot be typed.
  rows.push_back(
      quarn::Bytes("decoder-address-space", &pool->address_space, 64LL << 20,
                   INT64_MAX, "the address space of a decoder")
          .Default("what it maps once started + --decode-memory + 128M"));
  return rows;
}

}  // namespace quarn_decoder
