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

// The processes, for the table's senders and receivers.
enum class Party {
  kFront,
  kWorker,
  kDecoder,
  kKeeper,
  kSupervisor,
  kIndexer,
  kCommand,  // one of webapi-host's commands
  kLogWriter,
  kLogin,
  kZipWriter,
};
const char* PartyName(Party party);

// One party or several: `Party::kWorker | Party::kCommand`.
class PartySet {
 public:
  constexpr PartySet(Party party)  // NOLINT: a party is a set of one
      : bits_(1u << static_cast<unsigned>(party)) {}
  constexpr PartySet operator|(PartySet other) const {
    return PartySet(bits_ | other.bits_);
  }
  constexpr bool Has(Party party) const {
    return (bits_ & (1u << static_cast<unsigned>(party))) != 0;
  }
  // "worker or command".
  std::string Names() const;

 private:
  constexpr explicit PartySet(unsigned bits) : bits_(bits) {}
  unsigned bits_;
};
constexpr PartySet operator|(Party a, Party b) {
  return PartySet(a) | PartySet(b);
}

// The party this process is, which CheckShape holds each record's
// receivers against; set once where each process's own code begins (a
// forked child sets its own). Unset (tests, tools), records of any
// receiver pass.
void SetOwnParty(Party party);

// The JSON kind a member must have.
enum class Kind {
  kBool,
  kInt,     // fits an int
  kInt64,   // fits an int64_t
  kUInt,    // fits an unsigned int
  kUInt64,  // fits a uint64_t
  kString,
  kArray,
  kObject,
};

struct Member {
  const char* name;
  Kind kind;
  bool required;
};

struct Shape {
  Type type;
  const char* name;
  PartySet senders;
  PartySet receivers;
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
// the descriptors with no inline body beside it, and this process (once
// SetOwnParty said which it is) among the row's receivers. False, with
// `*why` set when not null, for anything else.
bool CheckShape(const Message& message, std::string* why = nullptr);

}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_TABLE_H_
