/*
 * Finds a chapter title that the body repeats and cuts it out, in markup and in plain text, and
 * also indents paragraphs and turns plain text into paragraph markup. For markup, find_first_block
 * takes out the first paragraph or heading, block_plain_text brings it and the title to the same
 * plain form, and match_block compares the two. title_match_kind only reports the answer, while
 * strip_title_from_body acts on it. Where no block matches, the body comes back unchanged. The
 * calls share nothing but compiled patterns.
 */
#include "epub-core/src/chapter.hpp"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/thread_cache.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// Group 1 is the tag text, group 2 the name. The word boundary keeps "pre" from passing as "p".
const Regex& first_block_re() {
    static const Regex re = Regex::fixed(R"((?is)<((p|h[1-6])\b[^>]*)>)");
    return re;
}

const Regex& any_tag_re() {
    static const Regex re = Regex::fixed(R"((?is)<[^>]*>)");
    return re;
}

const Regex& entity_re() {
    static const Regex re = Regex::fixed(R"((?i)&(nbsp|amp|lt|gt|quot|#39);)");
    return re;
}

// The marks that may part a title from text running on in the same block. Spaces and colons are
// not among them, so "Title: text" is no prefix match.
constexpr std::array<char32_t, 9> TITLE_PUNCT = {0x3002, 0xFF01, 0xFF1F, U'!', U'?', 0xFF1B, U';', 0x2026, 0x3001};

bool is_title_punct(char32_t c) {
    for (char32_t p : TITLE_PUNCT) {
        if (p == c) return true;
    }
    return false;
}

// Looked for in the lower-cased opening tag. The class entries leave the closing quote off, so
// "center-text" is met too, but only as the first class of the attribute; the last two are met
// anywhere in the tag.
constexpr std::array<std::string_view, 12> INDENT_EXEMPT = {
    "class=\"blank", "class='blank", "class=\"center", "class='center", "class=\"right", "class='right",
    "class=\"cover", "class='cover", "class=\"quote", "class='quote", "no-indent",     "drop-cap"};

// `s` starts with `prefix` and the next character is ">", "/" or white space.
bool starts_with_tag(std::string_view s, std::string_view prefix) {
    // The size test guards next_char, which needs a character after the prefix. With the prefix
    // "<p", "<p class" passes and "<pre>" does not.
    if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
    std::size_t pos = prefix.size();
    char32_t c = next_char(s, pos);
    return c == '>' || c == '/' || is_white_space(c);
}

// Appends `body` without [start, end).
std::string without_range(std::string_view body, std::size_t start, std::size_t end) {
    std::string out;
    out.reserve(body.size() - (end - start));
    out.append(body.substr(0, start));
    out.append(body.substr(end));
    return out;
}

}  // namespace

// Entities are decoded in one pass, before the tags go: "&amp;lt;" ends as "&lt;" and is not
// decoded again, while an escaped tag becomes a real one and is dropped like the others. Title and
// body both come through here, so they are altered in the same way.
std::string block_plain_text(std::string_view html) {
    std::string decoded;
    decoded.reserve(html.size());
    std::size_t last = 0;
    // If the pattern engine fails, the list is empty and the text goes on undecoded.
    for (const auto& m : entity_re().find_all(html).value_or(std::vector<RegexMatch>{})) {
        decoded.append(html.substr(last, m.start - last));
        std::string name = ascii_lower(*m.group(html, 1));
        if (name == "nbsp") decoded.push_back(' ');
        else if (name == "amp") decoded.push_back('&');
        else if (name == "lt") decoded.push_back('<');
        else if (name == "gt") decoded.push_back('>');
        else if (name == "quot") decoded.push_back('"');
        else decoded.push_back('\'');
        last = m.end;
    }
    decoded.append(html.substr(last));

    // A space for each tag keeps words apart: "One<br/>Two" gives "One Two", not "OneTwo".
    std::string untagged = any_tag_re().replace_all(decoded, " ").value_or(decoded);
    return collapse_white_space(untagged);
}

