// Who a request acts for: every access token and every signed-in session,
// as one table of secrets (kept as SHA-256 digests, never as text) and the
// account each acts for, in shared memory that the supervisor creates.
//
// Only the login process (and the supervisor, for the tokens, before it
// starts anyone) writes the table; the fronts and the workers map it
// read-only, so a front that has been taken over cannot name an account of
// its choosing: the worker takes the account from the table, for a secret
// the front must present whole. A second, small map holds each entry's last
// use, which the fronts write (a front can keep a session alive, no more).
//
// Readers never lock: each entry carries a sequence number that the one
// writer makes odd while it changes the entry, and a reader retries a copy
// that was taken across a change.
#ifndef QUARN_HOST_LOGIN_SESSION_TABLE_H_
#define QUARN_HOST_LOGIN_SESSION_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/unique_fd.h"

namespace quarn_login {

// The longest account name an entry holds.
constexpr size_t kMaxUserName = 63;
// Entries by default; sign-ins beyond it evict a session (Add).
constexpr size_t kDefaultCapacity = 4096;
// Sessions one account may hold at once by default.
constexpr size_t kDefaultSessionsPerUser = 16;

// What one entry says.
struct Entry {
  size_t slot = 0;
  std::string user;
  bool token = false;      // an access token (never expires), not a session
  int64_t created_ms = 0;  // the table's clock at sign-in
  int64_t expires_ms = 0;  // the absolute end; 0 for a token
  int64_t last_used_ms = 0;
};

class SessionTable {
 public:
  // A new, empty table of `sessions` sessions and `tokens` tokens, mapped
  // writable. The two kinds have slots of their own, so the supervisor
  // (which writes the tokens, again on SIGHUP) and the login process
  // (which writes the sessions) each write where the other never does.
  // Null, with `*error` set, when the memory cannot be had. Times are read
  // on `clock`: every process of one table must share it.
  static std::unique_ptr<SessionTable> Create(
      size_t sessions, size_t tokens, std::string* error,
      const quarn::Clock* clock = quarn::SystemClock());
  // Maps the table behind `table_fd` and `activity_fd` (as handed to an
  // exec'd process); `writable` for the login process only. Null, with
  // `*error` set, when they are not such a table.
  static std::unique_ptr<SessionTable> Open(
      int table_fd, int activity_fd, bool writable, std::string* error,
      const quarn::Clock* clock = quarn::SystemClock());
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Drops the right to write entries for good (the mapping becomes
  // read-only and the writable descriptor is closed): what a front or a
  // worker does first. Last-use times stay writable.
  bool MakeReadOnly(std::string* error);
  // Leaves both mappings out of this process's forked children, which
  // then cannot read the table at all: a worker's, whose children (the
  // module's post-action child, a listing or search as the user) never do,
  // and whose every fork copies each mapping it keeps.
  // (After MakeReadOnly, which maps the table anew.)
  void KeepFromChildren();
  int table_fd() const { return table_fd_.get(); }
  int activity_fd() const { return activity_fd_.get(); }
  size_t capacity() const { return capacity_; }

  // --- The writer's side (the login process; the supervisor before it
  // starts anyone). ---
  // Adds `secret` for `user`: a session that ends `max_ms` from now, or a
  // token (max_ms 0) that does not. A user who holds `per_user` sessions
  // (0: no bound) loses their own session idle longest for it; when the
  // sessions' slots are all taken, the account holding the most loses its
  // session idle longest, so no account signs others out by signing in
  // often. False when `user` is too long or there is no slot of the kind
  // left.
  bool Add(const std::string& secret, const std::string& user, int64_t max_ms,
           Entry* added = nullptr, size_t per_user = 0);
  // The accounts that hold live sessions, each once.
  std::vector<std::string> SessionUsers() const;
  // Ends every session of `user` (not its tokens); returns how many.
  size_t EndUser(const std::string& user);
  // Makes `tokens` (secret, user) the table's tokens, those already there
  // kept in place. False, with nothing changed, when they do not fit.
  bool ReplaceTokens(
      const std::vector<std::pair<std::string, std::string>>& tokens);
  // Ends the session of `secret`; false when there is none (tokens are not
  // ended this way).
  bool End(const std::string& secret);
  // Frees sessions past their end or idle longer than `idle_ms`; returns
  // how many.
  size_t Sweep(int64_t idle_ms);

  // --- The readers' side. ---
  // The live entry of `secret`: a token, or a session within its absolute
  // end and used within `idle_ms`. False otherwise.
  bool Find(const std::string& secret, int64_t idle_ms, Entry* entry) const;
  // The same for a reader that was told the entry's slot (a worker): the
  // secret must still be that slot's.
  bool FindAt(size_t slot, const std::string& secret, int64_t idle_ms,
              Entry* entry) const;
  // Marks the entry in `slot` used now.
  void Touch(size_t slot);

 private:
  struct Slot;
  SessionTable(quarn::UniqueFd table_fd, quarn::UniqueFd activity_fd,
               size_t capacity, size_t tokens, void* mapping,
               int64_t* activity);
  bool Read(size_t slot, const uint8_t digest[32], int64_t idle_ms,
            Entry* entry) const;
  // The writer's own view of a slot's account (it alone changes them).
  std::string UserAt(size_t slot) const;
  int64_t UsedAt(size_t slot) const;
  void Write(size_t slot, uint32_t kind, const uint8_t digest[32],
             const std::string& user, int64_t created_ms, int64_t expires_ms);

  quarn::UniqueFd table_fd_;
  quarn::UniqueFd activity_fd_;
  size_t capacity_;
  size_t tokens_;  // slots [0, tokens_) are the tokens'
  void* mapping_;
  const quarn::Clock* clock_ = quarn::SystemClock();
  Slot* slots_;
  int64_t* activity_;
  bool writable_ = true;
};

// The session cookie's name: "__Host-session" over TLS (a browser then
// takes it only from a secure origin, for the whole host), else "session".
const char* SessionCookieName(bool secure);

// A fresh session secret: 256 random bits as 64 hexadecimal digits. Empty
// when the system has no random bytes to give.
std::string NewSecret();

}  // namespace quarn_login

#endif  // QUARN_HOST_LOGIN_SESSION_TABLE_H_
