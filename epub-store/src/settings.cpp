/*
 * Reads and writes the settings table with single statements on the caller's connection, opening
 * no transaction of its own. A key that is not stored is an empty optional, apart from a database
 * error.
 */
#include "epub-store/src/settings.hpp"

#include "epub-core/src/base/json.hpp"

namespace kordo::store {

DbResult<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
    return conn.query_row<std::string>(
        "SELECT value_json FROM settings WHERE key = ?1", [](const Statement& row) { return row.text(0); }, key);
}

// The upsert changes an existing row in place, so the count is 1 for a new key and for a replaced
// one, even when the text is the same.
DbResult<int> write_setting(Connection& conn, std::string_view key, std::string_view value_json) {
    return conn.execute(
        "INSERT INTO settings (key, value_json) VALUES (?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
        key, value_json);
}

DbResult<void> keep_unread_copy(Connection& conn, std::string_view copy_key, std::string_view stored) {
    // Quoting the text as a JSON string keeps value_json valid even when the original is broken:
    // {"a": is stored as "{\"a\":".
    const std::string copy = core::json::to_string(core::json::Value::make_string(std::string(stored)));
    if (auto r = write_setting(conn, copy_key, copy); !r) return std::unexpected(r.error());
    return {};
}

DbResult<std::vector<std::pair<std::string, std::string>>> read_all_settings(Connection& conn) {
    using Pair = std::pair<std::string, std::string>;
    return conn.query<Pair>("SELECT key, value_json FROM settings", [](const Statement& row) -> DbResult<Pair> {
        auto k = row.text(0);
        if (!k) return std::unexpected(k.error());
        auto v = row.text(1);
        if (!v) return std::unexpected(v.error());
        return Pair{std::move(*k), std::move(*v)};
    });
}

}  // namespace kordo::store
