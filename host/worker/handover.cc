/*
 * Carries a WorkerSetup across a socket as one settings record followed by records of descriptors.
 * The sender writes plain values as JSON and passes the open descriptors in batches, each with a
 * list of names in the same order. The receiver rebuilds the setup from these, matching names
 * through the table both sides share, and takes the closing of the other end as the end of the
 * setup. The settings have to go first, since the receiver waits for that type before anything
 * else.
 */
#include "host/worker/handover.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "host/base/programs.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"

namespace quarn_worker {
namespace {

using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::Type;

// Every descriptor a worker may be handed, by its name in the records.
std::vector<std::pair<const char*, int*>> Descriptors(WorkerSetup* setup) {
  // Both sides use these names, so a descriptor added here is sent and received without further
  // code. The pointers lead into `*setup`, which must stay in place while the list is in use.
  return {{"queue", &setup->queue_fd},
          {"ready", &setup->ready_fd},
          {"root", &setup->config.root_fd},
          {"index_queue", &setup->config.index_queue},
          {"decoder_queue", &setup->host.decoders.queue},
          {"cache_queue", &setup->host.cache_queue},
          {"sessions_table", &setup->sessions_table_fd},
          {"sessions_activity", &setup->sessions_activity_fd},
          {"metrics", &setup->metrics_fd},
          {"busy", &setup->busy_fd},
          {"zip_slots", &setup->config.zip_slots}};
}

// The handover happens before the worker does anything else: a short
// deadline is plenty.
constexpr int kHandoverMs = 5000;

}  // namespace

std::string WorkerBesideProgram() { return quarn::HostProgram(kWorkerProgram); }

bool SendWorkerSetup(int socket, const WorkerSetup& setup, std::string* error) {
  const WorkerConfig& config = setup.config;
  const quarn_runner::HostOptions& host = setup.host;
  Message settings;
  settings.type = Type::kWorkerSettings;
  Json::Value& meta = settings.meta;
  // Each key is spelled again in ReceiveWorkerSetup and the two must agree: a key missing there
  // reads as 0, false or an empty string, not as an error.
  meta["supervisor"] = static_cast<int>(config.supervisor);
  meta["user"] = config.user;
  meta["uid"] = static_cast<Json::UInt>(config.uid);
  meta["gid"] = static_cast<Json::UInt>(config.gid);
  meta["list_as_user"] = config.list_as_user;
  meta["session_idle_ms"] = static_cast<Json::Int64>(config.session_idle_ms);
  meta["search_max_candidates"] =
      static_cast<Json::UInt64>(config.search_max_candidates);
  meta["stall_timeout_ms"] = config.stall_timeout_ms;
  meta["max_zips"] = static_cast<Json::UInt64>(config.max_zips);
  meta["max_zips_per_client"] =
      static_cast<Json::UInt64>(config.max_zips_per_client);
  meta["zip_program"] = config.zip_program;
  meta["module_path"] = host.module_path;
  meta["root"] = host.root;
  meta["record_only"] = host.record_only;
  meta["decode_max_bytes"] = static_cast<Json::Int64>(host.decoders.max_bytes);
  meta["decode_max_ms"] = static_cast<Json::Int64>(host.decoders.max_ms);
  meta["decode_max_text_bytes"] =
      static_cast<Json::Int64>(host.decoders.max_text_bytes);
  meta["metrics_slot"] = setup.metrics_slot;
  meta["busy_slot"] = setup.busy_slot;
  if (quarn_ipc::Send(socket, settings, Deadline::In(kHandoverMs)) !=
      quarn_ipc::Status::kOk) {
    *error = "cannot hand the worker its settings";
    return false;
  }
  // The descriptors go as copies (the kernel's), kMaxFds a record.
  WorkerSetup copy = setup;
  // Descriptors wants a setup it can point into for writing, hence the copy of the const one; the
  // descriptors in it are the same numbers, not duplicates.
  Message fds;
  fds.type = Type::kWorkerFds;
  fds.meta["names"] = Json::Value(Json::arrayValue);
  // Sends the batch gathered so far and starts a new one. The release comes before clear() and
  // also after a failed send, as UniqueFd would otherwise close the caller's descriptors. An empty
  // batch counts as sent.
  auto flush = [&]() {
    if (fds.fds.empty()) return true;
    const bool sent = quarn_ipc::Send(socket, fds, Deadline::In(kHandoverMs)) ==
                      quarn_ipc::Status::kOk;
    // Only borrowed: the caller keeps them.
    for (quarn::UniqueFd& fd : fds.fds) fd.Release();
    fds.fds.clear();
    fds.meta["names"] = Json::Value(Json::arrayValue);
    return sent;
  };
  for (const auto& [name, fd] : Descriptors(&copy)) {
    // An absent descriptor is left out by name too, so the receiver's field keeps its initial
    // value.
    if (*fd < 0) continue;
    fds.meta["names"].append(name);
    fds.fds.emplace_back(*fd);
    // A full batch goes out at once. Were kMaxFds 4, eleven open descriptors would go as 4, 4 and,
    // by the flush after the loop, 3.
    if (fds.fds.size() == quarn_ipc::kMaxFds && !flush()) {
      *error = "cannot hand the worker its descriptors";
      return false;
    }
  }
  if (!flush()) {
    *error = "cannot hand the worker its descriptors";
    return false;
  }
  return true;
}

bool ReceiveWorkerSetup(int socket, WorkerSetup* setup,
                        std::vector<quarn::UniqueFd>* fds, std::string* error) {
  // One deadline covers the whole handover, the wait for the closing included, whereas the sender
  // allows each record its own.
  const Deadline deadline = Deadline::In(kHandoverMs);
  Message settings;
  if (quarn_ipc::ReceiveExpect(socket, Type::kWorkerSettings, &settings,
                               deadline) != quarn_ipc::Status::kOk) {
    *error = "no settings from the supervisor";
    return false;
  }
  const Json::Value& meta = settings.meta;
  // Filled in apart from `*setup`, which is therefore untouched on failure.
  WorkerSetup got;
  got.config.supervisor = meta["supervisor"].asInt();
  got.config.user = meta["user"].asString();
  got.config.uid = meta["uid"].asUInt();
  got.config.gid = meta["gid"].asUInt();
  got.config.list_as_user = meta["list_as_user"].asBool();
  got.config.session_idle_ms = meta["session_idle_ms"].asInt64();
  got.config.search_max_candidates =
      static_cast<size_t>(meta["search_max_candidates"].asUInt64());
  got.config.stall_timeout_ms = meta["stall_timeout_ms"].asInt();
  got.config.max_zips = static_cast<size_t>(meta["max_zips"].asUInt64());
  got.config.max_zips_per_client =
      static_cast<size_t>(meta["max_zips_per_client"].asUInt64());
  got.config.zip_program = meta["zip_program"].asString();
  got.host.module_path = meta["module_path"].asString();
  got.host.root = meta["root"].asString();
  got.host.record_only = meta["record_only"].asBool();
  got.host.decoders.max_bytes = meta["decode_max_bytes"].asInt64();
  got.host.decoders.max_ms = meta["decode_max_ms"].asInt64();
  got.host.decoders.max_text_bytes = meta["decode_max_text_bytes"].asInt64();
  got.metrics_slot = meta["metrics_slot"].asInt();
  got.busy_slot = meta["busy_slot"].asInt();
  // These point into `got`, so it may not be moved before the last record is in.
  const auto named = Descriptors(&got);
  for (;;) {
    Message record;
    const quarn_ipc::Status status =
        quarn_ipc::ReceiveExpect(socket, Type::kWorkerFds, &record, deadline);
    // The regular way out, tested before the status is judged an error. A sender that closes too
    // early ends up here as well and is caught by the check after the loop.
    if (status == quarn_ipc::Status::kClosed) break;
    const Json::Value& names = record.meta["names"];
    // Names and descriptors pair up by index, so their numbers must be equal.
    if (status != quarn_ipc::Status::kOk || names.size() != record.fds.size()) {
      *error = "malformed descriptors from the supervisor";
      return false;
    }
    for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
      int* slot = nullptr;
      for (const auto& [name, fd] : named) {
        if (names[i].isString() && names[i].asString() == name) slot = fd;
      }
      // Refuses a name the table lacks and one that came before: a slot already at 0 or above has
      // been filled.
      if (slot == nullptr || *slot >= 0) {
        *error = "malformed descriptors from the supervisor";
        return false;
      }
      *slot = record.fds[i].get();
      // The setup holds the bare number while `*fds` owns the descriptor, so `*fds` must live as
      // long as the setup is used. After a failure it may hold those taken so far.
      fds->push_back(std::move(record.fds[i]));
    }
  }
  // Only these two are required; any other may be absent.
  if (got.queue_fd < 0 || got.config.root_fd < 0) {
    *error = "no queue or share root from the supervisor";
    return false;
  }
  *setup = std::move(got);
  return true;
}

}  // namespace quarn_worker
