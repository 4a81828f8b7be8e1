// The change log of recent versions, from the maker's web site: its JSON API
// first, else the entries picked out of its change-log page. Both failing is
// reported inside the answer, never as a command error.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/html_dom.hpp"
#include "epub-update/src/apply/manifest.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "src/app/command.hpp"
#include "src/app/user_config.hpp"
#include "src/update/changelog.hpp"
#include "src/update/update_check.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// The cap is handed to each transfer separately, so the API answer and the page may each bring up
// to 4 MiB (4194304 bytes).
constexpr std::uint64_t MAX_CHANGELOG_BYTES = 4ull * 1024 * 1024;
constexpr std::string_view CHANGELOG_SITE_KEY = "changelog.siteUrl";

// Handed to Answer::from as the serializer of get_changelog. A failed check takes the same path as
// a good one: `entries` is then an empty array and the reason is in `error`.
void write_result(json::Writer& w, const ChangelogResult& r) {
    w.begin_object();
    w.member("currentVersion", update::CURRENT_VERSION);
    w.member("sourceUrl", r.source_url);
    w.key("entries").begin_array();
    for (const auto& e : r.entries) {
        w.begin_object();
        w.member("version", e.version).member("date", e.date).member("summary", e.summary);
        w.key("items").begin_array();
        for (const auto& i : e.items) w.value(i);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.member("error", r.error);
    w.end_object();
}

// The web site's address without a trailing "/", from the user's own
// settings (there is no built-in site to ask). The change log is shown as the
// program's own, so a site named in the data folder, which someone else may
// have written, is not asked: `why_none` says so, or why there is no site.
std::string site_url(AppState& state, std::optional<std::string>& why_none) {
    // An unreadable settings file ends here with its own reason; the data folder is looked at only
    // when the user's settings could be read and gave no site.
    auto own = read_user_setting(state.root, CHANGELOG_SITE_KEY);
    if (!own) {
        why_none = "暂时无法查看更新日志：" + own.error();
        return {};
    }
    // The trailing slashes go because fetch_changelog puts "/changelog" and "/api/changelog"
    // straight after the site. A value of slashes alone ends up empty and counts as no site.
    std::string site = own->value_or(std::string());
    while (site.ends_with('/')) site.pop_back();
    if (!site.empty()) return site;
    why_none = data_folder_holds(state, CHANGELOG_SITE_KEY)
                   ? fmt::format("暂时无法查看更新日志：数据目录中记下的更新日志网址（{}）不再使用，因为数据目录可能被别人写入；"
                                 "如需指定网站，请写在你的个人设置文件 {} 中",
                                 CHANGELOG_SITE_KEY, user_settings_place())
                   : "暂时无法查看更新日志：官方网站尚未开通";
    return {};
}

// Strict reading: all four fields must be present and readable, otherwise the entry fails, and
// with it the whole API answer in read_api_response.
core::Result<ChangelogEntry> read_entry(const json::Value& v) {
    static constexpr json::Field fields[] = {{"version"}, {"date"}, {"summary"}, {"items"}};
    ChangelogEntry e;
    std::vector<bool> seen;
    auto r = json::visit_record(
        v, fields, "struct ChangelogEntry",
        [&](std::size_t i, const json::Value& item) -> core::Result<void> {
            // The case numbers are positions in `fields`, so the two must change together. A fifth
            // field added there would fall into `default` and be read as `items`.
            switch (i) {
                case 0: return json::read_into(e.version, item);
                case 1: return json::read_into(e.date, item);
                case 2: return json::read_into(e.summary, item);
                default: {
                    auto list = json::read_string_list(item);
                    if (!list) return core::fail(list.error());
                    e.items = std::move(*list);
                    return {};
                }
            }
        },
        &seen);
    if (!r) return core::fail(r.error());
    // Reports the first absent field in the order of `fields`: an entry with only `version` and
    // `items` fails naming `date`. The 4 has to follow the length of `fields`.
    for (std::size_t i = 0; i < 4; ++i)
        if (!seen[i]) return core::fail(json::missing_field(fields[i].name));
    return e;
}

// One bad entry discards those read before it. The caller then turns to the page instead of
// showing part of a list.
core::Result<std::vector<ChangelogEntry>> read_api_response(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return core::fail(v.error());
    static constexpr json::Field fields[] = {{"entries"}};
    std::vector<ChangelogEntry> entries;
    std::vector<bool> seen;
    auto r = json::visit_record(
        *v, fields, "struct ChangelogApiResponse",
        [&](std::size_t, const json::Value& list) -> core::Result<void> {
            if (!list.is_array()) return core::fail(json::invalid_type(list, "a sequence"));
            for (const auto& item : list.array) {
                auto e = read_entry(item);
                if (!e) return core::fail(e.error());
                entries.push_back(std::move(*e));
            }
            return {};
        },
        &seen);
    if (!r) return core::fail(r.error());
    // Only an absent `entries` is an error; an empty array gives an empty list, which
    // fetch_changelog also treats as a reason to ask the page.
    if (!seen[0]) return core::fail(json::missing_field("entries"));
    return entries;
}

// Joins words with single spaces and drops white space at both ends. A gap is only remembered, and
// written when another character follows: "  a \n b " gives "a b", as the leading gap finds `out`
// empty and the last one is never written.
std::string squeezed(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    bool gap = false;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = core::next_char(s, pos);
        if (core::is_white_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        // Copies the character's original bytes, from `start` to where next_char left `pos`, so
        // multi-byte text stays whole.
        out.append(s.substr(start, pos - start));
    }
    return out;
}

// Unlike squeezed, leaves no white space at all, so a heading such as "v 3.0.6" becomes "v3.0.6"
// before the prefix is cut.
std::string stripped(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = core::next_char(s, pos);
        if (!core::is_white_space(c)) out.append(s.substr(start, pos - start));
    }
    return out;
}

