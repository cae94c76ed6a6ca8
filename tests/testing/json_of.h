// JSON text read back as a value, for comparing answers in the tests.
#ifndef QELD_TESTING_JSON_OF_H_
#define QELD_TESTING_JSON_OF_H_

#include <json/json.h>

#include <memory>
#include <string>

namespace qeld_testing {

// The value `text` holds; null when it is not well-formed JSON.
inline Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) {
    return Json::Value();
  }
  return value;
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_JSON_OF_H_
