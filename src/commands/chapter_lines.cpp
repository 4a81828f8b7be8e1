/*
 * Answers two queries about one chapter's plain text: a page of its lines by number, and the lines
 * that contain a phrase. Both load the chapter, normalise its line breaks and walk the result with
 * the same line iterator, so the index of a search hit can be passed back as the start of a page.
 * An initialiser at the end registers the two commands, which check their arguments in turn and
 * pair each query with its JSON writer.
 */
#include "src/commands/chapter_lines.hpp"

#include <algorithm>
#include <limits>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "src/app/command.hpp"
#include "src/commands/split.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

constexpr std::uint64_t MAX_PAGE_LINES = 500;
constexpr std::uint64_t DEFAULT_SEARCH_HITS = 50;
constexpr std::uint64_t MAX_SEARCH_HITS = 200;
constexpr std::size_t HIT_CHARS = 160;

// Calls `fn(index, line)` for each line of a normalised text until it answers false.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::uint64_t index = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (!fn(index++, text.substr(pos, end - pos))) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

// Serves both as the "lines" member of a page and as the whole answer of the search command, which
// is therefore a bare array.
void write_line_list(json::Writer& w, const std::vector<ChapterLine>& lines) {
    w.begin_array();
    for (const auto& l : lines) write_chapter_line(w, l);
    w.end_array();
}

}  // namespace

store::AppResult<ChapterLinesPage> get_chapter_lines(store::AppState& state, std::string_view chapter_id,
                                                     std::uint64_t start_line, std::uint64_t limit) {
    auto chapter = read_chapter(state, chapter_id);
    if (!chapter) return std::unexpected(std::move(chapter.error()));
    const std::string text = core::normalize_newlines(chapter->content_text);

    // A limit of 0 becomes 1 and 600 becomes 500.
    const std::uint64_t window = limit == 0 ? 1 : std::min(limit, MAX_PAGE_LINES);
    const std::uint64_t end = start_line > std::numeric_limits<std::uint64_t>::max() - window
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start_line + window;
    ChapterLinesPage page;
    // Echoed as asked, even past the last line; the page then has no lines but still a true total.
    page.start_line = start_line;
    // The whole text is walked: the page reports how many lines there are.
    for_each_line(text, [&](std::uint64_t i, std::string_view line) {
        ++page.total_lines;
        // The line is copied because the view points into the local text, which ends with this
        // call.
        if (i >= start_line && i < end) page.lines.push_back({i, std::string(line)});
        return true;
    });
    return page;
}

store::AppResult<std::vector<ChapterLine>> search_chapter_lines(store::AppState& state, std::string_view chapter_id,
                                                                std::string_view query,
                                                                std::optional<std::uint64_t> limit) {
    auto chapter = read_chapter(state, chapter_id);
    if (!chapter) return std::unexpected(std::move(chapter.error()));

    std::vector<ChapterLine> hits;
    const std::string_view trimmed = core::trim(query);
    // An empty needle would be found in every line, so a blank query ends here with no hits.
    if (trimmed.empty()) return hits;
    // No limit gives 50, 0 gives 1 and 1000 gives 200. The result is at least 1, so testing the
    // count after adding a hit cannot overshoot.
    const std::uint64_t max_hits = !limit ? DEFAULT_SEARCH_HITS : *limit == 0 ? 1 : std::min(*limit, MAX_SEARCH_HITS);
    const std::string needle = core::to_lower(trimmed);
    const std::string text = core::normalize_newlines(chapter->content_text);
    for_each_line(text, [&](std::uint64_t i, std::string_view line) {
        // Lower case is used for the comparison only; the hit keeps the line's own spelling.
        if (core::to_lower(line).find(needle) != std::string::npos) {
            hits.push_back({i, core::take_chars(core::trim(line), HIT_CHARS)});
        }
        // Answering false ends the walk once the hits are full.
        return hits.size() < max_hits;
    });
    return hits;
}

void write_chapter_line(json::Writer& w, const ChapterLine& line) {
    w.begin_object();
    w.member("lineIndex", line.line_index);
    w.member("text", line.text);
    w.end_object();
}

void write_chapter_lines_page(json::Writer& w, const ChapterLinesPage& page) {
    w.begin_object();
    w.member("totalLines", page.total_lines);
    w.member("startLine", page.start_line);
    w.key("lines");
    write_line_list(w, page.lines);
    w.end_object();
}

namespace {

// Runs during static initialisation; the constant exists only to trigger the registration.
const bool registered = [] {
    register_command({"get_chapter_lines", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto start_line = args.u64("startLine");
                          if (!start_line) return Answer::arg_error(start_line.error());
                          auto limit = args.u64("limit");
                          if (!limit) return Answer::arg_error(limit.error());
                          return Answer::from(get_chapter_lines(state, *chapter_id, *start_line, *limit),
                                              write_chapter_lines_page);
                      }});
    register_command({"search_chapter_lines", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto query = args.text("query");
                          if (!query) return Answer::arg_error(query.error());
                          // Two layers: the outer result tells whether the argument could be read,
                          // the inner optional whether a limit was given.
                          auto limit = args.opt_u64("limit");
                          if (!limit) return Answer::arg_error(limit.error());
                          return Answer::from(search_chapter_lines(state, *chapter_id, *query, *limit),
                                              write_line_list);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
