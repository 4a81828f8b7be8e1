/*
 * Parses an update manifest from JSON into a checked structure, and holds helpers for comparing
 * versions, building URLs and totalling downloads. Parsing has two stages: the raw readers copy
 * JSON fields into plain structs and check their shape, then parse_update_manifest trims and
 * validates the values. Errors pass up as core::Result, and the first one ends the parse, so a
 * manifest is accepted whole or refused. The remaining functions keep no state and work on their
 * arguments alone.
 */
#include "epub-update/src/apply/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

namespace json = core::json;

namespace {


core::Result<RemoteFile> read_remote_file(const json::Value& v) {
    // The lambda picks its target by position in this table, so the order here, the index tests
    // and the loop over `seen` must change together.
    static constexpr json::Field fields[] = {{"path"}, {"sha256"}, {"size"}};
    RemoteFile f;
    std::vector<bool> seen;
    auto r = json::visit_record(
        v, fields, "struct RemoteFile",
        [&](std::size_t i, const json::Value& item) -> core::Result<void> {
            if (i == 0) return json::read_into(f.path, item);
            if (i == 1) return json::read_into(f.sha256, item);
            return json::read_into(f.size, item);
        },
        &seen);
    if (!r) return core::fail(r.error());
    // All three fields are required; an entry lacking one makes the whole manifest fail.
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) return core::fail(json::missing_field(fields[i].name));
    return f;
}

struct RawManifest {
    std::string version, notes, pub_date;
    std::optional<std::string> installer;
    std::vector<RemoteFile> files;
    std::string program, platform;
};

core::Result<RawManifest> read_raw(const json::Value& v) {
    // Positions match the case numbers below, so a new field belongs at the end with its own case,
    // ahead of what `default` now handles.
    static constexpr json::Field fields[] = {{"version"}, {"notes"}, {"pubDate"}, {"files"}, {"installer"},
                                               {"program"}, {"platform"}};
    RawManifest m;
    std::vector<bool> seen;
    auto r = json::visit_record(
        v, fields, "struct UpdateManifest",
        [&](std::size_t i, const json::Value& item) -> core::Result<void> {
            switch (i) {
                case 0: return json::read_into(m.version, item);
                case 1: return json::read_into(m.notes, item);
                case 2: return json::read_into(m.pub_date, item);
                case 3: {
                    if (!item.is_array()) return core::fail(json::invalid_type(item, "a sequence"));
                    for (const auto& f : item.array) {
                        auto rf = read_remote_file(f);
                        if (!rf) return core::fail(rf.error());
                        m.files.push_back(std::move(*rf));
                    }
                    return {};
                }
                case 4: return json::read_into(m.installer, item);
                case 5: return json::read_into(m.program, item);
                default: return json::read_into(m.platform, item);
            }
        },
        &seen);
    if (!r) return core::fail(r.error());
    // Only `version` must be present. Other absent fields keep their empty defaults, so a manifest
    // without `files` yields an empty list.
    if (!seen[0]) return core::fail(json::missing_field("version"));
    return m;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the leading run of digits and dots as numbers, after an optional "v". "v1.2.3-beta" gives
// 1, 2, 3; "1..2" gives 1, 2 because empty pieces are dropped; "beta" gives an empty list.
std::vector<std::uint64_t> version_numbers(std::string_view s) {
    s = core::trim(s);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    s = s.substr(0, n);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view piece = s.substr(start, end - start);
        if (!piece.empty()) {
            std::uint64_t v = 0;
            bool overflow = false;
            for (char c : piece) {
                auto d = static_cast<std::uint64_t>(c - '0');
                // Tests v * 10 + d against the maximum without computing it, as the product itself
                // could wrap.
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                    break;
                }
                v = v * 10 + d;
            }
            // A number too large for 64 bits is clamped to the maximum, so it sorts as very high
            // and not as some small wrapped value.
            out.push_back(overflow ? std::numeric_limits<std::uint64_t>::max() : v);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// Stricter than validate_plan_path: backslashes, empty segments and "." are refused instead of
// being converted or skipped. The result is the trimmed text, otherwise unchanged.
core::Result<std::string> check_manifest_path(std::string_view raw) {
    std::string_view p = core::trim(raw);
    if (p.empty()) return core::fail("更新清单里有空的文件路径");
    if (p.find('\\') != std::string_view::npos) return core::fail(fmt::format("更新清单里的路径必须用 / 分隔：{}", p));
    if (p.front() == '/' || (p.size() > 1 && p[1] == ':'))
        return core::fail(fmt::format("更新清单里的路径必须是相对路径：{}", p));
    std::size_t start = 0;
    // `<=` makes the loop visit the piece after a final slash, so "a/" fails for its empty segment
    // just as "a//b" does.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(start, end - start);
        if (seg.empty()) return core::fail(fmt::format("更新清单里的路径有空路径段：{}", p));
        if (seg == "." || seg == "..") return core::fail(fmt::format("更新清单里的路径不允许包含 . 或 .. 段：{}", p));
        // The byte must be unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would
        // be negative and count as control characters.
        for (unsigned char c : seg)
            if (c < 0x20) return core::fail(fmt::format("更新清单里的路径包含非法字符：{}", p));
        start = end + 1;
    }
    return std::string(p);
}

core::Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return core::fail(fmt::format("更新清单 JSON 解析失败：{}", v.error()));
    auto raw = read_raw(*v);
    if (!raw) return core::fail(fmt::format("更新清单 JSON 解析失败：{}", raw.error()));
    UpdateManifest m;
    m.version = std::string(core::trim(raw->version));
    if (m.version.empty()) return core::fail("更新清单缺少 version");
    m.notes = std::move(raw->notes);
    m.pub_date = std::move(raw->pub_date);
    // The map both sorts the files and merges duplicates. Keys are the checked paths, so " a.txt"
    // and "a.txt" are the same file.
    std::map<std::string, RemoteFile> by_path;  // byte order of the UTF-8 text
    for (auto& f : raw->files) {
        auto path = check_manifest_path(f.path);
        if (!path) return core::fail(path.error());
        std::string_view digest = core::trim(f.sha256);
        if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex))
            return core::fail(fmt::format("更新清单里的 sha256 不合法：{}（{}）", f.sha256, *path));
        // The digest is stored in lower case, the form sha256_file returns, so the two can be
        // compared as plain strings.
        RemoteFile entry{*path, core::ascii_lower(digest), f.size};
        // When a path occurs twice, the later entry replaces the earlier one.
        by_path.insert_or_assign(*path, std::move(entry));
    }
    for (auto& [_, f] : by_path) m.files.push_back(std::move(f));
    m.program = std::string(core::trim(raw->program));
    m.platform = std::string(core::trim(raw->platform));
    if (raw->installer) {
        std::string_view t = core::trim(*raw->installer);
        // A blank installer is treated like an absent one and leaves the field at its default.
        if (!t.empty()) m.installer = std::string(t);
    }
    return m;
}

