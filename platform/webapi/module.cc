// Loading a module and serving one request through its tables.
#include <dlfcn.h>
#include <string.h>

#include <utility>

#include "qeld/host.h"

namespace QELD {
namespace {

// Loads a web-API module from a shared library and serves a request by matching API, version and
// method against the module's check and handler tables. A loaded module holds its library handle
// until destruction, since the table rows point into the library. While a request runs, a scope
// object publishes its response and context through this per-thread pointer, which is how
// in-process API calls made by the module find the request they belong to. Those calls gather in
// the scope and are handed back with the outcome.
thread_local RequestScope* t_current_scope = nullptr;

template <typename Row>
const Row* FindRow(const Row* table, const std::string& api, int version,
                   const std::string& method) {
  if (table == nullptr) return nullptr;
  for (const Row* row = table; row->api != nullptr; ++row) {
    // The null test on method must come before the comparison, because comparing a std::string
    // with a null pointer is undefined.
    if (row->version == version && api == row->api && row->method != nullptr &&
        method == row->method) {
      return row;
    }
  }
  return nullptr;
}

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::unique_ptr<Module> Module::Open(const std::string& path,
                                     std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its state when read, so it is called once and its text kept.
    const char* reason = dlerror();
    SetError(error, reason != nullptr ? reason : "dlopen failed: " + path);
    return nullptr;
  }
  auto get_table =
      reinterpret_cast<GetAPITableFunc>(dlsym(handle, "GetAPITable"));
  auto get_check_table =
      reinterpret_cast<GetAPICheckTableFunc>(dlsym(handle, "GetAPICheckTable"));
  const APITableEntry* table = get_table != nullptr ? get_table() : nullptr;
  const APICheckTableEntry* check_table =
      get_check_table != nullptr ? get_check_table() : nullptr;
  if (table == nullptr || check_table == nullptr) {
    SetError(error, path + ": no GetAPITable/GetAPICheckTable tables");
    // From here on get_table and the table pointers dangle, so nothing may use them after the
    // close.
    dlclose(handle);
    return nullptr;
  }
  std::unique_ptr<Module> module(new Module(table, check_table));
  module->handle_ = handle;
  return module;
}

Module::Module(const APITableEntry* table,
               const APICheckTableEntry* check_table)
    : table_(table), check_table_(check_table) {}

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

const APITableEntry* Module::FindHandler(const std::string& api, int version,
                                         const std::string& method) const {
  return FindRow(table_, api, version, method);
}

const APICheckTableEntry* Module::FindCheck(const std::string& api, int version,
                                            const std::string& method) const {
  return FindRow(check_table_, api, version, method);
}

// Returns false, leaving `outcome` untouched, only when a row or its function is missing; neither
// function has run then. A check that refuses the request still returns true, and the caller
// learns of it from the outcome.
bool Module::Call(const std::string& api, int version,
                  const std::string& method, APIRequest* request,
                  APIResponse* response, CallOutcome* outcome,
                  std::string* error, const RequestContext& context) const {
  const APITableEntry* handler = FindHandler(api, version, method);
  const APICheckTableEntry* check = FindCheck(api, version, method);
  const std::string what =
      api + " version " + std::to_string(version) + " method " + method;
  if (handler == nullptr || handler->handler == nullptr) {
    SetError(error, "no handler row for " + what);
    return false;
  }
  if (check == nullptr || check->check == nullptr) {
    SetError(error, "no check row for " + what);
    return false;
  }
  CallOutcome result;
  {
    RequestScope scope(response, context);
    result.check = check->check(request, response);
    if (result.check) {
      handler->handler(request, response);
      result.handled = true;
    }
    // Must run inside this block: the recorded calls are taken out before the scope ends, while
    // `result` outlives it.
    result.delegated = scope.TakeCalls();
  }
  if (outcome != nullptr) *outcome = std::move(result);
  return true;
}

// Scopes nest like a stack: if B is created while A is current, B keeps A as its outer scope and
// puts it back on destruction. They must therefore end in reverse order, on the thread that
// created them.
RequestScope::RequestScope(APIResponse* response, RequestContext context)
    : response_(response),
      context_(std::move(context)),
      outer_(t_current_scope) {
  t_current_scope = this;
}

RequestScope::~RequestScope() { t_current_scope = outer_; }

RequestScope* RequestScope::Current() { return t_current_scope; }

Json::Value DelegatedCallToJson(const DelegatedCall& call) {
  Json::Value json(Json::objectValue);
  json["api"] = call.api;
  json["version"] = call.version;
  json["method"] = call.method;
  json["params"] = call.params;
  json["user"] = call.user;
  json["euid"] = static_cast<Json::UInt>(call.euid);
  json["egid"] = static_cast<Json::UInt>(call.egid);
  return json;
}

}  // namespace QELD
