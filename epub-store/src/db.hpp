#pragma once
// A thin SQLite layer: one connection, statements prepared per call and
// finalised after, values always bound, and the savepoint helper.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kordo::store {

// A database failure; `message` is its display text (SQLite's own message for
// failures that SQLite reports).
struct DbError {
    int code = SQLITE_ERROR;
    std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

inline std::unexpected<DbError> db_fail(int code, std::string message) {
    return std::unexpected<DbError>(DbError{code, std::move(message)});
}

// How a savepoint failure is given to a caller whose own error type is E.
template <class E>
E db_error_as(DbError e);
template <>
inline DbError db_error_as<DbError>(DbError e) { return e; }
template <>
inline std::string db_error_as<std::string>(DbError e) { return std::move(e.message); }

class Connection;

// A SQL value to bind.
struct Null {};

class Statement {
public:
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), bind_rc_(std::exchange(o.bind_rc_, SQLITE_OK)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    void bind(int idx, std::string_view v);
    // Text bound without a copy: the caller keeps it alive and unchanged
    // until the statement has run (a chapter's text may be tens of megabytes).
    struct Borrowed {
        std::string_view text;
    };
    void bind(int idx, Borrowed v);
    void bind(int idx, const char* v) { bind(idx, std::string_view(v)); }
    void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
    void bind(int idx, std::int64_t v);
    void bind(int idx, int v) { bind(idx, static_cast<std::int64_t>(v)); }
    void bind(int idx, double v);
    void bind(int idx, Null);
    void bind(int idx, std::span<const std::uint8_t> blob);
    template <class T>
    void bind(int idx, const std::optional<T>& v) {
        if (v) bind(idx, *v); else bind(idx, Null{});
    }
    template <class... A>
    void bind_all(const A&... args) {
        int i = 1;
        (bind(i++, args), ...);
    }

    // Back to the start, keeping the bound values, for the next run.
    void reset() { sqlite3_reset(stmt_); }

    // Steps once: true when a row is ready.
    DbResult<bool> step();
    // Steps to the end, ignoring rows.
    DbResult<void> run();

    int column_count() const;
    std::string column_name(int i) const;
    // Index of a result column by name, or the error "Invalid column name: x".
    DbResult<int> column_index(std::string_view name) const;
    int column_type(int i) const;

    // Typed reads of the current row. A NULL in a required column or a value of
    // another storage class is an error naming the column.
    DbResult<std::string> text(int i) const;
    DbResult<std::optional<std::string>> opt_text(int i) const;
    DbResult<std::int64_t> int64(int i) const;
    DbResult<std::optional<std::int64_t>> opt_int64(int i) const;
    DbResult<double> real(int i) const;
    DbResult<std::vector<std::uint8_t>> blob(int i) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    DbError type_error(int i, std::string_view wanted) const;
    void note_bind(int rc);
    sqlite3_stmt* stmt_;
    sqlite3* db_;
    int bind_rc_ = SQLITE_OK;  // the first bind that failed since the last step
};

class Connection {
public:
    // Opens read-write, creating the file when missing, with URI names allowed,
    // extended result codes on, SQLite's own mutex off and WRITE_LOCK_WAIT_MS of
    // waiting for a lock held by another process.
    static DbResult<Connection> open(const std::filesystem::path& path);
    static DbResult<Connection> open_memory();

    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    DbResult<Statement> prepare(std::string_view sql);
    // Runs a batch of statements, stopping at the first failure.
    DbResult<void> exec_batch(const std::string& sql);

    // Prepares, binds and runs one statement; answers the number of changed rows.
    template <class... A>
    DbResult<int> execute(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        return changes();
    }

    // Prepares, binds and runs a query, mapping each row with `fn(const Statement&)`
    // which answers DbResult<T>.
    template <class T, class Fn, class... A>
    DbResult<std::vector<T>> query(std::string_view sql, Fn&& fn, const A&... args) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        std::vector<T> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto v = fn(*st);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }

    // The first row mapped with `fn`, or none.
    template <class T, class Fn, class... A>
    DbResult<std::optional<T>> query_row(std::string_view sql, Fn&& fn, const A&... args) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<T>{};
        auto v = fn(*st);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }

    int changes() const;
    bool in_transaction() const;
    DbError last_error() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// How long a writer waits for another process's write lock before it reports
// "database is locked": long enough for an import or a big save in the window
// to finish. Readers never wait (the library is in WAL mode).
inline constexpr int WRITE_LOCK_WAIT_MS = 30000;
// What a writer that waited so long in vain says: another process kept the
// library's write lock, and nothing of this change was written.
inline constexpr const char* DB_BUSY_WORDS = "数据库正忙：另一个进程（窗口或命令行调用）正在写入书库，本次修改没有保存，请稍后重试";

// Runs `body()` (answering std::expected<T, E>) as one unit of work.
// Outermost, it is an immediate transaction ("BEGIN IMMEDIATE"): the write
// lock is taken before the body reads anything, so a read-modify-write never
// works from rows another process changes meanwhile. Inside an open
// transaction it is "SAVEPOINT name;". Success commits or releases; any error
// rolls back, and no transaction is left open behind the outermost unit, not
// even when the commit itself fails.
template <class Body>
auto with_savepoint(Connection& conn, std::string_view name, Body&& body) -> decltype(body()) {
    using R = decltype(body());
    using E = typename R::error_type;
    const std::string n(name);
    const bool outermost = !conn.in_transaction();
    auto rollback = [&] {
        if (outermost) {
            if (conn.in_transaction()) (void)conn.exec_batch("ROLLBACK;");
        } else {
            (void)conn.exec_batch("ROLLBACK TO SAVEPOINT " + n + "; RELEASE SAVEPOINT " + n + ";");
        }
    };
    if (auto r = conn.exec_batch(outermost ? std::string("BEGIN IMMEDIATE;") : "SAVEPOINT " + n + ";"); !r) {
        return std::unexpected(db_error_as<E>(std::move(r.error())));
    }
    R result = body();
    if (!result) {
        rollback();
        return result;
    }
    if (auto r = conn.exec_batch(outermost ? std::string("COMMIT;") : "RELEASE SAVEPOINT " + n + ";"); !r) {
        rollback();
        return std::unexpected(db_error_as<E>(std::move(r.error())));
    }
    return result;
}

}  // namespace kordo::store