const core::HtmlNode* first_below(const core::HtmlNode* node, std::string_view selector) {
    auto all = core::html_select_below(node, selector);
    return all.empty() ? nullptr : all.front();
}

// Each article needs an h2 that gives a version; the time, h3 and list items are optional. The
// nodes belong to `doc`, so their text is copied into the entries before it goes.
std::vector<ChangelogEntry> entries_from_page(std::string_view html, std::size_t limit) {
    auto doc = core::HtmlDocument::parse(core::to_valid_utf8(html));
    std::vector<ChangelogEntry> out;
    for (const auto* article : doc.select("main article, article")) {
        const auto* h2 = first_below(article, "h2");
        if (!h2) continue;
        std::string version = stripped(core::html_text_content(h2));
        // At most one letter is cut: "v3.0.6" gives "3.0.6", and a heading of just "v" becomes
        // empty and skips the article.
        if (version.starts_with('v')) version.erase(0, 1);
        else if (version.starts_with('V')) version.erase(0, 1);
        if (version.empty()) continue;
        ChangelogEntry e;
        e.version = std::move(version);
        if (const auto* t = first_below(article, "time")) e.date = squeezed(core::html_text_content(t));
        if (const auto* h3 = first_below(article, "h3")) e.summary = squeezed(core::html_text_content(h3));
        for (const auto* li : core::html_select_below(article, "ul li")) {
            std::string item = squeezed(core::html_text_content(li));
            if (!item.empty()) e.items.push_back(std::move(item));
        }
        // A version and a date alone tell the reader nothing about changes, so such an article is
        // left out and does not count towards `limit`.
        if (e.items.empty() && e.summary.empty()) continue;
        out.push_back(std::move(e));
        // Tested after the push, so `limit` must be at least 1, which the clamp in get_changelog
        // ensures.
        if (out.size() >= limit) break;
    }
    return out;
}

Answer get_changelog(const Args& args, AppState& state) {
    KORDO_ARG(limit_arg, args.opt_u64("limit"));
    KORDO_ARG(locale_arg, args.opt_text("locale"));
    // No limit given means 4; 0 is raised to 1 and 50 is cut to 10.
    std::size_t limit = std::clamp<std::uint64_t>(limit_arg->value_or(4), 1, 10);
    std::string locale = locale_arg->has_value() ? std::string(core::trim(**locale_arg)) : std::string();
    if (locale.empty()) locale = "zh";
    ChangelogResult result;
    const std::string site = site_url(state, result.error);
    // With no site, `result` keeps the reason site_url wrote into its `error`; otherwise the
    // fetched result replaces it whole.
    if (!site.empty()) result = fetch_changelog(site, limit, locale);
    return Answer::from(store::AppResult<ChangelogResult>(std::move(result)), write_result);
}

// Initialising this constant is what registers the command; its value is not read here.
const bool registered = [] {
    register_command({"get_changelog", Mode::Async, get_changelog});
    return true;
}();

}  // namespace

ChangelogResult fetch_changelog(std::string_view site, std::size_t limit, std::string_view locale,
                                std::uint32_t deadline_ms) {
    ChangelogResult result;
    result.source_url = fmt::format("{}/changelog", site);
    // One end time is fixed before the first request and shared by both, so whatever the API uses
    // is taken from the page's share.
    const auto ends_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    const update::TransferRules rules{deadline_ms, true, ends_at};
    const std::string api_url = fmt::format("{}/api/changelog?locale={}&limit={}", site, locale, limit);
    auto api = update::http_get_bytes(api_url, 8000, MAX_CHANGELOG_BYTES, rules);
    if (api) {
        auto entries = read_api_response(std::string_view(reinterpret_cast<const char*>(api->data()), api->size()));
        // An answer that cannot be read or lists nothing is not reported: control falls through to
        // the page, whose outcome alone decides `error`.
        if (entries && !entries->empty()) {
            // The limit in the address is only a request to the server, so a longer list is cut
            // here.
            if (entries->size() > limit) entries->resize(limit);
            result.entries = std::move(*entries);
            return result;
        }
    } else if (std::chrono::steady_clock::now() >= ends_at) {
        // The API used up the time of both: the page is never asked, and the
        // words name the address that was.
        result.error = api.error();
        return result;
    }
    auto page = update::http_get_bytes(result.source_url, 10000, MAX_CHANGELOG_BYTES, rules);
    if (!page) {
        result.error = page.error();
    } else {
        result.entries =
            entries_from_page(std::string_view(reinterpret_cast<const char*>(page->data()), page->size()), limit);
        if (result.entries.empty()) result.error = "未能从官网页面解析到更新日志内容";
    }
    return result;
}

}  // namespace kordo::app
