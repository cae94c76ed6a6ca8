// The parameter convention of the typed getters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qeld/webapi.h"

namespace QELD {
namespace {

// Checks how the typed getters of APIRequest turn a parameter's raw text into a value, an invalid
// flag and a set flag. A table pairs texts with a getter and the outcome expected of it; Read
// calls the getter a row names and brings the differently typed parameters to one Result, which
// the loop compares with the row. Smaller tests cover validators, defaults, IsBelong and
// ParseJson. Requests are built straight from parameter maps, so no module or registered API takes
// part.
enum class Getter { kString, kBool, kArray, kUnitArray };
constexpr auto kReq = APIRequest::PARAM_REQUIRED;
constexpr auto kOpt = APIRequest::PARAM_OPTIONAL;

// The two flags are independent. A missing required parameter is invalid and not set, while text
// of the wrong type, such as 123 read as a string, is invalid and yet set.
struct Case {
  std::optional<std::string> text;  // nullopt: parameter absent
  Getter getter;
  APIRequest::PARAM_NECESSITY necessity;
  bool invalid;
  bool set;
  Json::Value value;  // what Get() returns when valid and set
};

// Items go through Json::Value's implicit conversions, so {1, true, Json::Value()} becomes the
// array [1,true,null].
Json::Value Array(std::initializer_list<Json::Value> items) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& item : items) array.append(item);
  return array;
}

struct Result {
  bool invalid;
  bool set;
  Json::Value value;
};

// Passes no validator, so the outcome rests on type and necessity alone. Strings and bools are
// wrapped in Json::Value so that one comparison serves all getters.
Result Read(const APIRequest& request, Getter getter,
            APIRequest::PARAM_NECESSITY necessity) {
  switch (getter) {
    case Getter::kString: {
      auto p = request.GetAndCheckString("p", necessity, nullptr);
      return {p.IsInvalid(), p.IsSet(), Json::Value(p.Get())};
    }
    case Getter::kBool: {
      auto p = request.GetAndCheckBool("p", necessity, nullptr);
      return {p.IsInvalid(), p.IsSet(), Json::Value(p.Get())};
    }
    case Getter::kArray: {
      auto p = request.GetAndCheckArray("p", necessity, nullptr);
      return {p.IsInvalid(), p.IsSet(), p.Get()};
    }
    case Getter::kUnitArray: {
      auto p = request.GetAndCheckUnitArray("p", necessity, nullptr);
      return {p.IsInvalid(), p.IsSet(), p.Get()};
    }
  }
  return {};
}

TEST(ParamsTest, ConventionTable) {
  const Json::Value none;  // placeholder where Get() is not looked at
  // In these rows necessity matters only when the parameter is absent: required then means
  // invalid, optional means valid but unset. Text that is present with the wrong type is invalid
  // even when optional, as with -1.5 read as a string.
  const Case cases[] = {
      // Absent.
      {std::nullopt, Getter::kString, kReq, true, false, none},
      {std::nullopt, Getter::kString, kOpt, false, false, Json::Value("")},
      {std::nullopt, Getter::kBool, kReq, true, false, none},
      {std::nullopt, Getter::kBool, kOpt, false, false, Json::Value(false)},
      {std::nullopt, Getter::kArray, kReq, true, false, none},
      {std::nullopt, Getter::kUnitArray, kOpt, false, false, Json::Value()},
      // Strings: a JSON string or any text that is not JSON.
      {"\"abc\"", Getter::kString, kReq, false, true, "abc"},
      {" \"a b\"\n", Getter::kString, kReq, false, true, "a b"},
      {"\"\\u00e9\\n\"", Getter::kString, kReq, false, true, "\xc3\xa9\n"},
      {"/share/music/a b.mp3", Getter::kString, kReq, false, true,
       "/share/music/a b.mp3"},
      {"", Getter::kString, kReq, false, true, ""},
      {"\"abc\" x", Getter::kString, kReq, false, true, "\"abc\" x"},
      {"[1,", Getter::kString, kReq, false, true, "[1,"},
      {"'abc'", Getter::kString, kReq, false, true, "'abc'"},
      {"123", Getter::kString, kReq, true, true, none},
      {"-1.5", Getter::kString, kOpt, true, true, none},
      {"true", Getter::kString, kReq, true, true, none},
      {"null", Getter::kString, kReq, true, true, none},
      {"[\"abc\"]", Getter::kString, kReq, true, true, none},
      {"{\"a\":1}", Getter::kString, kOpt, true, true, none},
      // Booleans: a JSON boolean only.
      {"true", Getter::kBool, kReq, false, true, true},
      {"false", Getter::kBool, kOpt, false, true, false},
      {" true ", Getter::kBool, kReq, false, true, true},
      {"\"true\"", Getter::kBool, kReq, true, true, none},
      {"1", Getter::kBool, kReq, true, true, none},
      {"yes", Getter::kBool, kReq, true, true, none},
      {"True", Getter::kBool, kReq, true, true, none},
      {"", Getter::kBool, kOpt, true, true, none},
      {"[true]", Getter::kBool, kReq, true, true, none},
      // Arrays: a JSON array only.
      {"[\"/a\",\"/b\"]", Getter::kArray, kReq, false, true,
       Array({"/a", "/b"})},
      {"[]", Getter::kArray, kReq, false, true, Json::Value(Json::arrayValue)},
      {"[1,true,null]", Getter::kUnitArray, kReq, false, true,
       Array({1, true, Json::Value()})},
      {"\"[1]\"", Getter::kArray, kReq, true, true, none},
      {"/a", Getter::kArray, kReq, true, true, none},
      {"{}", Getter::kUnitArray, kReq, true, true, none},
      {"[1] [2]", Getter::kArray, kReq, true, true, none},
      {"[1,]", Getter::kArray, kReq, true, true, none},
      {"/* c */ [1]", Getter::kUnitArray, kReq, true, true, none},
      {"1", Getter::kUnitArray, kOpt, true, true, none},
      // Deeper than the JSON reader goes: refused, not thrown at the host.
      {std::string(5000, '['), Getter::kArray, kReq, true, true, none},
      {std::string(5000, '['), Getter::kString, kReq, true, true, none},
  };
  for (const Case& c : cases) {
    APIRequest::Params params;
    // Only a row with text gets a map entry. Empty text gets one too, which keeps it apart from an
    // absent parameter: it is a valid, set string but an invalid bool.
    if (c.text) params["p"] = *c.text;
    APIRequest request(params, 1000, "alice", "sid");
    Result r = Read(request, c.getter, c.necessity);
    SCOPED_TRACE(testing::Message()
                 << "text=" << (c.text ? "'" + *c.text + "'" : "<absent>")
                 << " getter=" << static_cast<int>(c.getter)
                 << " necessity=" << c.necessity);
    EXPECT_EQ(r.invalid, c.invalid);
    EXPECT_EQ(r.set, c.set);
    // Values are compared for valid rows only. For an absent optional parameter that is the type's
    // own default: an empty string, false or null.
    if (!c.invalid) {
      EXPECT_EQ(r.value, c.value);
    }
  }
}

