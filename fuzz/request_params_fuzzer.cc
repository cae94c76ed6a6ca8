// Any text as a request parameter, read through every typed getter of the
// host, required and optional, with and without the parameter present.
//
// Input: the parameter's text, whole. The getters must agree with each
// other on what the text is: at most one of string, bool and array accepts
// it, and each accepted value is the one the JSON reading of the text gives.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "qeld/webapi.h"

namespace {

using QELD::APIParameter;
using QELD::APIRequest;

constexpr char kName[] = "p";
constexpr char kSizes[] = R"(["small", "medium", "large"])";

// A present parameter is always set; it is invalid exactly when rejected.
template <typename T>
void CheckPresent(const APIParameter<T>& holder, const T& fallback) {
  FUZZ_CHECK(holder.IsSet());
  if (holder.IsInvalid()) {
    FUZZ_CHECK(holder.Get(fallback) == fallback);
  } else {
    FUZZ_CHECK(holder.Get(fallback) == holder.Get());
  }
}

// A missing parameter: invalid only when required, never set, and Get
// gives the default.
template <typename T>
void CheckMissing(const APIParameter<T>& holder, bool required,
                  const T& fallback) {
  FUZZ_CHECK(!holder.IsSet());
  FUZZ_CHECK(holder.IsInvalid() == required);
  FUZZ_CHECK(holder.Get(fallback) == fallback);
}

bool RejectAll(const std::string&) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const APIRequest request({{kName, text}}, 0, "fuzz", "fuzz-session");
  const APIRequest empty({}, 0, "fuzz", "fuzz-session");
  const Json::Value parsed = QELD::WebAPIUtil::ParseJson(text);

  for (APIRequest::PARAM_NECESSITY necessity :
       {APIRequest::PARAM_REQUIRED, APIRequest::PARAM_OPTIONAL}) {
    const bool required = necessity == APIRequest::PARAM_REQUIRED;
    APIParameter<std::string> as_string =
        request.GetAndCheckString(kName, necessity, nullptr);
    APIParameter<bool> as_bool =
        request.GetAndCheckBool(kName, necessity, nullptr);
    APIParameter<Json::Value> as_array =
        request.GetAndCheckArray(kName, necessity, nullptr);
    APIParameter<Json::Value> as_unit_array =
        request.GetAndCheckUnitArray(kName, necessity, nullptr);
    CheckPresent(as_string, std::string("\x01"
                                        "fallback"));
    CheckPresent(as_bool, false);
    CheckPresent(as_bool, true);
    CheckPresent(as_array, Json::Value("fallback"));
    CheckPresent(as_unit_array, Json::Value("fallback"));

    const int accepted =
        !as_string.IsInvalid() + !as_bool.IsInvalid() + !as_array.IsInvalid();
    FUZZ_CHECK(accepted <= 1);
    FUZZ_CHECK(as_array.IsInvalid() == as_unit_array.IsInvalid());
    if (!as_bool.IsInvalid()) {
      FUZZ_CHECK(parsed.isBool() && parsed.asBool() == as_bool.Get());
    }
    if (!as_array.IsInvalid()) {
      FUZZ_CHECK(parsed.isArray() && parsed == as_array.Get());
      FUZZ_CHECK(as_unit_array.Get() == as_array.Get());
    }
    if (!as_string.IsInvalid()) {
      // JSON text that is not a string is never taken as one.
      FUZZ_CHECK(parsed.isNull() || parsed.isString());
      if (parsed.isString()) {
        FUZZ_CHECK(as_string.Get() == parsed.asString());
      } else {
        FUZZ_CHECK(as_string.Get() == text);  // plain text stands for itself
      }
    } else {
      FUZZ_CHECK(!parsed.isString());
    }

    // A validator only ever narrows what the getter accepted.
    APIParameter<std::string> validated =
        request.GetAndCheckString(kName, necessity, RejectAll);
    FUZZ_CHECK(validated.IsSet() && validated.IsInvalid());

    const bool belongs = QELD::APIValidator::IsBelong(
        as_string, QELD::WebAPIUtil::ParseJson(kSizes));
    if (belongs) {
      const std::string value = as_string.Get();
      FUZZ_CHECK(value == "small" || value == "medium" || value == "large");
    }

    CheckMissing(empty.GetAndCheckString(kName, necessity, nullptr), required,
                 std::string("default"));
    CheckMissing(empty.GetAndCheckBool(kName, necessity, nullptr), required,
                 true);
    CheckMissing(empty.GetAndCheckArray(kName, necessity, nullptr), required,
                 Json::Value());
    CheckMissing(empty.GetAndCheckUnitArray(kName, necessity, nullptr),
                 required, Json::Value());
    // Another name than the one present counts as missing.
    CheckMissing(request.GetAndCheckString(text + "x", necessity, nullptr),
                 required, std::string());
  }
  return 0;
}
