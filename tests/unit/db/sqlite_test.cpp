// The RAII wrapper: errors with extended codes, binding and reading values, statement reuse,
// transactions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/sqlite.h"

namespace quillaby::db {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh in-memory database: id is SQLite's rowid alias, v has no declared type so
// it keeps the storage class of whatever is bound, and u is unique.
class SqliteTest : public ::testing::Test {
  protected:
    void SetUp() override { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v, u TEXT UNIQUE)"); }
    Connection db{":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
};

TEST_F(SqliteTest, ErrorsCarryExtendedCodeAndContext) {
    // Seeds u = 'a' so that repeating this insert in the first case breaks the UNIQUE constraint.
    db.exec("INSERT INTO t(u) VALUES ('a')");
    const struct {
        const char* sql;
        int extendedCode;
        const char* messagePart;
    } cases[] = {
        {"INSERT INTO t(u) VALUES ('a')", SQLITE_CONSTRAINT_UNIQUE,
         "UNIQUE constraint failed: t.u"},
        {"INSERT INTO t(id) VALUES (1), (1)", SQLITE_CONSTRAINT_PRIMARYKEY, "t.id"},
        {"SELECT * FROM missing", SQLITE_ERROR, "no such table: missing"},
        {"SELEC 1", SQLITE_ERROR, "syntax error"},
    };
    for (const auto& tc : cases) {
        try {
            // The second argument is context that the error message must start with, as "testing:
            // ".
            db.exec(tc.sql, "testing");
            ADD_FAILURE() << tc.sql << " succeeded";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.extendedCode(), tc.extendedCode) << e.what();
            EXPECT_THAT(e.what(), ::testing::StartsWith("testing: "));
            EXPECT_THAT(e.what(), HasSubstr(tc.messagePart));
        }
        // The same failure through a prepared statement.
        try {
            // The constructor sits inside the try because syntax and missing-table errors come
            // from preparing, while constraint errors come from running.
            Statement st(db, tc.sql);
            st.run();
            ADD_FAILURE() << tc.sql << " succeeded";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.extendedCode(), tc.extendedCode) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(tc.messagePart));
        }
    }
}

// The magnitude of -9007199254740993 is above 2^53, so reading back the same value shows the
// integer never went through a double.
TEST_F(SqliteTest, BindsAndReadsEveryType) {
    Statement insert(db, "INSERT INTO t(id, v) VALUES (?, ?)");
    const struct {
        std::int64_t id;
        void (*bindValue)(Statement&);
    } rows[] = {
        {1, [](Statement& s) { s.bind(2, std::int64_t{-9007199254740993}); }},
        {2, [](Statement& s) { s.bind(2, 2.5); }},
        {3, [](Statement& s) { s.bind(2, std::string_view("caf\xc3\xa9\0x", 7)); }},
        {4, [](Statement& s) { s.bind(2, nullptr); }},
    };
    for (const auto& row : rows) {
        // Reset comes before binding so the one prepared insert runs once per row; both parameters
        // are bound again each time.
        insert.reset();
        insert.bind(1, row.id);
        row.bindValue(insert);
        insert.run();
    }
    // typeof(v) is aliased so the storage class can be read by column name, next to the value.
    Statement select(db, "SELECT id, v, typeof(v) AS type FROM t ORDER BY id");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column("v").getInt64(), -9007199254740993);
    EXPECT_EQ(select.column("type").getText(), "integer");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column("v").getDouble(), 2.5);
    EXPECT_EQ(select.column("v").optionalDouble(), 2.5);
    ASSERT_TRUE(select.step());
    // The explicit length of 7 keeps the embedded NUL and the trailing 'x', so equality shows text
    // is bound and read by length, not up to the first NUL.
    EXPECT_EQ(select.column("v").getText(), std::string("caf\xc3\xa9\0x", 7));
    ASSERT_TRUE(select.step());
    EXPECT_TRUE(select.column("v").isNull());
    EXPECT_EQ(select.column("v").optionalInt64(), std::nullopt);
    EXPECT_EQ(select.column("v").optionalText(), std::nullopt);
    // After the fourth row, step reports the end of the results.
    EXPECT_FALSE(select.step());
    EXPECT_THROW(select.column("nope"), std::out_of_range);
    // Only indexes 0 to 2 exist, so 3 is out of range, just as the unknown name is.
    EXPECT_THROW(select.column(3), std::out_of_range);
}

TEST_F(SqliteTest, ResetReusesAStatementAndClearsBindings) {
    Statement st(db, "SELECT ?1 + 1 AS r");
    st.bindAll(std::int64_t{41});
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column("r").getInt64(), 42);
    // Reset alone leaves ?1 unbound, so it reads as NULL; the next check shows the binding was
    // cleared.
    st.reset();
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.column("r").isNull());  // NULL + 1
    st.reset();
    st.bindAll(std::int64_t{1});
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column(0).getInt64(), 2);
}

TEST_F(SqliteTest, MovedStatementStaysUsable) {
    Statement first(db, "SELECT 7");
    // The moved-from object must not finalize the handle that the moved-to object now uses.
    Statement moved = std::move(first);
    ASSERT_TRUE(moved.step());
    EXPECT_EQ(moved.column(0).getInt64(), 7);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
    const struct {
        bool commit;
        std::int64_t rows;
    } cases[] = {{false, 0}, {true, 1}};
    for (const auto& tc : cases) {
        // Emptying the table first means each case counts only its own insert.
        db.exec("DELETE FROM t");
        {
            Transaction tx(db, Transaction::Behavior::immediate);
            db.exec("INSERT INTO t(v) VALUES (1)");
            // Without commit, the transaction is left at the closing brace and its insert is
            // rolled back, so the count is 0.
            if (tc.commit) tx.commit();
        }
        Statement count(db, "SELECT COUNT(*) FROM t");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.column(0).getInt64(), tc.rows);
    }
}

TEST_F(SqliteTest, CloseIsIdempotentAndLaterUseFailsCleanly) {
    Statement alive(db, "SELECT 1");  // close_v2 defers until this statement goes
    db.close();
    // The second close must do nothing and must not throw.
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.exec("SELECT 1"), SqliteError);
    // Preparing a new statement on the closed connection also throws SqliteError.
    EXPECT_THROW(Statement(db, "SELECT 1"), SqliteError);
}

}  // namespace
}  // namespace quillaby::db