// Compares number by number, taking missing ones as 0: "1.2" equals "1.2.0", and "1.10" is above
// "1.9". Suffixes are not looked at, so "1.2-beta" equals "1.2", and text without numbers equals
// "0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    auto x = version_numbers(a), y = version_numbers(b);
    std::size_t n = std::max(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
        if (l != r) return l <=> r;
    }
    return std::strong_ordering::equal;
}

std::string join_url_path(std::string_view base, std::string_view rel) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!base.empty() && !rel.empty()) return fmt::format("{}/{}", base, rel);
    if (!rel.empty()) return fmt::format("/{}", rel);
    if (!base.empty()) return fmt::format("{}/", base);
    return "/";
}

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
    std::string_view v = core::trim(value);
    // A blank value adds no parameter at all, not an empty "key=".
    if (v.empty()) return std::string(url);
    return fmt::format("{}{}{}={}", url, url.find('?') != std::string_view::npos ? "&" : "?", key, v);
}

std::pair<std::uint64_t, std::uint64_t> count_changed_files(std::span<const ChangedFile> files) {
    std::uint64_t count = 0, total = 0;
    for (const auto& f : files) {
        if (f.reason == "same") continue;
        ++count;
        // The comparison is arranged so that it cannot overflow; a sum that would exceed 64 bits
        // stays at the maximum.
        total = f.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total + f.size;
    }
    return {count, total};
}

// Units are powers of 1024, and the unit is chosen before rounding: 1536 gives "1.5 KB", while
// 1048575 gives "1024.0 KB". Sizes of a gigabyte and more stay in MB.
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace kordo::update
