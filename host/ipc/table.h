// Every message the host's processes exchange, as one table: who sends it
// to whom, the meta members it may carry (required or optional, and of
// which JSON kind), how many descriptors come with it, whether inline bytes
// may, and for a request the type of its answer. CheckShape holds a record
// against its row; every protocol reader calls it first and checks only
// the values after it. A new message type is one row in table.cc (and its
// number in message.h).
#ifndef QUARN_HOST_IPC_TABLE_H_
#define QUARN_HOST_IPC_TABLE_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "host/ipc/message.h"

namespace quarn_ipc {

// The processes, for the table's sender and receiver.
enum class Party {
  kFront,
  kWorker,
  kDecoder,
  kKeeper,
  kSupervisor,
  kIndexer,
  kCommand,  // one of webapi-host's commands
  kLogWriter,
};
const char* PartyName(Party party);

// The JSON kind a member must have.
enum class Kind {
  kBool,
  kInt,     // fits an int
  kInt64,   // fits an int64_t
  kUInt,    // fits an unsigned int
  kUInt64,  // fits a uint64_t
  kString,
  kArray,
};

struct Member {
  const char* name;
  Kind kind;
  bool required;
};

struct Shape {
  Type type;
  const char* name;
  Party sender;
  Party receiver;
  std::vector<Member> members;
  // Descriptors, not counting a request's reply socket; a body descriptor
  // (AttachBody's "body_fd", which must then be a member) counts.
  size_t min_fds;
  size_t max_fds;
  bool body;  // inline bytes allowed
  // A request sent with ipc::Call: its last descriptor is the reply socket,
  // and the answer on it is of this type. kInvalid: not such a request (an
  // answer, or a record on a connection of its own).
  Type answer;
};

// Every row, in type order.
const std::vector<Shape>& MessageTable();
// The row of `type`; null when it has none.
const Shape* ShapeOf(Type type);

// Whether `message` (its reply socket already taken off) has the shape of
// its type's row: a row exists, every member is known and of its kind,
// every required one is there, the descriptors are as many as the row
// allows, a body only where the row allows one, and "body_fd" names one of
// the descriptors with no inline body beside it. False, with `*why` set
// when not null, for anything else.
bool CheckShape(const Message& message, std::string* why = nullptr);

}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_TABLE_H_
