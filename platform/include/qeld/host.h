// The host side of the web-API host: loading a module, serving one request
// through its tables, and what a request left behind (delegated calls).
#ifndef QELD_HOST_H_
#define QELD_HOST_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "qeld/webapi.h"
#include "qeld/webapi_table.h"

namespace QELD {

// One call that came through APIRunner::Exec while a request was served.
struct DelegatedCall {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params;
  std::string user;
  uid_t euid = 0;  // effective ids in force when the call was made
  gid_t egid = 0;
};

// What the host knows of the request being served besides its parameters,
// for the APIs the module delegates to (the file manager): the host hands
// it to Module::Call, and APIRunner::Exec passes it to the API called. It
// lives as long as the request's scope, so nothing of one request is seen
// by the next.
struct RequestContext {
  // Readable or hung up once the request's client has left (-1: never);
  // work done for it (a decode) is then abandoned.
  int client_gone_fd = -1;
  // The client's If-None-Match and If-Modified-Since (empty: absent).
  std::string if_none_match;
  std::string if_modified_since;
  // Called once a response's whole body is set and nothing the module does
  // afterwards can change it, so that the host may send it at once; it may
  // take the body. Empty: nobody waits for it.
  std::function<void(APIResponse*)> answer_ready;
};

// What serving one request did.
struct CallOutcome {
  bool check = false;    // what the check returned
  bool handled = false;  // whether the handler ran
  std::vector<DelegatedCall> delegated;
};

// A module's two tables, from a loaded file or given directly.
class Module {
 public:
  // Loads a module file with dlopen and reads its tables. Null, with
  // `*error` set, when the file does not load or lacks the exports.
  static std::unique_ptr<Module> Open(const std::string& path,
                                      std::string* error);

  // Tables linked into the caller; not owned.
  Module(const APITableEntry* table, const APICheckTableEntry* check_table);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const APITableEntry* FindHandler(const std::string& api, int version,
                                   const std::string& method) const;
  const APICheckTableEntry* FindCheck(const std::string& api, int version,
                                      const std::string& method) const;
  const APITableEntry* table() const { return table_; }
  const APICheckTableEntry* check_table() const { return check_table_; }

  // Serves one request as the host does: the row's check first, the
  // handler only when the check returned true. False, with `*error` set,
  // when the module has no row for (api, version, method) in either table.
  bool Call(const std::string& api, int version, const std::string& method,
            APIRequest* request, APIResponse* response, CallOutcome* outcome,
            std::string* error,
            const RequestContext& context = RequestContext()) const;

 private:
  void* handle_ = nullptr;
  const APITableEntry* table_;
  const APICheckTableEntry* check_table_;
};

// Makes `response` the answer that APIRunner::Exec writes into on this
// thread, and records the delegated calls, for the scope's lifetime.
class RequestScope {
 public:
  explicit RequestScope(APIResponse* response,
                        RequestContext context = RequestContext());
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  const std::vector<DelegatedCall>& calls() const { return calls_; }
  std::vector<DelegatedCall> TakeCalls() { return std::move(calls_); }

  // The innermost scope on this thread, or null.
  static RequestScope* Current();
  APIResponse* response() const { return response_; }
  const RequestContext& context() const { return context_; }
  void Record(DelegatedCall call) { calls_.push_back(std::move(call)); }

 private:
  APIResponse* response_;
  RequestContext context_;
  RequestScope* outer_;
  std::vector<DelegatedCall> calls_;
};

Json::Value DelegatedCallToJson(const DelegatedCall& call);

}  // namespace QELD

#endif  // QELD_HOST_H_
