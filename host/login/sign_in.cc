/*
 * Checks sign-ins through PAM and slows down repeated failures. Authenticate and AccountUsable
 * open a PAM transaction per call and hand it a Conversation, through which Converse supplies the
 * password when a module prompts. SignInLimiter is separate from PAM: RetryAfterMs reads the
 * records and changes nothing, while Failed and Succeeded update them, so the caller must report
 * each outcome itself. An attempt is tracked under an address key and an account key, and the
 * longer of the two waits applies. The limiter takes the time from its caller and holds no lock,
 * so calls must share one clock and must not overlap.
 */
#include "host/login/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace quarn_login {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kMaxDelayMs = 60 * kMinuteMs;
// Failures this long ago are forgotten (longer than the longest wait, so
// the delay keeps growing for whoever keeps trying).
constexpr int64_t kForgetMs = 2 * kMaxDelayMs;

// Borrows the password, so the string must outlive the PAM handle that carries this struct.
struct Conversation {
  const std::string* password;
};

// Answers every prompt with the password (PAM asks once for it); messages
// for the user are dropped, the answer says all the page shows.
int Converse(int count, const struct pam_message** messages,
             struct pam_response** responses, void* data) {
  // The count is bounded before it sizes the allocation below.
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conversation = static_cast<Conversation*>(data);
  // Zeroed memory leaves resp null for messages that are not prompts, which the cleanup loop below
  // relies on.
  auto* replies = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    // PAM takes ownership of the replies and frees them with free(), hence calloc and strdup here
    // rather than new.
    replies[i].resp = strdup(conversation->password->c_str());
    if (replies[i].resp == nullptr) {
      // On failure PAM does not receive the array, so the copies made so far are wiped and freed
      // here. Entries skipped as plain messages are still null.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          explicit_bzero(replies[j].resp, strlen(replies[j].resp));
          free(replies[j].resp);
        }
      }
      free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Modules such as pam_unix sleep after a failure; the limiter below does
// that job without holding the process that serves every sign-in.
void NoFailDelay(int, unsigned, void*) {}

}  // namespace

std::string PamServiceFile(const std::string& service) {
  // A slash would let the name lead out of the directories searched below.
  if (service.empty() || service.find('/') != std::string::npos) return "";
  std::string dirs[3];
  const char* wrapper = getenv("PAM_WRAPPER_SERVICE_DIR");
  // The wrapper's directory counts when both variables are set; otherwise dirs[0] stays empty and
  // the loop skips it.
  if (wrapper != nullptr && getenv("PAM_WRAPPER") != nullptr) dirs[0] = wrapper;
  dirs[1] = "/etc/pam.d";
  dirs[2] = "/usr/lib/pam.d";
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + service;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory of
    // that name is passed over.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

bool Authenticate(const std::string& service, const std::string& user,
                  const std::string& address, std::string* password,
                  std::string* reason) {
  // Both structs live on this stack frame, and pam_end runs before it is left, so PAM's pointer to
  // them stays valid for the whole transaction.
  Conversation conversation{password};
  struct pam_conv conv = {Converse, &conversation};
  pam_handle_t* handle = nullptr;
  int status = pam_start(service.c_str(), user.c_str(), &conv, &handle);
  bool ok = false;
  if (status != PAM_SUCCESS) {
    *reason = std::string("PAM did not start: ") + pam_strerror(handle, status);
  } else {
    pam_set_item(handle, PAM_RHOST, address.c_str());
    // Must be set before pam_authenticate, since the delay is applied as that call ends.
    pam_set_item(handle, PAM_FAIL_DELAY,
                 reinterpret_cast<const void*>(&NoFailDelay));
    // The flag refuses accounts that have an empty password.
    status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
      *reason = pam_strerror(handle, status);
    } else {
      // The password was right; the account must still be usable now.
      status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
      // Anything but PAM_SUCCESS refuses, including PAM_NEW_AUTHTOK_REQD for a password that has
      // expired and must be changed first.
      if (status == PAM_SUCCESS) {
        ok = true;
      } else {
        *reason =
            std::string("account refused: ") + pam_strerror(handle, status);
      }
    }
    // Comes after the pam_strerror calls, because they use the handle that this releases.
    pam_end(handle, status);
  }
  // Wiping has to come before clear(), which resets the length but leaves the bytes in memory.
  // explicit_bzero is used because a plain memset could be optimized away.
  explicit_bzero(&(*password)[0], password->size());
  password->clear();
  password->shrink_to_fit();
  return ok;
}