namespace {

// The pattern of an element's closing tag, compiled once per thread and name:
// every chapter of a book asks for the same few ("p", "div", "h1").
const Regex* closing_tag_re(std::string_view name) {
    static constexpr std::size_t KEPT = 64;  // names of hostile files do not pile up
    struct Kept {
        std::unordered_map<std::string, Regex> by_name;
        std::optional<Regex> spare;
    };
    static ThreadCache<Kept> cache;
    Kept* kept = cache.get([] { return new Kept; });
    if (kept == nullptr) throw std::bad_alloc();
    if (auto it = kept->by_name.find(std::string(name)); it != kept->by_name.end()) return &it->second;
    auto re = Regex::compile("(?is)</" + Regex::escape(name) + ">");
    if (!re) return nullptr;
    // The map's elements do not move when it grows, so pointers handed out earlier stay good.
    if (kept->by_name.size() < KEPT) return &kept->by_name.emplace(std::string(name), std::move(*re)).first->second;
    // The next name that finds the map full overwrites the spare, so a pointer to it must be used
    // before this thread calls again.
    kept->spare = std::move(*re);
    return &*kept->spare;
}

}  // namespace

// For the body `<h1 class="t">Hi</h1>` the tag is `h1 class="t"`, the inner text "Hi", start 0 and
// end 21. Only the first opening tag is tried: if its closing tag is missing, no later block is
// looked for.
std::optional<FirstBlock> find_first_block(std::string_view body) {
    auto open = first_block_re().find(body).value_or(std::nullopt);
    if (!open) return std::nullopt;
    std::string_view name = *open->group(body, 2);
    const Regex* close_re = closing_tag_re(name);
    if (!close_re) return std::nullopt;
    auto close = close_re->find(body, open->end).value_or(std::nullopt);
    if (!close) return std::nullopt;
    FirstBlock b;
    b.tag = std::string(*open->group(body, 1));
    b.name = std::string(name);
    b.inner = std::string(body.substr(open->end, close->start - open->end));
    b.start = open->start;
    b.end = close->end;
    return b;
}

namespace {

// `t` must have been through block_plain_text already. With the title "第一章", the block "第一章" is
// Whole, "第一章。雨夜" is Prefix, and "第一章节" is NoMatch because no title mark follows.
TitleMatch match_block(const std::optional<FirstBlock>& block, const std::string& t) {
    if (t.empty() || !block) return TitleMatch::NoMatch;
    std::string b = block_plain_text(block->inner);
    if (b.empty()) return TitleMatch::NoMatch;
    if (b == t) return TitleMatch::Whole;
    if (b.starts_with(t) && b.size() > t.size()) {
        std::size_t pos = t.size();
        if (is_title_punct(next_char(b, pos))) return TitleMatch::Prefix;
    }
    return TitleMatch::NoMatch;
}

}  // namespace

TitleMatch title_match_kind(std::string_view body, std::string_view title) {
    std::string t = block_plain_text(title);
    if (t.empty()) return TitleMatch::NoMatch;
    return match_block(find_first_block(body), t);
}

std::string strip_title_from_body(std::string_view body, std::string_view title) {
    std::string t = block_plain_text(title);
    if (t.empty()) return std::string(body);
    auto block = find_first_block(body);
    TitleMatch kind = match_block(block, t);
    if (kind == TitleMatch::NoMatch) return std::string(body);

    if (kind == TitleMatch::Whole) {
        std::string rest = without_range(body, block->start, block->end);
        std::string_view r = trim_start_blanks(rest);
        if (r.starts_with("\r\n")) r.remove_prefix(2);
        if (r.starts_with('\n')) r.remove_prefix(1);
        return std::string(r);
    }

    // Prefix: find where the title ends in the raw inner HTML, comparing with
    // white space collapsed as block_plain_text does.
    std::string_view inner = block->inner;
    // `w` is the raw text read so far with white space collapsed. With the title "Part 1" and the
    // inner text "Part\n 1! Go", the line feed adds one space, the space after it none, and the
    // "1" makes both equal at title_end 7.
    std::string w;
    bool last_white = true;
    std::size_t title_end = std::string_view::npos;
    for (std::size_t pos = 0; pos < inner.size();) {
        std::size_t at = pos;
        char32_t c = next_char(inner, pos);
        if (is_white_space(c)) {
            if (!last_white) w.push_back(' ');
            last_white = true;
        } else {
            w.append(inner.substr(at, pos - at));
            last_white = false;
        }
        std::string_view v = trim(w);
        if (v == t) {
            title_end = pos;
            break;
        }
        // Nothing is decoded in this walk: with the title "A & B", the inner text "A &amp; B"
        // stops matching at the "a" of the entity, and the body is kept as it is.
        if (v.size() > t.size() || !std::string_view(t).starts_with(v)) return std::string(body);
    }
    if (title_end == std::string_view::npos) return std::string(body);

    std::string_view r = trim_start(inner.substr(title_end));
    if (!r.empty()) {
        std::size_t pos = 0;
        // next_char moves `pos` past one character, which is dropped only if it is a title mark;
        // in the example above " Go" is left.
        if (is_title_punct(next_char(r, pos))) r.remove_prefix(pos);
    }
    // A block such as "Title!" has nothing left now and goes as a whole, instead of staying behind
    // as an empty element.
    if (block_plain_text(r).empty()) {
        std::string rest = without_range(body, block->start, block->end);
        return std::string(trim_start_blanks(rest));
    }
    std::string out;
    out.reserve(body.size());
    out.append(body.substr(0, block->start));
    out.push_back('<');
    out.append(block->tag);
    out.push_back('>');
    out.append(r);
    out.append("</");
    out.append(block->name);
    out.push_back('>');
    out.append(body.substr(block->end));
    return out;
}

