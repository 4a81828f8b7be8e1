#include "src/commands/split.hpp"

#include <algorithm>
#include <unordered_set>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/app/command.hpp"
#include "src/commands/chapters.hpp"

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

store::AppResult<store::Chapter> read_chapter(store::AppState& state, std::string_view chapter_id) {
    return store::find_chapter(state, chapter_id);
}

store::AppResult<SplitPreview> split_preview(store::AppState& state, std::string_view chapter_id,
                                             const core::SplitRule& rule) {
    auto chapter = read_chapter(state, chapter_id);
    if (!chapter) return std::unexpected(std::move(chapter.error()));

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

using store::Chapter;

// The last new chapters placed at the first and second level of the split,
// under which deeper pieces hang.
struct LevelAnchors {
    std::optional<std::string> first;
    std::optional<std::string> second;
};

// Parent and level of a new chapter from its piece's level. `base` is the
// source's level: first-level pieces become siblings of the source.
void place_by_level(Chapter& c, std::int32_t piece_level, const Chapter& source, std::int64_t base,
                    LevelAnchors& anchors) {
    if (piece_level <= 1) {
        c.parent_id = source.parent_id;
        c.level = base;
        anchors.first = c.id;
        anchors.second.reset();
    } else if (piece_level == 2) {
        if (anchors.first) {
            c.parent_id = anchors.first;
            c.level = base + 1;
        } else {
            c.parent_id = source.parent_id;
            c.level = 2;
        }
        anchors.second = c.id;
    } else if (anchors.second) {
        c.parent_id = anchors.second;
        c.level = base + 2;
    } else {
        c.parent_id = anchors.first ? anchors.first : source.parent_id;
        c.level = piece_level;
    }
}

store::AppResult<std::vector<Chapter>> write_split_locked(store::AppState& state, const Chapter& source,
                                                          std::string_view text,
                                                          const std::vector<core::SplitSegment>& pieces,
                                                          const core::SplitCommitOptions& options) {
    return store::with_write(state, "split_commit", [&](store::Connection& conn) {
        return write_split_chapters(conn, source, text, pieces, options.delete_source, options.insert_before);
    });
}

void write_chapter_list(json::Writer& w, const std::vector<Chapter>& chapters) {
    w.begin_array();
    for (const auto& c : chapters) store::write_chapter(w, c);
    w.end_array();
}

}  // namespace

store::AppResult<std::vector<Chapter>> write_split_chapters(store::Connection& conn, const Chapter& source,
                                                            std::string_view text,
                                                            const std::vector<core::SplitSegment>& pieces,
                                                            bool delete_source, bool insert_before) {
    auto order = load_book_order(conn, source.book_id);
    if (!order) return std::unexpected(store::from_db_error(std::move(order.error())));
    auto at = std::find_if(order->begin(), order->end(), [&](const Chapter& c) { return c.id == source.id; });
    if (at == order->end()) return store::app_fail("not_found", "章节不存在");
    // The text was cut before the write lock was taken: a save in between
    // would be lost.
    if (at->content_text != source.content_text) {
        return store::app_fail("conflict", "章节在切分期间已被修改，请重新预览后再切分");
    }
    const std::size_t pos = static_cast<std::size_t>(at - order->begin());

    const std::string now = core::now_rfc3339();
    const std::int64_t base = std::max<std::int64_t>(source.level, 1);
    LevelAnchors anchors;
    std::vector<Chapter> fresh;
    fresh.reserve(pieces.size());
    for (const auto& piece : pieces) {
        const std::string_view body = text.substr(piece.body_start, piece.body_end - piece.body_start);
        core::ParagraphHtml para = core::text_to_paragraph_html(body, "");
        Chapter c;
        c.id = core::new_uuid_v4();
        c.book_id = source.book_id;
        c.title = piece.chapter.title;
        c.content_html = std::move(para.html);
        c.content_text = std::move(para.text);
        c.word_count = static_cast<std::int64_t>(piece.chapter.chars);
        c.checksum = core::sha256_hex(body);
        c.created_at = now;
        c.updated_at = now;
        place_by_level(c, piece.chapter.level, source, base, anchors);
        fresh.push_back(std::move(c));
    }

    // The new rows and the kept source are written whole, the rest by place.
    std::unordered_set<std::string> whole;
    for (const auto& c : fresh) whole.insert(c.id);
    if (!delete_source) whole.insert(source.id);

    // The new order: the source's place goes to the new chapters, with the
    // kept source before or after them.
    Chapter kept = std::move((*order)[pos]);
    kept.updated_at = now;
    std::vector<Chapter> next;
    next.reserve(order->size() + fresh.size());
    for (std::size_t i = 0; i < pos; ++i) next.push_back(std::move((*order)[i]));
    std::size_t first_new = next.size();
    if (!delete_source && !insert_before) {
        next.push_back(std::move(kept));
        ++first_new;
    }
    for (auto& c : fresh) next.push_back(std::move(c));
    if (!delete_source && insert_before) next.push_back(std::move(kept));
    for (std::size_t i = pos + 1; i < order->size(); ++i) next.push_back(std::move((*order)[i]));
    if (delete_source) {
        // The source's children stay where they are, at top level.
        for (auto& c : next) {
            if (c.parent_id == source.id) c.parent_id.reset();
        }
    }

    auto written = store::with_savepoint(conn, "split_commit", [&]() -> store::AppResult<void> {
        if (delete_source) {
            // Unhooked first: the parent key cascades, so deleting the source
            // would take its children with it.
            if (auto r = conn.execute("UPDATE chapters SET parent_id = NULL WHERE parent_id = ?1", source.id); !r) {
                return std::unexpected(store::from_db_error(std::move(r.error())));
            }
            if (auto r = conn.execute("DELETE FROM chapters WHERE id = ?1", source.id); !r) {
                return std::unexpected(store::from_db_error(std::move(r.error())));
            }
        }
        if (auto r = write_chapter_order(conn, next); !r) return std::unexpected(std::move(r.error()));
        for (const auto& c : next) {
            if (!whole.contains(c.id)) continue;
            if (auto r = store::upsert_chapter_row(conn, c); !r) {
                return std::unexpected(store::from_db_error(std::move(r.error())));
            }
        }
        if (auto r = store::refresh_book_stats(conn, source.book_id); !r) {
            return std::unexpected(store::from_db_error(std::move(r.error())));
        }
        return {};
    });
    if (!written) return std::unexpected(std::move(written.error()));

    std::vector<Chapter> out;
    out.reserve(pieces.size());
    for (std::size_t i = first_new; i < first_new + pieces.size(); ++i) out.push_back(std::move(next[i]));
    return out;
}

