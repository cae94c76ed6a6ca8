// The message table's shape check, row by row: whatever type a row
// describes, the smallest message it allows passes, and an unknown member,
// a missing or mistyped one, a descriptor too many or too few and a body
// where none may go are refused; and a process that said which party it
// is takes only the records meant for it.
#include "host/ipc/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace quarn_ipc {
namespace {

Json::Value ValueOf(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return true;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUInt:
    case Kind::kUInt64:
      return 0;
    case Kind::kString:
      return "x";
    case Kind::kArray:
      return Json::Value(Json::arrayValue);
    case Kind::kObject:
      return Json::Value(Json::objectValue);
  }
  return Json::Value();
}

// A value of another kind than `kind`.
Json::Value WrongFor(Kind kind) {
  return kind == Kind::kString ? Json::Value(1) : Json::Value("1");
}

// The least the row allows: its required members, its fewest descriptors.
Message Smallest(const Shape& shape) {
  Message m;
  m.type = shape.type;
  for (const Member& member : shape.members) {
    if (member.required) m.meta[member.name] = ValueOf(member.kind);
  }
  for (size_t i = 0; i < shape.min_fds; ++i) {
    m.fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  return m;
}

TEST(TableTest, EveryRowRefusesWhatItDoesNotAllow) {
  std::set<Type> seen;
  for (const Shape& shape : MessageTable()) {
    SCOPED_TRACE(shape.name);
    EXPECT_TRUE(seen.insert(shape.type).second) << "two rows for one type";
    EXPECT_EQ(ShapeOf(shape.type), &shape);
    std::string why;
    EXPECT_TRUE(CheckShape(Smallest(shape), &why)) << why;

    Message unknown = Smallest(shape);
    unknown.meta["no_such_member"] = 1;
    EXPECT_FALSE(CheckShape(unknown, &why));
    EXPECT_NE(why.find("no_such_member"), std::string::npos) << why;

    Message too_many = Smallest(shape);
    for (size_t i = too_many.fds.size(); i <= shape.max_fds; ++i) {
      too_many.fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    EXPECT_FALSE(CheckShape(too_many)) << "descriptors";
    if (shape.min_fds > 0) {
      Message too_few = Smallest(shape);
      too_few.fds.pop_back();
      EXPECT_FALSE(CheckShape(too_few)) << "descriptors";
    }

    Message body = Smallest(shape);
    body.body = "x";
    EXPECT_EQ(CheckShape(body), shape.body);

    for (const Member& member : shape.members) {
      SCOPED_TRACE(member.name);
      Message wrong = Smallest(shape);
      wrong.meta[member.name] = WrongFor(member.kind);
      EXPECT_FALSE(CheckShape(wrong));
      if (member.required) {
        Message missing = Smallest(shape);
        missing.meta.removeMember(member.name);
        EXPECT_FALSE(CheckShape(missing));
      }
    }
    // A request names the type of its answer, which has a row.
    if (shape.answer != Type::kInvalid) {
      EXPECT_NE(ShapeOf(shape.answer), nullptr);
    }
  }
}

TEST(TableTest, ABodyDescriptorMustNameOneWithoutInlineBytes) {
  const Shape* reply = ShapeOf(Type::kDecodeReply);
  ASSERT_NE(reply, nullptr);
  Message m = Smallest(*reply);
  m.meta["body_fd"] = 0;
  EXPECT_FALSE(CheckShape(m));  // no descriptor
  m.fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(CheckShape(m));
  m.body = "x";
  EXPECT_FALSE(CheckShape(m));  // both
}

TEST(TableTest, ATypeWithoutARowIsRefused) {
  Message m;
  m.type = static_cast<Type>(999);
  std::string why;
  EXPECT_FALSE(CheckShape(m, &why));
  EXPECT_NE(why.find("999"), std::string::npos);
}

// Each row in a process of each party: taken by its receivers alone, and
// the refusal names both sides. In a child, since the party is the whole
// process's.
TEST(TableTest, AProcessTakesOnlyTheRecordsForItsParty) {
  const Party kParties[] = {
      Party::kFront,      Party::kWorker,    Party::kDecoder, Party::kKeeper,
      Party::kSupervisor, Party::kIndexer,   Party::kCommand, Party::kLogWriter,
      Party::kLogin,      Party::kZipWriter,
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int wrong = 0;
    for (Party party : kParties) {
      SetOwnParty(party);
      for (const Shape& shape : MessageTable()) {
        std::string why;
        const bool taken = CheckShape(Smallest(shape), &why);
        const bool meant = shape.receivers.Has(party);
        if (taken != meant) ++wrong;
        if (!meant && why.find(std::string("not the ") + PartyName(party)) ==
                          std::string::npos) {
          ++wrong;
        }
      }
    }
    _exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A request from the front reaches the workers and the login process.
  const Shape* request = ShapeOf(Type::kHttpRequest);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->receivers.Has(Party::kLogin));
  EXPECT_EQ(ShapeOf(Type::kHttpStreamEnd)->senders.Names(),
            "worker or zip writer");
}

}  // namespace
}  // namespace quarn_ipc