// Stricter than strip_title_from_body: the element must open the body, apart from white space, its
// tags must be in lower case, and its whole text must equal the title. A title with more text
// after it in the same element is left alone.
std::string strip_leading_title_element(std::string_view body, std::string_view title) {
    std::string_view t = trim(title);
    if (t.empty()) return std::string(body);
    std::string_view s = trim_start(body);
    std::string_view name;
    if (starts_with_tag(s, "<p")) name = "p";
    else if (starts_with_tag(s, "<h1")) name = "h1";
    else if (starts_with_tag(s, "<h2")) name = "h2";
    else return std::string(body);

    std::string close = "</" + std::string(name) + ">";
    std::size_t close_at = s.find(close);
    if (close_at == std::string_view::npos) return std::string(body);
    std::size_t open_end = s.find('>');
    // The first ">" may belong to the closing tag, as in "<p </p>" (3 against 6); without this
    // test the length below would wrap round.
    if (close_at < open_end) return std::string(body);
    std::string text = html_to_text(s.substr(open_end + 1, close_at - open_end - 1));
    // (A writer that wraps its lines breaks a heading's words as it breaks
    // a paragraph's: a page shows every run of white space as one space.)
    if (collapse_white_space(text) != collapse_white_space(t)) return std::string(body);
    return std::string(trim_start(s.substr(close_at + close.size())));
}

bool has_wide_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (next_char(text, pos) != 0x3000) return true;
    }
    return false;
}

bool is_picture_only(std::string_view body) {
    return body.find("<img") != std::string_view::npos && trim(html_to_text(body)).empty();
}

namespace {

// The text of sanitised markup between its tags (where "<" and ">" are always
// tags): what a reader shows as letters, without attribute values like alt.
std::string text_between_tags(std::string_view markup) {
    std::string out;
    bool in_tag = false;
    for (char c : markup) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out.push_back(c);
    }
    return out;
}

}  // namespace

// Copies the body through piece by piece, with `pos` at the start of what is still to be copied
// whenever the loop begins again; the last append brings over whatever follows the last paragraph.
std::string indent_plain_paragraphs(std::string_view body) {
    static constexpr std::string_view INDENT = "\xE3\x80\x80\xE3\x80\x80";
    std::string out;
    out.reserve(body.size() + body.size() / 16);
    std::size_t pos = 0;
    while (pos < body.size()) {
        // The next "<p" followed by ">", "/" or white space.
        std::size_t open = pos;
        for (;;) {
            open = body.find("<p", open);
            if (open == std::string_view::npos || starts_with_tag(body.substr(open), "<p")) break;
            // Steps over "<pre>" and the like; otherwise the search would find the same place for
            // ever.
            open += 2;
        }
        if (open == std::string_view::npos) break;
        out.append(body.substr(pos, open - pos));

        std::size_t gt = body.find('>', open);
        if (gt == std::string_view::npos) {
            pos = open;
            break;
        }
        std::string_view o = body.substr(open, gt + 1 - open);
        pos = gt + 1;
        if (o.ends_with("/>")) {
            out.append(o);
            continue;
        }
        std::size_t close = body.find("</p>", pos);
        if (close == std::string_view::npos) {
            // With no closing tag there is no paragraph to fill, so the scan goes on right after
            // the opening tag.
            out.append(o);
            continue;
        }
        std::string_view inner = body.substr(pos, close - pos);
        pos = close + 4;

        std::string lower = ascii_lower(o);
        std::string_view it = trim(inner);
        bool exempt = false;
        for (std::string_view marker : INDENT_EXEMPT) exempt = exempt || lower.find(marker) != std::string::npos;
        // A paragraph that starts with a picture is indented only if it has wide text of its own:
        // the caption "图一" brings an indent, "Fig. 1" does not.
        exempt = exempt || it.empty() ||
                 ((it.starts_with("<img") || it.starts_with("<figure")) && !has_wide_char(text_between_tags(it)));
        out.append(o);
        if (exempt) {
            out.append(inner);
        } else {
            out.append(INDENT);
            out.append(trim_start_breaks(inner));
        }
        out.append("</p>");
    }
    out.append(body.substr(pos));
    return out;
}

