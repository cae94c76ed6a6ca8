// Request parameters: every one arrives as text; text that is a whole JSON
// text stands for that value, any other text for itself.
#include <memory>
#include <optional>

#include "qeld/webapi.h"

namespace QELD {
namespace {

// How a parameter's text reads.
enum class TextKind {
  kPlain,    // not JSON: the text stands for itself
  kJson,     // a whole JSON text
  kTooDeep,  // JSON nested deeper than the reader goes: read as nothing
};

TextKind ReadText(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // any value may stand at the top
  builder["rejectDupKeys"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), value, &errors)
               ? TextKind::kJson
               : TextKind::kPlain;
  } catch (const Json::Exception&) {
    // The reader throws past its nesting limit. Such text is still JSON,
    // so it must not pass as a plain string either.
    *value = Json::Value();
    return TextKind::kTooDeep;
  }
}

// Finds `name`, judges it with `accept` (the typed value, or nothing when
// the text is not acceptable) and then with `validator`.
template <typename T, typename Accept>
APIParameter<T> GetParameter(const APIRequest::Params& params,
                             const std::string& name,
                             APIRequest::PARAM_NECESSITY necessity,
                             bool (*validator)(const T&), Accept accept) {
  auto it = params.find(name);
  if (it == params.end()) {
    return APIParameter<T>(necessity != APIRequest::PARAM_OPTIONAL, false, T());
  }
  Json::Value json;
  const TextKind kind = ReadText(it->second, &json);
  if (kind == TextKind::kTooDeep) return APIParameter<T>(true, true, T());
  std::optional<T> value = accept(it->second, kind == TextKind::kJson, json);
  if (!value) return APIParameter<T>(true, true, T());
  bool invalid = validator != nullptr && !validator(*value);
  return APIParameter<T>(invalid, true, std::move(*value));
}

std::optional<Json::Value> AcceptArray(const std::string&, bool is_json,
                                       const Json::Value& json) {
  if (is_json && json.isArray()) return json;
  return std::nullopt;
}

}  // namespace

APIRequest::APIRequest(Params params, uid_t login_uid, std::string login_user,
                       std::string session_id)
    : params_(std::move(params)),
      login_uid_(login_uid),
      login_user_(std::move(login_user)),
      session_id_(std::move(session_id)) {}

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& name, PARAM_NECESSITY necessity,
    bool (*validator)(const std::string&)) const {
  return GetParameter<std::string>(
      params_, name, necessity, validator,
      [](const std::string& text, bool is_json,
         const Json::Value& json) -> std::optional<std::string> {
        if (!is_json) return text;
        if (json.isString()) return json.asString();
        return std::nullopt;
      });
}

APIParameter<bool> APIRequest::GetAndCheckBool(
    const std::string& name, PARAM_NECESSITY necessity,
    bool (*validator)(const bool&)) const {
  return GetParameter<bool>(params_, name, necessity, validator,
                            [](const std::string&, bool is_json,
                               const Json::Value& json) -> std::optional<bool> {
                              if (is_json && json.isBool())
                                return json.asBool();
                              return std::nullopt;
                            });
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(
    const std::string& name, PARAM_NECESSITY necessity,
    bool (*validator)(const Json::Value&)) const {
  return GetParameter<Json::Value>(params_, name, necessity, validator,
                                   AcceptArray);
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(
    const std::string& name, PARAM_NECESSITY necessity,
    bool (*validator)(const Json::Value&)) const {
  return GetParameter<Json::Value>(params_, name, necessity, validator,
                                   AcceptArray);
}

bool APIValidator::IsBelong(const APIParameter<std::string>& parameter,
                            const Json::Value& list) {
  if (!parameter.IsSet() || parameter.IsInvalid() || !list.isArray()) {
    return false;
  }
  const std::string value = parameter.Get();
  for (const Json::Value& item : list) {
    if (item.isString() && item.asString() == value) return true;
  }
  return false;
}

Json::Value WebAPIUtil::ParseJson(const std::string& text) {
  Json::Value value;
  if (ReadText(text, &value) != TextKind::kJson) return Json::Value();
  return value;
}

}  // namespace QELD
