#pragma once
// The change log of recent versions, from the maker's web site.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::app {

// The whole check, both sources together, ends within this.
inline constexpr std::uint32_t CHANGELOG_DEADLINE_MS = 30000;

struct ChangelogEntry {
    std::string version, date, summary;
    std::vector<std::string> items;
};

struct ChangelogResult {
    std::string source_url;
    std::vector<ChangelogEntry> entries;
    std::optional<std::string> error;
};

// Asks the site's API, then its page, for at most `limit` entries; a failure
// of both is in `error`. Only over https (loopback excepted).
ChangelogResult fetch_changelog(std::string_view site, std::size_t limit, std::string_view locale,
                                std::uint32_t deadline_ms = CHANGELOG_DEADLINE_MS);

}  // namespace kordo::app