namespace {

// The text up to its first line feed.
std::string_view first_line(std::string_view s) { return s.substr(0, s.find('\n')); }

}  // namespace

// Line feeds before the first line are skipped, a line of spaces is not: "\n\nTitle\nText" matches
// "Title", "  \nTitle" does not.
bool first_line_is_title(std::string_view text, std::string_view title) {
    std::string_view t = trim(title);
    if (t.empty()) return false;
    return trim(first_line(trim_start_char(text, U'\n'))) == t;
}

std::string strip_title_line(std::string_view text, std::string_view title) {
    if (!first_line_is_title(text, title)) return std::string(text);
    // The same skip as in the test above, so the line cut is the line compared. "\nTitle\nText"
    // gives "Text", and a text of the title alone gives an empty one.
    std::string_view s = trim_start_char(text, U'\n');
    std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return {};
    return std::string(s.substr(nl + 1));
}

ParagraphHtml text_to_paragraph_html(std::string_view text, std::string_view title) {
    std::string owned;
    std::string_view n = text;
    if (has_carriage_return(text)) {
        owned = normalize_newlines(text);
        n = owned;
    }
    std::string_view t = trim(title);
    ParagraphHtml out;
    // Room for what the loop below writes at most, but for invalid bytes: a
    // paragraph's tags per line and the longest escape per special character,
    // so that a long text is never copied into a buffer twice its size.
    std::size_t extra = 32;
    for (const char c : n) {
        // Seven bytes are "<p></p>", five are what "&quot;" adds to the one character it replaces;
        // the 32 above cover a last line without a line feed.
        switch (c) {
            case '\n': extra += 7; break;
            case '&': case '<': case '>': case '"': case '\'': extra += 5; break;
            default: break;
        }
    }
    out.html.reserve(n.size() + extra);
    // One line break more than the text may hold: a text without one at its
    // end would otherwise grow the whole copy twice over for its last byte.
    out.text.reserve(n.size() + 1);

    std::string_view rest = n;
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    bool first = true;
    for (;;) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Only the very first line is tried, even if it is blank. With the title "T", "T\na<b"
        // gives one paragraph, escaped in `html` and as written in `text`, while "\nT" keeps its
        // "T".
        bool skip = first && !t.empty() && trim(line) == t;
        first = false;
        if (!skip) {
            std::string_view l = trim_indent(line);
            if (!is_blank(l)) {
                out.html.append("<p>");
                push_escaped_xml(l, out.html);
                out.html.append("</p>");
                out.text.append(l);
                out.text.push_back('\n');
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

bool has_carriage_return(std::string_view text) { return text.find('\r') != std::string_view::npos; }

std::string normalize_newlines(std::string_view text) {
    std::string out(text);
    normalize_newlines_in_place(out);
    return out;
}

void normalize_newlines_in_place(std::string& text) {
    std::size_t r = text.find('\r');
    if (r == std::string::npos) return;
    // Writing cannot overtake reading, as each step writes one byte and reads one or two:
    // "a\r\n\rb" becomes "a\n\nb", 4 bytes instead of 5.
    std::size_t w = r;
    for (std::size_t i = r; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            text[w++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[w++] = c;
        }
    }
    text.resize(w);
}

}  // namespace kordo::core
