/*
 * Brings a library database to the shape the program expects, in an order that matters: the script
 * creates missing tables and indexes, column steps extend a books table that already existed, and
 * the defaults are filled last. The column and default steps first look whether anything is
 * missing and open a savepoint only then, so the sequence can be repeated on every start. The
 * first error ends it and goes back to the caller; a later run picks up whatever is still missing.
 */
#include "epub-store/src/schema.hpp"

#include <string>

#include "epub-core/src/base/product.hpp"

namespace kordo::store {

// foreign_keys and synchronous hold for one connection and are not stored in the file, so a
// connection that relies on the ON DELETE CASCADE rules needs them set itself. SQLite ignores a
// change of foreign_keys inside a transaction, so run the script outside one. staged_texts and
// hidden_chapters deliberately carry no foreign keys in their declarations: their rows outlive a
// deleted chapter, which lets a rewrite's publish report it as gone. The unique index on assets
// allows one row per content within a book, but rows with a NULL book_id never collide, since
// SQLite treats NULLs as distinct.
const std::string_view SCHEMA_SQL = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA synchronous = NORMAL;

CREATE TABLE IF NOT EXISTS books (
  id                  TEXT PRIMARY KEY,
  title               TEXT NOT NULL,
  author              TEXT NOT NULL,
  description         TEXT NOT NULL DEFAULT '',
  language            TEXT NOT NULL DEFAULT 'zh-CN',
  identifier          TEXT NOT NULL DEFAULT '',
  isbn                TEXT,
  publisher           TEXT,
  pubdate             TEXT,
  subject             TEXT,
  category            TEXT,
  rights              TEXT,
  source              TEXT,
  coverage            TEXT,
  relation            TEXT,
  format              TEXT,
  contributor         TEXT,
  series_name         TEXT,
  series_position     INTEGER,
  status              TEXT NOT NULL DEFAULT 'draft',
  reading_minutes     INTEGER NOT NULL DEFAULT 0,
  word_count          INTEGER NOT NULL DEFAULT 0,
  cover_asset_id      TEXT,
  thumbnail_asset_id  TEXT,
  template_id         TEXT,
  extra_css           TEXT NOT NULL DEFAULT '',
  typography_json     TEXT NOT NULL DEFAULT '{}',
  metadata_json       TEXT NOT NULL DEFAULT '{}',
  legacy_zqe_path     TEXT,
  legacy_schema       TEXT,
  created_at          TEXT NOT NULL,
  updated_at          TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chapters (
  id            TEXT PRIMARY KEY,
  book_id       TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  parent_id     TEXT REFERENCES chapters(id) ON DELETE CASCADE,
  level         INTEGER NOT NULL DEFAULT 1,
  sort_no       INTEGER NOT NULL,
  title         TEXT NOT NULL,
  content_html  TEXT NOT NULL DEFAULT '',
  content_text  TEXT NOT NULL DEFAULT '',
  word_count    INTEGER NOT NULL DEFAULT 0,
  checksum      TEXT,
  created_at    TEXT NOT NULL,
  updated_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chapters_book_sort ON chapters(book_id, sort_no);
CREATE INDEX IF NOT EXISTS idx_chapters_parent ON chapters(book_id, parent_id, sort_no);
CREATE INDEX IF NOT EXISTS idx_chapters_parent_id ON chapters(parent_id);
-- A book's order read without its rows.
CREATE INDEX IF NOT EXISTS idx_chapters_book_order ON chapters(book_id, sort_no, id);

CREATE TABLE IF NOT EXISTS assets (
  id           TEXT PRIMARY KEY,
  book_id      TEXT REFERENCES books(id) ON DELETE CASCADE,
  kind         TEXT NOT NULL,
  rel_path     TEXT NOT NULL,
  mime         TEXT NOT NULL,
  bytes        INTEGER NOT NULL DEFAULT 0,
  width        INTEGER,
  height       INTEGER,
  sha256       TEXT NOT NULL,
  alt_text     TEXT NOT NULL DEFAULT '',
  legacy_name  TEXT,
  created_at   TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_sha ON assets(book_id, sha256);

CREATE TABLE IF NOT EXISTS templates (
  id           TEXT PRIMARY KEY,
  name         TEXT NOT NULL,
  description  TEXT NOT NULL DEFAULT '',
  css          TEXT NOT NULL DEFAULT '',
  is_builtin   INTEGER NOT NULL DEFAULT 0,
  preview      TEXT,
  created_at   TEXT NOT NULL,
  updated_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS exports (
  id            TEXT PRIMARY KEY,
  book_id       TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  format        TEXT NOT NULL,
  path          TEXT NOT NULL,
  bytes         INTEGER,
  status        TEXT NOT NULL DEFAULT 'queued',
  options_json  TEXT NOT NULL DEFAULT '{}',
  created_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_exports_book_id ON exports(book_id);

CREATE TABLE IF NOT EXISTS snapshots (
  id            TEXT PRIMARY KEY,
  book_id       TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  reason        TEXT NOT NULL,
  payload_path  TEXT NOT NULL,
  bytes         INTEGER,
  created_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_snapshots_book_id ON snapshots(book_id);

-- New texts of chapters that a long rewrite (a clean-up of a whole book)
-- writes in steps; they replace the chapters' texts in one last step. A set
-- whose writer died is dropped at the next start.
CREATE TABLE IF NOT EXISTS staged_texts (
  set_id            TEXT NOT NULL,
  chapter_id        TEXT NOT NULL,
  seen_updated_at   TEXT NOT NULL,
  seen_checksum     TEXT,
  seen_title        TEXT NOT NULL,
  seen_text         TEXT NOT NULL,
  content_html      TEXT NOT NULL,
  content_text      TEXT NOT NULL,
  word_count        INTEGER NOT NULL,
  checksum          TEXT,
  updated_at        TEXT NOT NULL,
  PRIMARY KEY (set_id, chapter_id)
);

-- Chapters kept out of sight while a long write runs: the new chapters of a
-- split while they are written in steps ("staged", shown by the split's last
-- step) and a split's source between that step and the removal of its row
-- ("removed"). Every listing leaves them out. What a dead writer left here is
-- removed, chapters included, at the next start.
CREATE TABLE IF NOT EXISTS hidden_chapters (
  chapter_id  TEXT PRIMARY KEY,
  set_id      TEXT NOT NULL,
  kind        TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_hidden_chapters_set ON hidden_chapters(set_id);

CREATE TABLE IF NOT EXISTS settings (
  key         TEXT PRIMARY KEY,
  value_json  TEXT NOT NULL
);
)SQL";

// The text is built on the first call and kept until the program ends, so the returned reference
// stays valid; C++ makes that first construction thread-safe.
const std::string& default_rights_notice() {
    static const std::string notice =
        std::string("本书籍由 ") + std::string(core::PRODUCT_NAME) + " 制作。";
    return notice;
}

// "CREATE … IF NOT EXISTS" writes nothing when the object is there, and the
// WAL mode, once set, stays in the file: on a library that is up to date the
// script takes no write lock.
DbResult<void> run_schema(Connection& conn) { return conn.exec_batch(std::string(SCHEMA_SQL)); }

namespace {

// Walks the table's column list until the name matches. The comparison is exact although SQLite
// ignores case in column names: asking for "Category" when "category" exists answers false, and
// adding it would then fail as a duplicate. A missing books table gives no rows, hence false as
// well.
DbResult<bool> has_books_column(Connection& conn, std::string_view column) {
    auto st = conn.prepare("PRAGMA table_info(books)");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        // Each table_info row starts with the column's number, then its name, so the name is at
        // index 1.
        auto name = st->text(1);
        if (!name) return std::unexpected(name.error());
        if (*name == column) return true;
    }
}

// Any book whose rights, category or series position still needs its default.
DbResult<bool> book_defaults_missing(Connection& conn) {
    // These conditions must stay in step with the three updates in fill_book_defaults: one that no
    // update clears would make every start write, and one left out here would leave its rows
    // unfilled. The NULL tests are needed beside trim, because trim(NULL) is NULL and not ''.
    // SQLite's trim strips spaces only, so "  " counts as missing but a lone tab does not.
    auto found = conn.query_row<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM books WHERE rights IS NULL OR trim(rights) = '' "
        "OR category IS NULL OR trim(category) = '' OR series_position IS NULL)",
        [](const Statement& s) { return s.int64(0); });
    if (!found) return std::unexpected(found.error());
    return found->value_or(0) != 0;
}

}  // namespace

// Start-up only reads unless something must change: another process may hold
// the write lock for a long while (an import), and a start that only reads
// must not wait for it.
DbResult<void> ensure_books_column(Connection& conn, std::string_view column, std::string_view declaration) {
    // SQLite adds a NOT NULL column only when the declaration also gives a default other than
    // NULL, so a new call here must supply one. Rows already in the table then read as that
    // default: with import_pending they get 0 and stay visible in listings.
    auto has = has_books_column(conn, column);
    if (!has) return std::unexpected(has.error());
    if (*has) return {};
    return with_savepoint(conn, "ensure_books_column", [&]() -> DbResult<void> {
        // Looked at again under the write lock: another start may have added it.
        auto again = has_books_column(conn, column);
        if (!again) return std::unexpected(again.error());
        if (*again) return {};
        // Column names and declarations are the program's own constants, never input.
        return conn.exec_batch("ALTER TABLE books ADD COLUMN " + std::string(column) + " " +
                               std::string(declaration) + ";");
    });
}

// Each update repeats its own condition, so a book gets only the defaults it lacks. With rights "
// ", category "A" and series_position NULL, the rights become the notice, the position becomes 1
// and the category stays "A". Running it again finds nothing to fill.
DbResult<void> fill_book_defaults(Connection& conn) {
    auto missing = book_defaults_missing(conn);
    if (!missing) return std::unexpected(missing.error());
    if (!*missing) return {};
    return with_savepoint(conn, "fill_book_defaults", [&]() -> DbResult<void> {
        if (auto r = conn.execute("UPDATE books SET rights = ?1 WHERE rights IS NULL OR trim(rights) = ''",
                                  default_rights_notice());
            !r) {
            return std::unexpected(r.error());
        }
        if (auto r = conn.execute("UPDATE books SET category = ?1 WHERE category IS NULL OR trim(category) = ''",
                                  std::string_view("其他"));
            !r) {
            return std::unexpected(r.error());
        }
        // Only NULL counts as missing for this number; a stored 0 is kept.
        if (auto r = conn.execute("UPDATE books SET series_position = ?1 WHERE series_position IS NULL",
                                  std::int64_t{1});
            !r) {
            return std::unexpected(r.error());
        }
        return {};
    });
}

DbResult<void> migrate_library(Connection& conn) {
    if (auto r = run_schema(conn); !r) return r;
    // CREATE TABLE IF NOT EXISTS leaves an existing books table as it is, even when columns are
    // missing, so a column named in the script still needs its own step here to reach such a
    // library.
    if (auto r = ensure_books_column(conn, "extra_css", "TEXT NOT NULL DEFAULT ''"); !r) return r;
    if (auto r = ensure_books_column(conn, "template_id", "TEXT"); !r) return r;
    if (auto r = ensure_books_column(conn, "category", "TEXT"); !r) return r;
    // Non-zero while an import writes the book in steps: no listing shows it.
    if (auto r = ensure_books_column(conn, "import_pending", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
    // Must follow the category step: the query behind it names that column and would fail to
    // prepare on a table without it.
    return fill_book_defaults(conn);
}

}  // namespace kordo::store
