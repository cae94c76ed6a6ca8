#include "common/error.h"

#include <string>

namespace qeldquarn {
namespace {

// Plain string building rather than a string stream: clang calls the
// stream's out-of-line default constructor, which only newer C++ libraries
// have (GLIBCXX_3.4.26), and the module must load on older ones.
std::string ComposeMessage(Error::ErrorCode code, const std::string& reason) {
  std::string message =
      "QeldQuarn error, code=" + std::to_string(static_cast<int>(code));
  if (!reason.empty()) message += ", reason=[" + reason + "]";
  return message;
}

}  // namespace

Error::Error(ErrorCode code) : Error(code, std::string()) {}

Error::Error(ErrorCode code, const std::string& reason)
    : std::runtime_error(ComposeMessage(code, reason)),
      code_(code),
      reason_(reason) {}

Error::~Error() = default;

const char* Error::what() const noexcept { return reason_.c_str(); }

}  // namespace qeldquarn