bool RejectAll(const std::string&) { return false; }
bool AcceptAll(const std::string&) { return true; }
bool NonEmpty(const Json::Value& v) { return !v.empty(); }

TEST(ParamsTest, ValidatorDecidesAfterTheType) {
  // The text abc is not JSON and so passes as a string, 5 is a JSON number and does not, and []
  // has the right type but no elements, which NonEmpty refuses.
  APIRequest request({{"s", "abc"}, {"a", "[]"}, {"n", "5"}}, 0, "u", "");
  auto rejected = request.GetAndCheckString("s", kReq, RejectAll);
  EXPECT_TRUE(rejected.IsInvalid());
  EXPECT_TRUE(rejected.IsSet());
  // A rejected parameter is set, yet Get returns the caller's fallback and not the refused text.
  EXPECT_EQ(rejected.Get("dflt"), "dflt");
  EXPECT_FALSE(request.GetAndCheckString("s", kReq, AcceptAll).IsInvalid());
  EXPECT_TRUE(request.GetAndCheckArray("a", kReq, NonEmpty).IsInvalid());
  // Not acceptable as a string: the validator does not rescue it.
  EXPECT_TRUE(request.GetAndCheckString("n", kReq, AcceptAll).IsInvalid());
}

TEST(ParamsTest, DefaultsWhenAbsent) {
  APIRequest request({}, 0, "u", "");
  APIParameter<std::string> size =
      request.GetAndCheckString("size", kOpt, nullptr);
  EXPECT_EQ(size.Get("small"), "small");
  // SetDefault changes what Get() without an argument returns for an unset parameter; without it
  // an absent string reads as empty.
  size.SetDefault("large");
  EXPECT_EQ(size.Get(), "large");
  APIParameter<std::string> fresh;
  EXPECT_FALSE(fresh.IsSet());
  EXPECT_FALSE(fresh.IsInvalid());
  EXPECT_EQ(request.GetAndCheckBool("animate", kOpt, nullptr).Get(true), true);
}

TEST(ParamsTest, IsBelongNeedsAValidMemberString) {
  Json::Value sizes = Array({"small", "medium", "large"});
  APIRequest request({{"ok", "medium"},
                      {"json", "\"large\""},
                      {"bad", "1"},
                      {"other", "huge"}},
                     0, "u", "");
  auto get = [&](const char* name) {
    return request.GetAndCheckString(name, kOpt, nullptr);
  };
  EXPECT_TRUE(APIValidator::IsBelong(get("ok"), sizes));
  EXPECT_TRUE(APIValidator::IsBelong(get("json"), sizes));
  EXPECT_FALSE(APIValidator::IsBelong(get("other"), sizes));
  EXPECT_FALSE(APIValidator::IsBelong(get("bad"), sizes));     // invalid
  EXPECT_FALSE(APIValidator::IsBelong(get("absent"), sizes));  // not set
  // A list of numbers holds no match, and a bare string is not taken for a list of one, even when
  // it equals the parameter.
  EXPECT_FALSE(APIValidator::IsBelong(get("ok"), Array({1, 2})));
  EXPECT_FALSE(APIValidator::IsBelong(get("ok"), Json::Value("medium")));
}

TEST(ParamsTest, ParseJson) {
  EXPECT_EQ(WebAPIUtil::ParseJson("{\"a\":[1]}")["a"][0].asInt(), 1);
  EXPECT_EQ(WebAPIUtil::ParseJson("\"x\""), Json::Value("x"));
  // Null is the result for text that does not parse, including a good value followed by more text.
  // The text null gives the same result, so callers cannot tell the two apart by the return value.
  EXPECT_TRUE(WebAPIUtil::ParseJson("not json").isNull());
  EXPECT_TRUE(WebAPIUtil::ParseJson("[1] x").isNull());
}

}  // namespace
}  // namespace QELD
