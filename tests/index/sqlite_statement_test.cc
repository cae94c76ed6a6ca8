// The statement wrapper the stores share: every failure (a prepare, a
// bind, a step) reaches the caller, and a kept statement starts each run
// afresh.
#include <gtest/gtest.h>

#include <memory>

#include "host/sqlite/statement.h"

namespace quarn_sqlite {
namespace {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(Exec(db_,
                   "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                   "INSERT INTO t VALUES(1, 'one'), (2, 'two');"),
              SQLITE_OK);
    statements_.Reset(db_);
  }
  void TearDown() override {
    statements_.Clear();
    sqlite3_close(db_);
  }
  int64_t Rows() {
    Statement count(db_, "SELECT count(*) FROM t");
    EXPECT_EQ(count.Step(), SQLITE_ROW);
    return count.Int(0);
  }

  sqlite3* db_ = nullptr;
  Statements statements_;
};

TEST_F(StatementTest, EveryFailureIsAnsweredAndNothingRunsAfterIt) {
  struct Case {
    const char* name;
    const char* sql;
    int bind_at;  // where the text "x" goes
    int want;
  };
  const Case cases[] = {
      {"a bind past the parameters", "INSERT INTO t VALUES(?1, 'x')", 2,
       SQLITE_RANGE},
      {"no such table", "INSERT INTO missing VALUES(?1)", 1, SQLITE_ERROR},
      {"no statement at all", " ", 1, SQLITE_ERROR},
      {"a constraint", "INSERT INTO t VALUES(1, ?1)", 1, SQLITE_CONSTRAINT},
      {"a NULL where none may be", "INSERT INTO t VALUES(9, ?2)", 1,
       SQLITE_CONSTRAINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool kept : {true, false}) {
      Statement kept_run(statements_, c.sql);
      Statement own_run(db_, c.sql);
      Statement& run = kept ? kept_run : own_run;
      run.Bind(1, 7).BindText(c.bind_at, "x");
      EXPECT_EQ(run.Run(), c.want);
      EXPECT_EQ(run.error(), c.want);
      EXPECT_EQ(run.Step(), c.want) << "stepped again after its error";
    }
    EXPECT_EQ(Rows(), 2) << "a failed statement wrote a row";
  }
}

TEST_F(StatementTest, AKeptStatementStartsEachRunAfresh) {
  const char* const kSql = "SELECT v FROM t WHERE k = ?1 OR ?2 IS NULL";
  {
    Statement first(statements_, kSql);
    first.Bind(1, 2).BindText(2, "given");
    ASSERT_EQ(first.Step(), SQLITE_ROW);
    EXPECT_EQ(first.Text(0), "two");
    // Left part-way: its end resets it.
  }
  Statement second(statements_, kSql);
  second.Bind(1, 1);  // ?2 unbound: NULL again, every row
  ASSERT_EQ(second.Step(), SQLITE_ROW);
  EXPECT_EQ(second.Text(0), "one");
  ASSERT_EQ(second.Step(), SQLITE_ROW);
  EXPECT_EQ(second.Step(), SQLITE_DONE);

  // Blobs keep their bytes, NULs included; an empty text is no NULL.
  Statement blob(db_, "SELECT ?1, ?2 IS NULL, length(?2)");
  blob.BindBlob(1, std::string("a\0b", 3)).BindText(2, "");
  ASSERT_EQ(blob.Step(), SQLITE_ROW);
  EXPECT_EQ(blob.Blob(0), std::string("a\0b", 3));
  EXPECT_EQ(blob.Int(1), 0);
  EXPECT_EQ(blob.Int(2), 0);
}

}  // namespace
}  // namespace quarn_sqlite