store::AppResult<std::vector<Chapter>> split_commit(store::AppState& state, std::string_view chapter_id,
                                                    const core::SplitRule& rule,
                                                    const core::SplitCommitOptions& options) {
    auto source = read_chapter(state, chapter_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // Cut without the lock: a long text can take a while.
    core::SplitResult split = core::split_text(source->content_text, rule);
    if (auto e = core::chapter_limit_error(split); e && split.segments.empty()) return store::app_fail("limit", *e);
    if (split.segments.empty()) return store::app_fail("empty", "没有匹配到任何切分点");
    return write_split_locked(state, *source, split.text, split.segments, options);
}

std::vector<core::SplitSegment> cut_at_points(std::string_view text, const core::LineIndex& index,
                                              const std::vector<core::ManualCutPoint>& points) {
    std::vector<core::ManualCutPoint> valid = core::valid_cut_points(points, index.line_count());
    std::stable_sort(valid.begin(), valid.end(),
                     [](const auto& a, const auto& b) { return a.line_index < b.line_index; });
    // Of several points on one line the first received stays.
    valid.erase(std::unique(valid.begin(), valid.end(),
                            [](const auto& a, const auto& b) { return a.line_index == b.line_index; }),
                valid.end());

    std::vector<core::SplitHeading> headings;
    headings.reserve(valid.size());
    for (const auto& p : valid) {
        const auto line = static_cast<std::size_t>(p.line_index);
        core::SplitHeading h;
        h.title = std::string(core::trim(core::trim_indent(index.line(text, line))));
        h.line_index = line;
        h.body_start_line = p.keep_heading ? line : line + 1;
        h.level = std::max<std::int32_t>(p.level, 1);
        headings.push_back(std::move(h));
    }
    // The engine's cut gives the leading "前言", the sections and the titles of
    // blank heading lines; a title the user typed wins over the heading line.
    std::vector<core::SplitSegment> pieces = core::build_split_chapters(text, index, headings, false);
    const std::size_t first = pieces.size() - headings.size();
    for (std::size_t k = 0; k < headings.size(); ++k) {
        const std::string_view typed = core::trim(valid[k].title);
        if (!typed.empty()) pieces[first + k].chapter.title = std::string(typed);
    }
    return pieces;
}

store::AppResult<std::vector<Chapter>> split_at_cut_points(store::AppState& state, std::string_view chapter_id,
                                                           const std::vector<core::ManualCutPoint>& points,
                                                           const core::SplitCommitOptions& options) {
    auto source = read_chapter(state, chapter_id);
    if (!source) return std::unexpected(std::move(source.error()));
    const std::string text = core::normalize_newlines(source->content_text);
    const core::LineIndex index = core::build_line_index(text);
    std::vector<core::SplitSegment> pieces = cut_at_points(text, index, points);
    if (pieces.empty()) return store::app_fail("empty", "没有有效的切分点");
    return write_split_locked(state, *source, text, pieces, options);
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
    register_command({"split_commit", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto rule = args.record<core::SplitRule>("rule", core::read_split_rule);
                          if (!rule) return Answer::arg_error(rule.error());
                          auto options = args.opt_record<core::SplitCommitOptions>(
                              "options", core::read_split_commit_options);
                          if (!options) return Answer::arg_error(options.error());
                          const auto flags = options->value_or(core::SplitCommitOptions{});
                          return Answer::from(split_commit(state, *chapter_id, *rule, flags), write_chapter_list);
                      }});
    register_command({"split_commit_points", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto points = args.record_list<core::ManualCutPoint>("points", core::read_manual_cut_point);
                          if (!points) return Answer::arg_error(points.error());
                          auto options = args.opt_record<core::SplitCommitOptions>(
                              "options", core::read_split_commit_options);
                          if (!options) return Answer::arg_error(options.error());
                          const auto flags = options->value_or(core::SplitCommitOptions{});
                          return Answer::from(split_at_cut_points(state, *chapter_id, *points, flags),
                                              write_chapter_list);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
