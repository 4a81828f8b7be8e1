/*
 * Switches a "drop-cap" class on or off on one paragraph per chapter and stores the chapters that
 * change. The registered command passes its arguments to apply_book_drop_cap, which loads a book's
 * chapters within one write call and runs drop_cap_html over each. That function picks the
 * paragraph and hands its opening tag to rewrite_tag, which rebuilds the class list from the
 * tokens worth keeping. The edit works on the text itself, so everything outside that tag is
 * copied byte for byte.
 */
#include "src/commands/drop_cap.hpp"

#include <optional>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/app/command.hpp"
#include "src/commands/chapter_ops_util.hpp"

namespace kordo::app {

using store::AppResult;
using store::Connection;

namespace {

constexpr std::string_view DROP_CAP = "drop-cap";

// Builds the comparison key for titles and paragraphs: with white space gone, "Part  1" and "Part
// 1" both become "Part1". next_char moves pos past a whole character, so multi-byte characters are
// copied intact.
std::string strip_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (!core::is_white_space(core::next_char(s, pos))) out.append(s.substr(start, pos - start));
    }
    return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a class token stays on the chosen paragraph.
bool keep_class_token(std::string_view token, bool enable) {
    // The old class goes in both directions: when enabling, rewrite_tag adds it back once, so
    // repeated runs cannot double it. The two indent classes go only when enabling, and disabling
    // does not bring them back.
    if (token == DROP_CAP) return false;
    return !(enable && (token == "indent-2" || token == "no-indent"));
}

std::vector<std::string_view> other_class_tokens(std::string_view value, bool enable) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        // Runs of Unicode white space separate the tokens.
        std::size_t start = pos;
        std::size_t next = pos;
        if (core::is_white_space(core::next_char(value, next))) {
            pos = next;
            continue;
        }
        std::size_t end = start;
        while (end < value.size()) {
            // Probes with a copy of the position, so end stays in front of the white space that
            // closes the token.
            std::size_t after = end;
            if (core::is_white_space(core::next_char(value, after))) break;
            end = after;
        }
        const std::string_view token = value.substr(start, end - start);
        if (keep_class_token(token, enable)) out.push_back(token);
        pos = end;
    }
    return out;
}

// The opening tag with the class value rewritten.
std::optional<std::string> rewrite_tag(std::string_view tag, bool enable) {
    // Lowering ASCII letters keeps the length, so an offset found in the copy also fits tag.
    const std::string lower = core::ascii_lower(tag);
    const std::size_t at = lower.find("class=");
    if (at != std::string::npos && at + 6 < tag.size() && (tag[at + 6] == '"' || tag[at + 6] == '\'')) {
        const char quote = tag[at + 6];
        const std::size_t close = tag.find(quote, at + 7);
        if (close != std::string_view::npos) {
            // With class="a drop-cap indent-2", enabling gives "a drop-cap" and disabling gives "a
            // indent-2".
            auto tokens = other_class_tokens(tag.substr(at + 7, close - at - 7), enable);
            if (enable) tokens.push_back(DROP_CAP);
            std::string out(tag.substr(0, at));
            // When no token is left the attribute is dropped whole rather than written empty.
            if (!tokens.empty()) {
                out += "class=";
                out += quote;
                for (std::size_t i = 0; i < tokens.size(); ++i) {
                    if (i) out += ' ';
                    out += tokens[i];
                }
                out += quote;
            }
            out += tag.substr(close + 1);
            return out;
        }
    }
    // There is no class to take off, and the caller then returns the HTML as it was.
    if (!enable) return std::nullopt;
    // Relies on tag ending in '>', which is cut off here and put back after the new attribute.
    std::string out(tag.substr(0, tag.size() - 1));
    out += " class=\"drop-cap\">";
    return out;
}

}  // namespace

std::string drop_cap_html(std::string_view html, std::string_view title, bool enable) {
    const std::string title_key = strip_whitespace(title);
    std::size_t search = 0;
    for (;;) {
        const std::size_t open = html.find("<p", search);
        if (open == std::string_view::npos) return std::string(html);
        // Only a tag named exactly p: "<pre", "<picture" and the like are passed over.
        if (open + 2 < html.size() && !is_ascii_space(html[open + 2]) && html[open + 2] != '>' &&
            html[open + 2] != '/') {
            search = open + 2;
            continue;
        }
        const std::size_t gt = html.find('>', open);
        if (gt == std::string_view::npos) return std::string(html);
        // A self-closing p has no content, so the search goes on behind it.
        if (html[gt - 1] == '/') {
            search = gt + 1;
            continue;
        }
        const std::size_t close = html.find("</p>", gt + 1);
        if (close == std::string_view::npos) return std::string(html);
        const std::string key = strip_whitespace(core::html_to_text(html.substr(gt + 1, close - gt - 1)));
        // Paragraphs that yield no text and those that repeat the title are passed over; 4 is the
        // length of "</p>".
        if (key.empty() || key == title_key) {
            search = close + 4;
            continue;
        }
        auto tag = rewrite_tag(html.substr(open, gt + 1 - open), enable);
        if (!tag) return std::string(html);
        std::string out(html.substr(0, open));
        out += *tag;
        out += html.substr(gt + 1);
        return out;
    }
}

AppResult<std::int64_t> apply_book_drop_cap(store::AppState& state, std::string_view book_id, bool enable) {
    // Text and word counts do not change, so the book's figures stay.
    return store::with_write(state, "apply_drop_cap", [&](Connection& conn) -> AppResult<std::int64_t> {
        auto chapters = store::to_app_result(store::load_chapters(conn, book_id));
        if (!chapters) return std::unexpected(chapters.error());
        const std::string now = core::now_rfc3339();
        std::int64_t changed = 0;
        for (auto& c : *chapters) {
            std::string html = drop_cap_html(c.content_html, c.title, enable);
            // Comparing the whole strings keeps untouched chapters out of the count, and they keep
            // their checksum and updated_at.
            if (html == c.content_html) continue;
            // Hashed before the next line moves html away.
            c.checksum = core::sha256_hex(html);
            c.content_html = std::move(html);
            c.updated_at = now;
            KORDO_OPS_TRY(store::to_app_result(store::upsert_chapter_row(conn, c)));
            ++changed;
        }
        return changed;
    });
}

namespace {

// Initialising this constant is what registers the command; its value only gives the lambda
// something to return.
const bool registered = [] {
    register_command({"apply_book_drop_cap", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(enable, a.boolean("enable"));
                          return Answer::from(apply_book_drop_cap(s, *book_id, *enable),
                                              [](core::json::Writer& w, std::int64_t n) { w.value(n); });
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
