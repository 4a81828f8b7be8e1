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
// Keeps a copy of `stored`, a stored text that this version read only in
// part or not at all, as a JSON string under `copy_key`, so that a save
// replacing it with what was read loses nothing for good.
DbResult<void> keep_unread_copy(Connection& conn, std::string_view copy_key, std::string_view stored);
// Every (key, value text) pair, in the order the database yields them.
DbResult<std::vector<std::pair<std::string, std::string>>> read_all_settings(Connection& conn);

}  // namespace kordo::store
