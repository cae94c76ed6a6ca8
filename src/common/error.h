// The module's one exception type: a code for the web client and a reason
// for the system log.
#ifndef QUARN_COMMON_ERROR_H_
#define QUARN_COMMON_ERROR_H_

#include <stdexcept>
#include <string>

namespace qeldquarn {

class Error : public std::runtime_error {
 public:
  enum ErrorCode {
    ERR_UNKNOWN = 117,
    ERR_INVALID_PARAM = 120,
    ERR_CREDENTIALS = 503,
  };

  explicit Error(ErrorCode code);
  Error(ErrorCode code, const std::string& reason);
  ~Error() override;

  // The reason alone, not the composed message of the base.
  const char* what() const noexcept override;
  ErrorCode GetCode() const { return code_; }
  std::string GetReason() const { return reason_; }

 private:
  ErrorCode code_;
  std::string reason_;
};

}  // namespace qeldquarn

#endif  // QUARN_COMMON_ERROR_H_