// With 5 free failures, the 5th gives a delay of 1 minute, the 6th 2, the 7th 4 and the 10th 32;
// the 11th would give 64 and is cut to 60. The delay runs from the last failure, and what is left
// of it at now_ms is returned.
int64_t SignInLimiter::Wait(const Record& record, int64_t now_ms) const {
  if (record.failures < free_) return 0;
  int over = record.failures - free_;
  int64_t delay = kMinuteMs;
  // Stopping at the cap keeps the doubling from overflowing however large the failure count grows.
  for (int i = 0; i < over && delay < kMaxDelayMs; ++i) delay *= 2;
  delay = std::min(delay, kMaxDelayMs);
  // The free failures came within a minute: wait out that minute first.
  int64_t until = std::max(record.first_ms + kMinuteMs, record.last_ms + delay);
  return until > now_ms ? until - now_ms : 0;
}

bool AccountUsable(const std::string& service, const std::string& user,
                   std::string* reason) {
  // No password to give: a module that asks for one gets none.
  const std::string none;
  Conversation conversation{&none};
  struct pam_conv conv = {Converse, &conversation};
  pam_handle_t* handle = nullptr;
  int status = pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    *reason = std::string("PAM did not start: ") + pam_strerror(handle, status);
    return false;
  }
  // Runs without pam_authenticate before it, so success says nothing about who is asking, just
  // that the account is open.
  status = pam_acct_mgmt(handle, PAM_SILENT);
  const bool ok = status == PAM_SUCCESS;
  if (!ok)
    *reason = std::string("account refused: ") + pam_strerror(handle, status);
  pam_end(handle, status);
  return ok;
}

bool AccountExists(const std::string& user) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r also returns 0 when no entry matches and then leaves the result null, so both tests
  // are needed.
  return getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(),
                    &found) == 0 &&
         found != nullptr;
}

std::string SignInLimiter::AddressKey(const std::string& address) {
  struct in6_addr in6;
  // Text without a colon, or that does not parse as IPv6, is used as it stands, so odd input still
  // gets a key of its own.
  if (address.find(':') == std::string::npos ||
      inet_pton(AF_INET6, address.c_str(), &in6) != 1) {
    return "a:" + address;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    // The last four of the 16 bytes hold the IPv4 address, so a client gets the same key whether
    // it arrives over IPv4 or a dual-stack socket.
    inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof(text));
    return std::string("a:") + text;
  }
  // Clearing the lower 8 bytes keeps the first 64 bits, so changing the host part of the address
  // does not start a new count.
  memset(&in6.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &in6, text, sizeof(text));
  return std::string("a:") + text + "/64";
}

int64_t SignInLimiter::RetryAfterMs(const std::string& address,
                                    const std::string& account,
                                    int64_t now_ms) const {
  int64_t wait = 0;
  for (const std::string& key : {AddressKey(address), "u:" + account}) {
    auto it = records_.find(key);
    // Expired records are ignored here but stay in the map until Count resets or evicts them.
    if (it != records_.end() && now_ms - it->second.last_ms <= kForgetMs) {
      wait = std::max(wait, Wait(it->second, now_ms));
    }
  }
  return wait;
}

int SignInLimiter::Rank(const std::string& key, const Record& record,
                        int64_t now_ms) const {
  // Tested first, so an expired record ranks 0 whatever its kind.
  if (now_ms - record.last_ms > kForgetMs) return 0;
  if (key[0] == 'u' && !record.known) return 1;
  if (key[0] == 'a') return 2;
  return Wait(record, now_ms) > 0 ? 4 : 3;
}

void SignInLimiter::Count(const std::string& key, bool known, int64_t now_ms) {
  auto it = records_.find(key);
  if (it == records_.end()) {
    // Eviction scans the whole map, but just when a new key arrives and the map is full.
    if (records_.size() >= max_keys_) {
      // The least harmful to forget; of those, the one idle longest.
      auto victim = records_.end();
      // One above the highest rank, so the first record looked at becomes the victim before victim
      // is dereferenced in the comparison.
      int victim_rank = 5;
      for (auto r = records_.begin(); r != records_.end(); ++r) {
        const int rank = Rank(r->first, r->second, now_ms);
        if (rank < victim_rank ||
            (rank == victim_rank &&
             r->second.last_ms < victim->second.last_ms)) {
          victim = r;
          victim_rank = rank;
        }
      }
      if (victim != records_.end()) records_.erase(victim);
    }
    it = records_.emplace(key, Record()).first;
  }
  Record& record = it->second;
  // An expired record starts over from zero instead of carrying its old failures into a new delay.
  if (record.failures > 0 && now_ms - record.last_ms > kForgetMs) {
    record = Record();
  }
  if (record.failures == 0) record.first_ms = now_ms;
  ++record.failures;
  record.last_ms = now_ms;
  record.known = known;
}

void SignInLimiter::Failed(const std::string& address,
                           const std::string& account, bool known,
                           int64_t now_ms) {
  // Rank looks at `known` for account keys alone, so the value passed for an address has no
  // effect.
  Count(AddressKey(address), true, now_ms);
  Count("u:" + account, known, now_ms);
}

void SignInLimiter::Succeeded(const std::string& account) {
  // The address's record stays, so signing in to one account does not reset the count built up by
  // trying others.
  records_.erase("u:" + account);
}

}  // namespace quarn_login
