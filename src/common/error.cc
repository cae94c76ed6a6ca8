#include "common/error.h"

#include <sstream>

namespace qeldquarn {
namespace {

std::string ComposeMessage(Error::ErrorCode code, const std::string& reason) {
  std::ostringstream message;
  message << "QeldQuarn error, code=" << static_cast<int>(code);
  if (!reason.empty()) message << ", reason=[" << reason << "]";
  return message.str();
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
