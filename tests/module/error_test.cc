/*
 * Checks the two texts an Error carries: the runtime_error base holds the full message with the
 * code, while the virtual what() answers with just the reason. An empty reason gives the same
 * message as none.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qeldquarn {
namespace {

struct ErrorCase {
  Error::ErrorCode code;
  const char* reason;  // null: the constructor that takes only a code
  const char* message;
};

TEST(ErrorTest, ComposesMessageAndAnswersWithReason) {
  const ErrorCase cases[] = {
      {Error::ERR_INVALID_PARAM, nullptr, "QeldQuarn error, code=120"},
      {Error::ERR_CREDENTIALS, "x", "QeldQuarn error, code=503, reason=[x]"},
      {Error::ERR_CREDENTIALS, "", "QeldQuarn error, code=503"},
      {Error::ERR_UNKNOWN, "a]b", "QeldQuarn error, code=117, reason=[a]b]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.message);
    const Error error = c.reason ? Error(c.code, c.reason) : Error(c.code);
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(error.GetReason(), c.reason ? c.reason : "");
    // The qualified call bypasses the override and reads the base's message; the call through
    // `as_std` below is virtual and gets the reason.
    EXPECT_STREQ(error.std::runtime_error::what(), c.message);
    const std::exception& as_std = error;
    EXPECT_STREQ(as_std.what(), c.reason ? c.reason : "");
  }
}

}  // namespace
}  // namespace qeldquarn
