/*
 * Checks a stored book before export and returns a list of findings, each with a level, a code and
 * a message for the user. The command handler loads the book and its chapters from the database
 * and passes them to preflight_items, which works on these values alone and touches no state.
 * Chapter numbering is judged from a census of the titles taken by count_numbers. The findings
 * come in a fixed order, and a few are added only when they apply.
 */
#include "src/commands/preflight.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/commands/export.hpp"

namespace kordo::app {

namespace {

// Serves both as the character class in the title pattern and as the lookup list of
// is_chinese_numeral, so a numeral added here is matched and classified alike.
constexpr std::string_view CHINESE_NUMERALS = "一二三四五六七八九十百千万零〇两兩壹貳參肆伍陸柒捌玖拾佰仟萬";

// A value of nothing but white space counts as missing.
bool is_set(std::string_view s) { return !core::trim(s).empty(); }

PreflightItem item(std::string_view level, std::string_view code, std::string message) {
    return {std::string(level), std::string(code), std::move(message)};
}

// The list is UTF-8 and c a decoded code point, so the list is decoded one character at a time;
// next_char moves pos forward.
bool is_chinese_numeral(char32_t c) {
    std::size_t pos = 0;
    while (pos < CHINESE_NUMERALS.size()) {
        if (core::next_char(CHINESE_NUMERALS, pos) == c) return true;
    }
    return false;
}

// The second range is the full-width digits ０ to ９, which the title pattern accepts as well.
bool is_arabic_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

// The four ways to write zero that the title pattern can capture: 0, 〇, ０ and 零.
bool reads_zero(char32_t c) { return c == '0' || c == 0x3007 || c == 0xFF10 || c == 0x96F6; }

// chinese and arabic count only titles written in one system; a title using both goes into mixed
// instead. zero is independent of this, so a title can be in it and also be counted elsewhere.
struct NumberCensus {
    std::size_t chinese = 0, arabic = 0;
    std::vector<std::string> mixed, zero;
};

NumberCensus count_numbers(const std::vector<store::Chapter>& chapters) {
    // Built once and reused by later calls. The number must stand at the start of the title
    // between 第 and a unit such as 章 or 回, so "第12章" counts and "12. Title" does not.
    static const core::Regex pattern = core::Regex::fixed(
        fmt::format("^\\s*第\\s*(?P<num>[{}0-9０-９]+)\\s*[章节回卷集部篇]", CHINESE_NUMERALS));
    static const std::size_t num_group = *pattern.group_index("num");
    NumberCensus census;
    for (const auto& ch : chapters) {
        auto m = pattern.find(ch.title);
        if (!m || !*m) continue;
        auto num = (*m)->group(ch.title, num_group);
        // An empty number must not get past this point: zero starts out true and would stay so
        // without any character to disprove it.
        if (!num || num->empty()) continue;
        bool chinese = false, arabic = false, zero = true;
        std::size_t pos = 0;
        while (pos < num->size()) {
            const char32_t c = core::next_char(*num, pos);
            // The first two flags gather what occurs anywhere, while zero holds only if every
            // character is a zero. "第十2章" is mixed, "第00章" is a zero chapter, and "第10章" is not,
            // because of its 1.
            chinese |= is_chinese_numeral(c);
            arabic |= is_arabic_digit(c);
            zero &= reads_zero(c);
        }
        if (chinese && arabic) census.mixed.push_back(ch.title);
        else if (chinese) ++census.chinese;
        else if (arabic) ++census.arabic;
        if (zero) census.zero.push_back(ch.title);
    }
    return census;
}

// Either sign is enough: the title found in the chapter's HTML, or the first line of its plain
// text being the title.
bool body_repeats_title(const store::Chapter& ch) {
    return core::title_match_kind(ch.content_html, ch.title) != core::TitleMatch::NoMatch ||
           core::first_line_is_title(ch.content_text, ch.title);
}

}  // namespace

std::vector<PreflightItem> preflight_items(const store::Book& book, const std::vector<store::Chapter>& chapters,
                                           bool vertical, bool allow_font_override) {
    std::vector<PreflightItem> out;
    // Only an empty title and a book without chapters are errors; the other shortcomings are
    // warnings.
    out.push_back(is_set(book.title) ? item("pass", "title", fmt::format("书名：{}", book.title))
                                     : item("error", "title", "书名为空，EPUB 元数据会缺失"));
    out.push_back(is_set(book.author) ? item("pass", "author", fmt::format("作者：{}", book.author))
                                      : item("warn", "author", "作者为空，建议在书籍信息里补全"));
    out.push_back(is_set(book.language)
                      ? item("pass", "language", fmt::format("语言：{}", book.language))
                      : item("warn", "language",
                             "语言（dc:language）为空，导出时会兜底为 zh-CN，建议在书籍信息里补全"));
    out.push_back(is_set(book.identifier)
                      ? item("pass", "identifier", fmt::format("标识符：{}", book.identifier))
                      : item("warn", "identifier", "标识符（dc:identifier）为空，导出时会自动生成 urn:uuid"));
    out.push_back(chapters.empty() ? item("error", "chapters", "没有任何章节")
                                   : item("pass", "chapters", fmt::format("共 {} 章", chapters.size())));
    out.push_back(book.cover_asset_id ? item("pass", "cover", "已设置封面")
                                      : item("warn", "cover", "没有封面，建议补一张再发布"));

    std::vector<std::string> titles;
    for (const auto& ch : chapters) titles.push_back(ch.title);
    // Sorting a copy puts equal titles side by side, so comparing neighbours finds them while the
    // chapters keep their order.
    std::sort(titles.begin(), titles.end());
    std::vector<std::string> duplicates;
    for (std::size_t i = 1; i < titles.size(); ++i) {
        // The check against the last entry lists a title once however often it occurs: A, A, A, B
        // gives just A.
        if (titles[i] == titles[i - 1] && (duplicates.empty() || duplicates.back() != titles[i])) {
            duplicates.push_back(titles[i]);
        }
    }
    out.push_back(duplicates.empty()
                      ? item("pass", "duplicate", "章节标题没有重复")
                      : item("warn", "duplicate", fmt::format("有重复标题：{}", fmt::join(duplicates, "、"))));

    const NumberCensus census = count_numbers(chapters);
    if (!census.zero.empty()) {
        out.push_back(item("warn", "zero_chapter",
                           fmt::format("{} 章出现第 0 章（如「{}」），常见于番外或抓取脏标题，建议在编辑器核对",
                                       census.zero.size(), census.zero.front())));
    }
    // Warns when both systems occur across the book or within a single title. With 10 Chinese and
    // 3 Arabic titles the detail gives both counts; the third count is added only if there are
    // mixed titles.
    if ((census.chinese > 0 && census.arabic > 0) || !census.mixed.empty()) {
        const std::string detail =
            census.mixed.empty()
                ? fmt::format("中文 {} 章 / 阿拉伯 {} 章", census.chinese, census.arabic)
                : fmt::format("中文 {} 章 / 阿拉伯 {} 章，另有 {} 章单标题内混写", census.chinese, census.arabic,
                              census.mixed.size());
        out.push_back(item("warn", "mixed_numerals",
                           fmt::format("章节序号混用了中文数字与阿拉伯数字（{}），可在编辑器检查统一", detail)));
    }

    const auto repeats = std::count_if(chapters.begin(), chapters.end(), body_repeats_title);
    out.push_back(repeats > 0
                      ? item("warn", "heading",
                             fmt::format("{} 章的正文开头与章节标题重复（导出时会自动去掉），建议回编辑器删掉重复的那一行",
                                         repeats))
                      : item("pass", "heading", "正文开头没有与章节标题重复"));
    // Counts chapters, not images: a chapter is included when its HTML has an image tag and the
    // text alt= occurs nowhere in it.
    const auto no_alt = std::count_if(chapters.begin(), chapters.end(), [](const store::Chapter& ch) {
        return ch.content_html.find("<img") != std::string::npos && ch.content_html.find("alt=") == std::string::npos;
    });
    out.push_back(no_alt > 0 ? item("warn", "alt", fmt::format("{} 章的图片缺少 alt，影响无障碍阅读", no_alt))
                             : item("pass", "alt", "图片都带有替代文本"));

    // The position is shown only together with a series name; a position on its own is not
    // mentioned.
    if (book.series_name) {
        const std::string position =
            book.series_position ? fmt::format("（第 {} 部）", *book.series_position) : std::string();
        out.push_back(item("pass", "series", fmt::format("系列：{}{}", *book.series_name, position)));
    } else {
        out.push_back(item("warn", "series", "未设置系列名，Apple Books 书库不会分组"));
    }
    // These two have no counterpart for the normal case, so the length of the list varies with the
    // options.
    if (vertical) out.push_back(item("pass", "vertical", "竖排古籍模式：page-progression-direction=rtl"));
    if (!allow_font_override) out.push_back(item("warn", "font", "已锁定字体，阅读器将无法调整字号与字体"));
    return out;
}

namespace {

AppResult<std::vector<PreflightItem>> run_export_preflight(AppState& state, std::string_view book_id,
                                                           const std::optional<ExportOptions>& options) {
    // Without options the check assumes horizontal text and a font the reader may change.
    const bool vertical = options && options->vertical;
    const bool allow_override = !options || options->allow_font_override;
    using Found = std::optional<std::vector<PreflightItem>>;
    // Two layers of outcome: a database error fails the outer result, while a missing book is a
    // success holding no value. That lets the code below answer not_found for the book and pass
    // database errors on unchanged.
    auto found = store::with_db(state, [&](store::Connection& c) -> store::DbResult<Found> {
        auto book = store::load_book(c, book_id);
        if (!book) return std::unexpected(book.error());
        if (!*book) return Found{};
        auto chapters = store::load_chapters(c, book_id);
        if (!chapters) return std::unexpected(chapters.error());
        return Found{preflight_items(**book, *chapters, vertical, allow_override)};
    });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return store::app_fail("not_found", "书籍不存在");
    return std::move(**found);
}

// The value itself is of no interest: initialising it registers the command while the program
// starts, without a call from elsewhere.
const bool registered = [] {
    register_command({"export_preflight", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(book_id, args.text("bookId"));
                          KORDO_ARG(options, args.opt_record<ExportOptions>("options", read_export_options));
                          return Answer::from(run_export_preflight(state, *book_id, *options),
                                              [](core::json::Writer& w, const std::vector<PreflightItem>& items) {
                                                  // The answer is an array in the order of the
                                                  // findings, even if it holds only one.
                                                  w.begin_array();
                                                  for (const auto& i : items) {
                                                      w.begin_object();
                                                      w.member("level", i.level);
                                                      w.member("code", i.code);
                                                      w.member("message", i.message);
                                                      w.end_object();
                                                  }
                                                  w.end_array();
                                              });
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
