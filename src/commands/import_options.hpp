#pragma once
// Where an import lands: the `options` argument of every import commit.

#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-core/src/split_rule.hpp"
#include "epub-store/src/import.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

struct ImportOptions {
    std::optional<std::string> book_id;  // empty counts as absent
    bool create_book = false;            // read and checked; no import acts on it
    std::optional<std::string> book_title;
    std::optional<std::string> author;
    std::optional<core::SplitRule> rule;
    bool append = true;  // read and checked; chapters always go after the existing ones

    // The existing book the import extends, or none for a new book.
    std::optional<std::string_view> target_book_id() const;

    bool operator==(const ImportOptions&) const = default;
};

// The object form (camelCase keys, unknown keys ignored, null texts and rule
// absent) or the array form (up to six values in field order).
core::Result<ImportOptions> read_import_options(const core::json::Value& v);

// The argument `key` (normally "options") of a call, with the argument
// reader's error text on failure.
core::Result<ImportOptions> arg_import_options(const Args& args, std::string_view key = "options");

// The store's document-writer target for these options.
store::ImportTarget import_target(const ImportOptions& o);

}  // namespace kordo::app
