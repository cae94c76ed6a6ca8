// The in-process API runner: a registry of the host's own web APIs, which
// a module reaches through APIRunner::Exec while it serves a request.
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "qeld/host.h"
#include "qeld/webapi.h"

namespace QELD {
namespace {

using Key = std::tuple<std::string, int, std::string>;

// Keeps a process-wide, mutex-guarded map from API, version and method to a handler, and runs
// handlers on the calling thread. A call needs a current request scope on that thread; it is
// recorded there first, then looked up, and the handler writes into that scope's response.
struct Registry {
  std::mutex mutex;
  std::map<Key, APIRunner::Handler> handlers;
};

Registry& GetRegistry() {
  // Never deleted, so it stays usable by code that runs during process exit.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

int APIRunner::Exec(Json::Value& result, const char* api, int version,
                    const char* method, const Json::Value& params,
                    const char* user) {
  RequestScope* scope = RequestScope::Current();
  if (scope == nullptr) return kHostErrorNoRequest;
  DelegatedCall call;
  call.api = api != nullptr ? api : "";
  call.version = version;
  call.method = method != nullptr ? method : "";
  call.params = params;
  call.user = user != nullptr ? user : "";
  // The effective ids are read at call time, so the record shows the identity the module had
  // switched to.
  call.euid = geteuid();
  call.egid = getegid();
  Key key(call.api, version, call.method);
  std::string user_name = call.user;
  // Recorded before the lookup, so calls to unknown APIs are kept too. The key and user name were
  // copied out above because `call` is moved from here.
  scope->Record(std::move(call));

  Handler handler;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.handlers.find(key);
    // Copied so that it runs after the lock is released: a handler may call Exec or Unregister
    // itself without deadlocking on this non-recursive mutex.
    if (it != registry.handlers.end()) handler = it->second;
  }
  if (!handler) {
    if (scope->response() != nullptr) {
      scope->response()->SetError(kHostErrorUnknownAPI);
    }
    return kHostErrorUnknownAPI;
  }
  return handler(params, user_name, scope->context(), scope->response(),
                 &result);
}

void APIRunner::Register(const std::string& api, int version,
                         const std::string& method, Handler handler) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // A second registration under the same key replaces the first.
  registry.handlers[Key(api, version, method)] = std::move(handler);
}

void APIRunner::Unregister(const std::string& api, int version,
                           const std::string& method) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.handlers.erase(Key(api, version, method));
}

}  // namespace QELD
