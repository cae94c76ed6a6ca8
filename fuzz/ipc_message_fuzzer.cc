// Any bytes as one record from another process: Decode either refuses them
// or gives a message that, encoded again, decodes to the same message; the
// message table's shape check then takes or refuses it without harm.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn_ipc::Message message;
  if (!quarn_ipc::Decode(reinterpret_cast<const char*>(data), size, &message)) {
    return 0;
  }
  FUZZ_CHECK(message.meta.isObject());
  std::string why;
  FUZZ_CHECK(quarn_ipc::CheckShape(message, &why) || !why.empty());
  std::string record;
  // Written again the meta text may be longer (escapes) and over its limit.
  if (!quarn_ipc::Encode(message, &record)) return 0;
  quarn_ipc::Message again;
  FUZZ_CHECK(quarn_ipc::Decode(record.data(), record.size(), &again));
  FUZZ_CHECK(again.type == message.type && again.id == message.id &&
             again.meta == message.meta && again.body == message.body);
  return 0;
}
