#pragma once
// The library schema: one idempotent script run on every start, then the
// column migrations for libraries written by older versions.

#include <string_view>

#include "epub-store/src/db.hpp"

namespace kordo::store {

extern const std::string_view SCHEMA_SQL;

// "本书籍由 Kordo书籍制作 制作，请移步至 <maker's address> 下载最新版。"
const std::string& default_rights_notice();

DbResult<void> run_schema(Connection& conn);
DbResult<void> ensure_books_column(Connection& conn, std::string_view column, std::string_view declaration);
DbResult<void> fill_book_defaults(Connection& conn);

// The whole start-up sequence: schema, the three columns, the defaults.
DbResult<void> migrate_library(Connection& conn);

}  // namespace kordo::store
