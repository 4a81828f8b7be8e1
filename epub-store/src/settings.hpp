#pragma once
// The settings table: one JSON text per dotted key. The store does not look
// inside keys or values; callers hold the connection's lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-store/src/db.hpp"

namespace kordo::store {

// The stored JSON text of `key`, or none.
DbResult<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);
// Inserts or replaces one value; answers the number of changed rows.
DbResult<int> write_setting(Connection& conn, std::string_view key, std::string_view value_json);
// Every (key, value text) pair, in the order the database yields them.
DbResult<std::vector<std::pair<std::string, std::string>>> read_all_settings(Connection& conn);

}  // namespace kordo::store
