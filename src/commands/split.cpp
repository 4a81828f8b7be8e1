#include "src/commands/split.hpp"

#include <algorithm>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

constexpr std::string_view INVALID_REGEX = "正则表达式无效：";

// The warning for an expression the user typed; the rule still goes to the
// engine as sent.
std::optional<std::string> check_rule_pattern(const core::SplitRule& rule) {
    if (const auto* f = std::get_if<core::SplitRuleFeature>(&rule)) {
        if (core::trim(f->pattern).empty()) return std::nullopt;
        auto re = core::Regex::user(f->pattern);
        if (!re) return std::string(INVALID_REGEX) + re.error();
    } else if (const auto* d = std::get_if<core::SplitRuleDelimiter>(&rule); d && d->mode == "regex") {
        if (core::trim(d->value).empty()) return std::string("正则表达式不能为空");
        auto re = core::Regex::user(d->value);
        if (!re) return std::string(INVALID_REGEX) + re.error();
    }
    return std::nullopt;
}

}  // namespace

store::AppResult<SplitPreview> split_preview(store::AppState& state, std::string_view chapter_id,
                                             const core::SplitRule& rule) {
    std::optional<store::Chapter> chapter;
    {
        auto conn = state.conn.lock();
        if (!conn) return std::unexpected(conn.error());
        auto loaded = store::load_chapter(**conn, chapter_id);
        if (!loaded) return std::unexpected(store::from_db_error(std::move(loaded.error())));
        chapter = std::move(*loaded);
    }
    if (!chapter) return store::app_fail("not_found", "章节不存在");

    SplitPreview p;
    p.chapter_id = std::string(chapter_id);
    p.chapter_title = chapter->title;
    const std::string& text = chapter->content_text;
    p.warning = check_rule_pattern(rule);

    const std::string normalized = core::normalize_newlines(text);
    p.total_lines = static_cast<std::uint64_t>(std::count(normalized.begin(), normalized.end(), '\n')) + 1;

    core::SplitResult split = core::split_text(text, rule);
    // An expression that compiles but exhausts the match limits finds nothing;
    // say so rather than report a text without headings.
    if (!p.warning && split.pattern_error) p.warning = std::string(INVALID_REGEX) + *split.pattern_error;
    p.candidates.reserve(split.segments.size());
    for (auto& s : split.segments) {
        if (s.chapter.has_heading) p.headings.push_back(s.chapter.heading_line);
        p.candidates.push_back(std::move(s.chapter));
    }

    if (std::holds_alternative<core::SplitRuleFixedChars>(rule)) {
        p.no_match = false;
    } else {
        p.no_match = p.headings.empty();
        if (!p.warning && p.headings.empty()) p.warning = "未识别章节，将整本书作为单章节";
    }
    p.total_chars = core::char_count(text);
    p.total_words = core::count_words(text);
    return p;
}

void write_split_preview(json::Writer& w, const SplitPreview& p) {
    w.begin_object();
    w.member("chapterId", p.chapter_id);
    w.member("chapterTitle", p.chapter_title);
    w.key("headings").begin_array();
    for (const auto& h : p.headings) w.value(h);
    w.end_array();
    w.key("candidates").begin_array();
    for (const auto& c : p.candidates) core::write_split_chapter(w, c);
    w.end_array();
    w.member("totalChars", p.total_chars);
    w.member("totalWords", p.total_words);
    w.member("totalLines", p.total_lines);
    w.member("noMatch", p.no_match);
    w.member("warning", p.warning);
    w.end_object();
}

namespace {

const bool registered = [] {
    register_command({"split_preview", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto rule = args.record<core::SplitRule>("rule", core::read_split_rule);
                          if (!rule) return Answer::arg_error(rule.error());
                          auto r = split_preview(state, *chapter_id, *rule);
                          if (!r) return Answer::error(r.error());
                          json::Writer w;
                          write_split_preview(w, *r);
                          return Answer::success(w.take());
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
