/*
 * Fixes the order of a request: a throw from ParseParams, Execute or FormOutput leaves Run before
 * success is set or a child forked, so PostActions runs only after all three have finished.
 */
#include "webapi/quarn_api.h"

#include "common/quarn_common.h"
#include "common/sdk/task.h"
#include "qeld/proc.h"

namespace qeldquarn {
namespace webapi {

QuarnAPI::QuarnAPI(QELD::APIRequest* request, QELD::APIResponse* response)
    : request_(request),
      response_(response),
      enable_output_(true),
      uid_(request->GetLoginUID()),
      session_id_(request->GetSessionID()),
      credentials_(request->GetLoginUserName()),
      result_() {}

QuarnAPI::~QuarnAPI() {}

void QuarnAPI::Run() {
  ParseParams();
  Execute();
  FormOutput();
  if (enable_output_) response_->SetSuccess(result_);
  sdk::ForkTask post_actions(QELD_FORK_DETACHED);
  // The captured pointer stays valid in the child, which works on its own copy of this object.
  post_actions.DoTask([this] { PostActions(); });
}

}  // namespace webapi
}  // namespace qeldquarn
