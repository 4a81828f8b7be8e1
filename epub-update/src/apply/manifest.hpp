#pragma once
// The update manifest "update.json" of the maker's download server, read and
// validated, and the small rules the update steps share: version order, URL
// joining, the count of changed files and sizes for people.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::update {

// The program's own version, against which updates are compared.
inline constexpr std::string_view CURRENT_VERSION = "3.0.6";

// The platform an update must be made for, as its manifest names it.
#if defined(__aarch64__)
inline constexpr std::string_view CURRENT_PLATFORM = "linux-arm64";
#else
inline constexpr std::string_view CURRENT_PLATFORM = "linux-x64";
#endif

struct RemoteFile {
    std::string path;    // validated, "/" separated, inside the installation
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

struct UpdateManifest {
    std::string version;  // trimmed, never empty
    std::string notes;
    std::string pub_date;
    std::optional<std::string> installer;
    std::vector<RemoteFile> files;  // by path in byte order, one entry per path
    // The program the update is for (its path in the installation, one of
    // `files`) and its platform; empty when the manifest names none.
    std::string program;
    std::string platform;
};

// One planned file: reason "new", "changed" or "same".
struct ChangedFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    std::string reason;
};

// Parses and validates the manifest text; the message names the first broken rule.
core::Result<UpdateManifest> parse_update_manifest(std::string_view text);

// A manifest path: trimmed, relative, "/" separated, no empty, "." or ".."
// segment, no control character. Answers the validated path.
core::Result<std::string> check_manifest_path(std::string_view path);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

std::string join_url_path(std::string_view base, std::string_view rel);
std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

// Files whose reason is not "same": their number and total size (saturating).
std::pair<std::uint64_t, std::uint64_t> count_changed_files(std::span<const ChangedFile> files);

// "1023 B", "1.0 KB", "1.0 MB".
std::string human_size(std::uint64_t bytes);

}  // namespace kordo::update
