/*
 * Carries a front's configuration between two processes as JSON text in a memfd.
 * WriteFrontSettings builds the object, serializes it and seals the result; ReadFrontSettings
 * checks the size, parses the text and type-checks each field before accepting it. The two share
 * only the key names and the nesting under "limits", so a field added to one must be added to the
 * other: a key the reader wants but does not find fails the whole read. Integers travel as signed
 * 64-bit values and are range-checked on the way back in.
 */
#include "host/front/front_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "host/base/io.h"

namespace quarn_front {
namespace {

// Larger than any certificate chain and key the front would take.
constexpr off_t kMostBytes = 16 << 20;

Json::Value Integer(int64_t value) {
  return Json::Value(static_cast<Json::Int64>(value));
}

// A missing key yields a null value, which is no integer, so absence and a wrong type fail alike.
// Both bounds are inclusive, and `*out` is untouched on failure.
bool Get(const Json::Value& in, const char* name, int64_t least, int64_t most,
         int64_t* out) {
  const Json::Value& value = in[name];
  if (!value.isInt64()) return false;
  const int64_t got = value.asInt64();
  if (got < least || got > most) return false;
  *out = got;
  return true;
}

// The narrowing cast is unchecked, so the caller's range must fit T. With a range of -1 to
// INT32_MAX, -1 is stored and 2147483648 is refused before the cast.
template <typename T>
bool GetAs(const Json::Value& in, const char* name, int64_t least, int64_t most,
           T* out) {
  int64_t got = 0;
  if (!Get(in, name, least, most, &got)) return false;
  *out = static_cast<T>(got);
  return true;
}

}  // namespace

bool WriteFrontSettings(const FrontConfig& config, const FrontExtras& extras,
                        quarn::UniqueFd* fd, std::string* error) {
  Json::Value out(Json::objectValue);
  out["token"] = config.token;
  out["session_idle_ms"] = Integer(config.session_idle_ms);
  out["sign_in"] = config.sign_in;
  out["server_names"] = Json::Value(Json::arrayValue);
  for (const std::string& name : config.server_names) {
    out["server_names"].append(name);
  }
  const FrontLimits& l = config.limits;
  Json::Value& limits = out["limits"];
  limits["header_timeout_ms"] = Integer(l.header_timeout_ms);
  limits["idle_timeout_ms"] = Integer(l.idle_timeout_ms);
  // The cast is to signed: an unsigned 64-bit bound of 2^64-1 would be written as -1, which the
  // reader refuses as below 0.
  limits["max_header_line"] = Integer(static_cast<int64_t>(l.max_header_line));
  limits["max_header_bytes"] =
      Integer(static_cast<int64_t>(l.max_header_bytes));
  limits["max_params"] = Integer(static_cast<int64_t>(l.max_params));
  limits["max_body"] = Integer(static_cast<int64_t>(l.max_body));
  limits["min_rate"] = Integer(static_cast<int64_t>(l.min_rate));
  limits["min_rate_window_ms"] = Integer(l.min_rate_window_ms);
  limits["max_connections"] = Integer(l.max_connections);
  limits["max_connections_per_client"] = Integer(l.max_connections_per_client);
  limits["worker_timeout_ms"] = Integer(l.worker_timeout_ms);
  limits["health_timeout_ms"] = Integer(l.health_timeout_ms);
  out["tls_cert"] = config.tls.cert;
  out["tls_key"] = config.tls.key;
  out["tls_priorities"] = config.tls_priorities;
  out["counts_slot"] = config.counts_slot;
  out["metrics_slot"] = extras.metrics_slot;
  out["stop_grace_ms"] = extras.stop_grace_ms;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, out);
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would fail.
  fd->Reset(
      memfd_create("webapi-front-settings", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The order matters: the seals come last because F_SEAL_WRITE would refuse the write itself.
  // Afterwards neither content nor size can change, and F_SEAL_SEAL fixes the set of seals.
  const bool ok =
      fd->valid() && fchmod(fd->get(), 0600) == 0 &&
      quarn::WriteAll(fd->get(), text.data(), text.size()) &&
      fcntl(fd->get(), F_ADD_SEALS,
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
  // Runs before the result is looked at, so a failed write wipes the text too; unlike a plain
  // memset, it is not optimized away.
  explicit_bzero(&text[0], text.size());
  if (!ok) {
    *error = quarn::Errno("cannot hand the front its settings");
    fd->Reset();
  }
  return ok;
}

// Fields are stored as they pass their checks, so after a false return `*config` and `*extras` may
// be partly filled and must not be used.
bool ReadFrontSettings(int fd, FrontConfig* config, FrontExtras* extras,
                       std::string* error) {
  struct stat st;
  // Bounds the allocation below to 16 << 20 = 16777216 bytes, and rules out an empty file.
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > kMostBytes) {
    *error = "its settings are not there";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  // Reads from offset 0 whatever the descriptor's own position, which writing leaves at the end. A
  // short read counts as failure.
  if (pread(fd, &text[0], text.size(), 0) !=
      static_cast<ssize_t>(text.size())) {
    *error = quarn::Errno("cannot read its settings");
    return false;
  }
  Json::Value in;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string why;
  const bool parsed =
      reader->parse(text.data(), text.data() + text.size(), &in, &why);
  explicit_bzero(&text[0], text.size());
  FrontLimits& l = config->limits;
  const Json::Value& limits = in["limits"];
  constexpr int64_t kInt = INT32_MAX;
  constexpr int64_t kMost = INT64_MAX;
  bool ok =
      parsed && in.isObject() && limits.isObject() && in["token"].isString() &&
      in["sign_in"].isBool() && in["server_names"].isArray() &&
      in["tls_cert"].isString() && in["tls_key"].isString() &&
      in["tls_priorities"].isString() &&
      Get(in, "session_idle_ms", 0, kMost, &config->session_idle_ms) &&
      GetAs(in, "counts_slot", 0, kInt, &config->counts_slot) &&
      GetAs(in, "metrics_slot", -1, kInt, &extras->metrics_slot) &&
      GetAs(in, "stop_grace_ms", 0, kInt, &extras->stop_grace_ms) &&
      GetAs(limits, "header_timeout_ms", 0, kInt, &l.header_timeout_ms) &&
      GetAs(limits, "idle_timeout_ms", 0, kInt, &l.idle_timeout_ms) &&
      GetAs(limits, "max_header_line", 0, kMost, &l.max_header_line) &&
      GetAs(limits, "max_header_bytes", 0, kMost, &l.max_header_bytes) &&
      GetAs(limits, "max_params", 0, kMost, &l.max_params) &&
      GetAs(limits, "max_body", 0, kMost, &l.max_body) &&
      GetAs(limits, "min_rate", 0, kMost, &l.min_rate) &&
      GetAs(limits, "min_rate_window_ms", 0, kInt, &l.min_rate_window_ms) &&
      GetAs(limits, "max_connections", 0, UINT32_MAX, &l.max_connections) &&
      GetAs(limits, "max_connections_per_client", 0, UINT32_MAX,
            &l.max_connections_per_client) &&
      GetAs(limits, "worker_timeout_ms", 0, kInt, &l.worker_timeout_ms) &&
      GetAs(limits, "health_timeout_ms", 0, kInt, &l.health_timeout_ms);
  // The strings are taken only once their types are known to be right.
  if (ok) {
    config->token = in["token"].asString();
    config->sign_in = in["sign_in"].asBool();
    config->server_names.clear();
    for (const Json::Value& name : in["server_names"]) {
      // One name that is not a string turns `ok` false for good: later names are skipped and the
      // whole read fails.
      ok &= name.isString();
      if (ok) config->server_names.push_back(name.asString());
    }
    config->tls.cert = in["tls_cert"].asString();
    config->tls.key = in["tls_key"].asString();
    config->tls_priorities = in["tls_priorities"].asString();
  }
  if (!ok) *error = "its settings are not whole";
  return ok;
}

}  // namespace quarn_front
