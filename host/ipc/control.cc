/*
 * Builds the supervisor's reload and log file messages, both with id 0, and reads the reload back,
 * cutting one joined body into certificate and key at the length kept in the meta.
 */
#include "host/ipc/control.h"

#include <unistd.h>

#include "host/ipc/table.h"

namespace quarn_ipc {

bool EncodeReload(const Reload& reload, Message* message) {
  message->type = Type::kFrontReload;
  message->id = 0;
  message->meta = Json::Value(Json::objectValue);
  message->meta["token"] = reload.token;
  message->meta["cert_size"] =
      static_cast<Json::UInt64>(reload.cert_pem.size());
  // A 1200-byte certificate and a 300-byte key make one 1500-byte body with cert_size 1200.
  message->body = reload.cert_pem + reload.key_pem;
  message->fds.clear();
  return message->body.size() <= kMaxInlineBody;
}

bool DecodeReload(const Message& message, Reload* reload) {
  *reload = Reload();
  const Json::Value& token = message.meta["token"];
  const Json::Value& cert_size = message.meta["cert_size"];
  // A cert_size above the body's size is refused, so both substr calls below stay in range.
  if (message.type != Type::kFrontReload || !CheckShape(message) ||
      cert_size.asUInt64() > message.body.size()) {
    return false;
  }
  reload->token = token.asString();
  const size_t split = static_cast<size_t>(cert_size.asUInt64());
  reload->cert_pem = message.body.substr(0, split);
  reload->key_pem = message.body.substr(split);
  return true;
}

bool EncodeLogFile(int file_fd, Message* message) {
  message->type = Type::kLogFile;
  message->id = 0;
  message->meta = Json::Value(Json::objectValue);
  message->body.clear();
  message->fds.clear();
  message->fds.emplace_back(dup(file_fd));
  return message->fds.back().valid();
}

}  // namespace quarn_ipc
