#include "epub-store/src/db.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "epub-core/src/base/os_error.hpp"

namespace kordo::store {

namespace {

// A full or read-only disk in words, as the file errors say it; none when the
// failure is another.
const char* storage_words(sqlite3* db, int code) {
    const int primary = code & 0xFF;
    if (primary == SQLITE_FULL) return core::DISK_FULL_WORDS;
    if (primary == SQLITE_READONLY) return core::READ_ONLY_WORDS;
    if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
        switch (db ? sqlite3_system_errno(db) : 0) {
            case ENOSPC:
            case EDQUOT: return core::DISK_FULL_WORDS;
            case EROFS: return core::READ_ONLY_WORDS;
            default: break;
        }
        // A library on a read-only disk opens for reading only; its log files
        // then cannot be made, which SQLite says as "unable to open".
        if (db && sqlite3_db_readonly(db, "main") == 1) return core::READ_ONLY_WORDS;
    }
    return nullptr;
}

// Running out of memory is said in the words of every other such failure,
// whichever message it ends up in; so are a full and a read-only disk.
DbError error_of(sqlite3* db, int rc) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    if ((code & 0xFF) == SQLITE_NOMEM || (rc & 0xFF) == SQLITE_NOMEM) return DbError{code, "内存不足"};
    if (const char* words = storage_words(db, code ? code : rc)) return DbError{code, words};
    // A lock another process held past the wait, said as the system's own.
    if ((code & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_BUSY) return DbError{code ? code : rc, DB_BUSY_WORDS};
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return DbError{code, msg ? msg : sqlite3_errstr(rc)};
}

std::string_view storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::bind(int idx, std::string_view v) {
    note_bind(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int idx, Borrowed v) {
    note_bind(sqlite3_bind_text64(stmt_, idx, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
void Statement::bind(int idx, std::int64_t v) { note_bind(sqlite3_bind_int64(stmt_, idx, v)); }
void Statement::bind(int idx, double v) { note_bind(sqlite3_bind_double(stmt_, idx, v)); }
void Statement::bind(int idx, Null) { note_bind(sqlite3_bind_null(stmt_, idx)); }
void Statement::bind(int idx, std::span<const std::uint8_t> blob) {
    note_bind(sqlite3_bind_blob64(stmt_, idx, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

DbResult<bool> Statement::step() {
    // A value that could not be bound (out of memory for its copy) would run
    // the statement with NULL in its place.
    if (bind_rc_ != SQLITE_OK) {
        const int rc = std::exchange(bind_rc_, SQLITE_OK);
        return std::unexpected(error_of(nullptr, rc));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
}

DbResult<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}

DbResult<int> Statement::column_index(std::string_view name) const {
    int n = column_count();
    for (int i = 0; i < n; ++i) {
        if (column_name(i) == name) return i;
    }
    return db_fail(SQLITE_ERROR, fmt::format("Invalid column name: {}", name));
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

DbError Statement::type_error(int i, std::string_view wanted) const {
    (void)wanted;
    if (i < 0 || i >= column_count()) return DbError{SQLITE_RANGE, fmt::format("Invalid column index: {}", i)};
    return DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                storage_name(column_type(i)), i, column_name(i))};
}

DbResult<std::string> Statement::text(int i) const {
    if (i < 0 || i >= column_count() || column_type(i) != SQLITE_TEXT) return std::unexpected(type_error(i, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

DbResult<std::optional<std::string>> Statement::opt_text(int i) const {
    if (i >= 0 && i < column_count() && column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(i);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

DbResult<std::int64_t> Statement::int64(int i) const {
    if (i < 0 || i >= column_count() || column_type(i) != SQLITE_INTEGER) {
        return std::unexpected(type_error(i, "integer"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

DbResult<std::optional<std::int64_t>> Statement::opt_int64(int i) const {
    if (i >= 0 && i < column_count() && column_type(i) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int64(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

DbResult<double> Statement::real(int i) const {
    if (i < 0 || i >= column_count()) return std::unexpected(type_error(i, "real"));
    int t = column_type(i);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(i, "real"));
    return sqlite3_column_double(stmt_, i);
}

DbResult<std::vector<std::uint8_t>> Statement::blob(int i) const {
    if (i < 0 || i >= column_count()) return std::unexpected(type_error(i, "blob"));
    int t = column_type(i);
    if (t != SQLITE_BLOB && t != SQLITE_TEXT) return std::unexpected(type_error(i, "blob"));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    return std::vector<std::uint8_t>(p, p + n);
}

DbResult<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, WRITE_LOCK_WAIT_MS);
    // The library may have been written by someone else: what its schema
    // holds (triggers, views) may call no function with effects beyond the
    // database, and no statement may rewrite the schema behind SQLite's back.
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // A new library gets 16 KiB pages: most chapter rows then fit one page
    // rather than a chain of overflow pages, and an import writes a fifth of
    // the pages (the size of an existing library stays as it is). A page cache
    // of 8 MiB holds an import step's pages, so that none is written to the
    // log twice; the log is copied back every 2,500 pages (40 MiB of such pages).
    (void)sqlite3_exec(db, "PRAGMA page_size = 16384; PRAGMA cache_size = -8192; PRAGMA wal_autocheckpoint = 2500;",
                       nullptr, nullptr, nullptr);
    return Connection(db);
}

DbResult<Connection> Connection::open_memory() { return open(":memory:"); }

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close(db_);
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!stmt) return db_fail(SQLITE_MISUSE, "empty statement");
    return Statement(stmt, db_);
}

DbResult<void> Connection::exec_batch(const std::string& sql) {
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

}  // namespace kordo::store
