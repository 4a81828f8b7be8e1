/*
 * Turns a reading style into the text of the book's stylesheet and cuts from a piece of CSS
 * whatever points outside the book. build_main_css writes a fixed run of rules around the style's
 * numbers, passes the font list through css_font_family, and puts the extra CSS at the very end,
 * where it wins over earlier rules of equal specificity. css_within_book stands apart from that
 * path: it runs BookCssFilter over a sheet until a pass finds nothing to cut, since a cut can join
 * the text on its two sides into something new. The two do not call each other, so filtering extra
 * CSS is a step of its own.
 */
#include "epub-core/src/styles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/css_tokens.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

// The text is finished CSS with its quotes already in place: css_font_family returns it as it
// stands when a list holds no name.
std::string default_font_stack() {
    return R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)";
}

// The numbers are those of the "sans" template in builtin_templates, written out a second time; a
// change to one does not reach the other. build_main_css writes margins and indent in em and
// divides the font size by 16, so 16 here comes out as 1.000em.
Typography typography_default() {
    Typography t;
    t.font_family = default_font_stack();
    t.font_size = 16.0f;
    t.line_height = 1.75f;
    t.indent_em = 2.0f;
    t.margin_top = 1.0f;
    t.margin_bottom = 1.0f;
    t.margin_left = 1.4f;
    t.margin_right = 1.4f;
    t.text_align = "left";
    t.dark_mode = true;
    t.vertical = false;
    t.force_indent = false;
    return t;
}

namespace {

// One margin value serves top and bottom and one serves left and right, so a template cannot set
// the four sides apart. The strings are taken by value and moved into the result.
BuiltinTemplate make_template(std::string id, std::string name, std::string description, std::string font_family,
                              float font_size, float line_height, float indent_em, float margin_tb, float margin_lr,
                              std::string text_align, std::string extra_css) {
    Typography t;
    t.font_family = std::move(font_family);
    t.font_size = font_size;
    t.line_height = line_height;
    t.indent_em = indent_em;
    t.margin_top = margin_tb;
    t.margin_bottom = margin_tb;
    t.margin_left = margin_lr;
    t.margin_right = margin_lr;
    t.text_align = std::move(text_align);
    t.dark_mode = true;
    t.vertical = false;
    t.force_indent = false;
    return BuiltinTemplate{std::move(id), std::move(name), std::move(description), std::move(t), std::move(extra_css)};
}

// Fixed decimals, rounded from the float's exact value with ties to even, as
// the C library's conversion does.
std::string fixed(float v, int decimals) {
    // The C library may spell these values in more than one way, so they are given one fixed
    // spelling before snprintf sees them.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The largest float has 39 digits before the point; with a sign, the point and the three
    // decimals asked for at most here, that is 44 characters, well inside the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
    return buf;
}

// A known alignment comes back as a view into the argument, so the string must outlive the result;
// build_main_css passes a field of its own parameter. Everything else, the empty string included,
// becomes "justify".
std::string_view normalised_align(const std::string& align) {
    if (align == "center" || align == "right" || align == "left") return align;
    return "justify";
}

constexpr std::array<std::string_view, 6> GENERIC_FAMILIES = {"serif",   "sans-serif", "monospace",
                                                               "cursive", "fantasy",    "system-ui"};

// A family name CSS reads unquoted: identifiers separated by single spaces.
bool plain_family_name(std::string_view name) {
    // True at the start and right after a space, where the stricter rules for a first character
    // apply. A leading or doubled space meets it still true and fails; a trailing space or an
    // empty name leaves it true to the end and fails at the return.
    bool word_start = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == ' ') {
            if (word_start) return false;
            word_start = true;
            continue;
        }
        // Bytes from 0x80 up belong to multi-byte characters, which CSS allows in identifiers, so
        // a name such as 宋体 passes without being decoded.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
        const bool digit = c >= '0' && c <= '9';
        if (word_start && !letter && c != '-') return false;
        // A word may start with a hyphen if something other than a hyphen, space or digit follows:
        // "-apple-system" passes, while "-", "--x" and "-1a" do not and end up quoted.
        if (word_start && c == '-' && !(i + 1 < name.size() && name[i + 1] != '-' && name[i + 1] != ' ' &&
                                        !(name[i + 1] >= '0' && name[i + 1] <= '9'))) {
            return false;
        }
        if (!letter && !digit && c != '-') return false;
        word_start = false;
    }
    return !word_start;
}

void append_css_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(text, pos);
        // Without the backslash a quote would close the string early, and a lone backslash would
        // take the next character into an escape.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            // Line breaks and control characters would end or break the string.
            if (c != 0) out += fmt::format("\\{:x} ", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(at, pos - at));
        }
    }
    out.push_back('"');
}

// One name of a font family list: a quoted string (the quotes of either kind
// with backslash escapes) or the raw text up to the next comma.
std::string_view next_family(std::string_view s, std::size_t& pos, std::string& unquoted, bool& quoted) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    // On entry the blanks before the name have been passed, and pos stays at its first character
    // until one of the two readings succeeds.
    quoted = false;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        const char q = s[pos];
        unquoted.clear();
        std::size_t j = pos + 1;
        for (; j < s.size() && s[j] != q; ++j) {
            // A backslash is dropped and the byte after it kept as it is, which also keeps an
            // escaped quote from ending the name: "A\"B" is read as A"B.
            if (s[j] == '\\' && j + 1 < s.size()) ++j;
            unquoted.push_back(s[j]);
        }
        std::size_t k = j + 1;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        // The quoted reading counts only if the closing quote exists and nothing but blanks stands
        // before the comma or the end. Otherwise pos has not moved and the same text is read raw:
        // from "A" B, C the piece is "A" B with its quotes.
        if (j < s.size() && (k >= s.size() || s[k] == ',')) {
            quoted = true;
            pos = k < s.size() ? k + 1 : k;
            // This view points into the caller's buffer, which the next quoted name overwrites, so
            // the caller must copy it before calling again.
            return unquoted;
        }
    }
    const auto comma = s.find(',', pos);
    const auto end = comma == std::string_view::npos ? s.size() : comma;
    std::string_view piece = s.substr(pos, end - pos);
    // Stepping over the comma moves pos on even when the piece is empty, which is what ends the
    // caller's loop.
    pos = comma == std::string_view::npos ? s.size() : comma + 1;
    return piece;
}

}  // namespace

std::string css_font_family(std::string_view family) {
    std::string out;
    std::string unquoted;
    std::size_t pos = 0;
    while (pos < family.size()) {
        bool quoted = false;
        std::string name(next_family(family, pos, unquoted, quoted));
        // Raw text may still carry stray quotes, for instance one that was not closed; they are
        // taken off here. A properly quoted name keeps its inner blanks and quotes.
        if (!quoted) name = std::string(trim_quotes(trim(name)));
        // Empty places in the list vanish along with their comma: "A,,B" becomes "A, B".
        if (is_blank(name)) continue;
        if (!out.empty()) out += ", ";
        const std::string lower = ascii_lower(name);
        const bool generic =
            std::find(GENERIC_FAMILIES.begin(), GENERIC_FAMILIES.end(), lower) != GENERIC_FAMILIES.end();
        // A generic word in quotes means a family that happens to have that name, so quoted names
        // stay strings: serif is written bare, "serif" keeps its quotes.
        if (!quoted && (generic || plain_family_name(name))) {
            out += name;
        } else {
            append_css_string(out, name);
        }
    }
    return out.empty() ? default_font_stack() : out;
}

// The extra CSS of these templates reuses selectors that build_main_css writes too, so it takes
// effect when it comes after them. In "poem", for example, the paragraph margin of 1.1em then
// replaces the standard 0.9em.
std::vector<BuiltinTemplate> builtin_templates() {
    std::vector<BuiltinTemplate> out;
    out.push_back(make_template("sans", "无衬线现代", "小说 · 非虚构", default_font_stack(), 16.0f, 1.75f, 2.0f, 1.0f,
                                1.4f, "left", "p { text-align: left; }\n"));
    out.push_back(make_template("songti", "宋体精排", "小说 · 文集 · 长文",
                                R"("Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", "SimSun", serif)", 16.0f, 1.9f,
                                2.0f, 1.2f, 1.6f, "justify",
                                "p { text-align: justify; }\nblockquote { margin: 1em 2em; color: #4a4a4a; }\n"));
    out.push_back(make_template("poem", "诗集留白", "诗集 · 散文", R"("Kaiti SC", "STKaiti", "AR PL UKai CN", "Noto Serif CJK SC", serif)", 17.0f,
                                2.1f, 0.0f, 2.0f, 2.4f, "left",
                                "p { text-align: left; margin: 0 0 1.1em; text-indent: 0; }\n"));
    // The size of 15.5 is written by build_main_css as 15.5 / 16 = 0.96875, rounded to 0.969em.
    out.push_back(make_template(
        "classic", "学术注疏", "学术 · 古籍", R"("Noto Serif CJK SC", "Songti SC", "SimSun", serif)", 15.5f, 1.8f, 2.0f, 1.0f, 1.8f, "justify",
        "h1, h2, h3 { text-align: center; }\nhr { border: 0; border-top: 1px solid currentColor; opacity: .4; }\n"));
    out.push_back(make_template("children", "童书圆体", "童书 · 绘本",
                                R"("Yuanti SC", "YouYuan", "Noto Sans CJK SC", sans-serif)", 18.0f, 2.0f, 2.0f, 1.6f, 1.8f,
                                "left",
                                "p { text-align: left; }\nimg { max-width: 100%; height: auto; border-radius: 8px; }\n"));
    out.push_back(make_template("magazine", "杂志大字", "杂志 · 短篇集", R"("Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif)",
                                17.0f, 1.7f, 0.0f, 1.4f, 1.4f, "left",
                                "h1 { font-size: 1.4em; }\np { text-align: left; margin: 0 0 0.9em; }\n"));
    return out;
}

// The order of the rules matters: broad element rules come first, class rules after them, the
// dark-mode block next and the extra CSS last. Apart from the extra CSS, text from the style
// reaches the sheet through css_font_family or normalised_align, and numbers through fixed, so a
// style value cannot open or close a rule.
std::string build_main_css(const Typography& t, std::string_view extra_css) {
    std::string css;
    auto line = [&css](std::string_view s) {
        css += s;
        css += '\n';
    };
    line(t.dark_mode ? ":root { color-scheme: light dark; }" : ":root { color-scheme: light; }");
    line("html { -webkit-text-size-adjust: 100%; }");

    // A NaN size is not "not greater than 0", so it is divided like any size.
    const float size_em = (t.font_size <= 0.0f) ? 1.0f : t.font_size / 16.0f;
    const std::string_view align = normalised_align(t.text_align);
    css += "body { font-family: ";
    css += css_font_family(t.font_family);
    // The four margins follow the CSS shorthand order top, right, bottom, left. The default style
    // gives "1.000em; line-height: 1.75; margin: 1.00em 1.40em 1.00em 1.40em".
    css += "; font-size: " + fixed(size_em, 3) + "em; line-height: " + fixed(t.line_height, 2) + "; margin: " +
           fixed(t.margin_top, 2) + "em " + fixed(t.margin_right, 2) + "em " + fixed(t.margin_bottom, 2) + "em " +
           fixed(t.margin_left, 2) + "em; text-align: ";
    css += align;
    css += ";";
    // A text colour is fixed for light-only books alone; with dark mode on, a near-black text
    // would stay near-black on a dark page, so the colour is left to the reading program.
    if (!t.dark_mode) css += " color: #1d2129;";
    css += " background: transparent; }\n";

    css += "p { margin: 0 0 0.9em; ";
    // With force_indent set the indent is written as 0 and indent_em goes unused. The !important
    // makes it hold against normal declarations that would otherwise win, such as p.indent-2 below
    // or a p rule in the extra CSS.
    css += t.force_indent ? std::string("text-indent: 0 !important;") : "text-indent: " + fixed(t.indent_em, 2) + "em;";
    css += " text-align: ";
    css += align;
    css += "; }\n";

    line("p.blank { margin: 0; }");
    line("h1, h2, h3, h4, h5, h6 { font-weight: 600; text-align: center; margin: 1.2em 0 1em; line-height: 1.4; }");
    line("h1 { font-size: 1.35em; }");
    line("h2 { font-size: 1.2em; }");
    line("h3 { font-size: 1.08em; }");
    // A fixed grey would be hard to read on a dark page, so the dark-mode form takes the
    // surrounding colour and softens it by opacity.
    line(t.dark_mode ? "blockquote { margin: 1em 2em; color: inherit; opacity: 0.85; }"
                     : "blockquote { margin: 1em 2em; color: #4a4a4a; }");
    line("img { max-width: 100%; height: auto; }");
    line("figure { margin: 1.2em 0; text-align: center; }");
    line("figcaption { font-size: 0.9em; opacity: .8; }");
    line("table { border-collapse: collapse; width: 100%; }");
    line("th, td { border: 1px solid currentColor; padding: 0.4em 0.6em; }");
    line(".cover { text-align: center; }");
    line(".cover img { max-width: 100%; height: auto; }");
    line(".cover-title { font-size: 1.6em; text-align: center; }");
    line(".cover-author { font-size: 1.1em; text-align: center; font-weight: normal; }");
    line(".cover-intro { text-indent: 0; text-align: left; }");
    // A class selector outranks the plain p rule, so these three override the style's alignment on
    // a paragraph wherever they stand in the sheet.
    line(".center { text-align: center; }");
    line(".left { text-align: left; }");
    line(".right { text-align: right; }");
    // The first-line indent has to go, or the enlarged first letter would start away from the edge
    // of the text.
    line("p.drop-cap { text-indent: 0; }");
    line("p.drop-cap::first-letter { font-size: 2.2em; font-weight: 600; line-height: 1; padding-right: 0.12em; }");
    line(".no-indent { text-indent: 0; }");
    line("p.indent-2 { text-indent: 2em; }");
    line(".quote { text-indent: 0; margin: 1em 2em; }");
    line("img.img-w-75 { width: 75%; }");
    line("img.img-w-50 { width: 50%; }");
    if (t.vertical) line("body { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }");
    if (t.dark_mode) {
        line("@media (prefers-color-scheme: dark) {");
        line("  a { color: #9ab4ff; }");
        line("}");
    }
    // Coming last lets the extra CSS override the rules above at equal specificity. Blank extra
    // CSS adds nothing, not even an empty line.
    if (!is_blank(extra_css)) {
        css += '\n';
        css += extra_css;
        css += '\n';
    }
    return css;
}

}  // namespace kordo::core

namespace kordo::core {

namespace {

using Kind = CssToken::Kind;

// Whether an address reaches outside the book from a sheet `depth` folders
// deep, read as a browser's address parser reads it (tabs and line breaks
// dropped, "\" as "/", "%2e" as "."): an absolute path, a scheme other than
// data:, or a relative path that climbs above the book.
bool outside_address(std::string_view given, int depth) {
    // Tabs and line breaks go first because a browser ignores them anywhere in an address; a
    // scheme with a line break in its middle would otherwise pass for a relative path.
    std::string a;
    for (const char c : given) {
        if (c != '\t' && c != '\n' && c != '\r') a += c;
    }
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t from = 0;
    std::size_t to = a.size();
    while (from < to && blank(a[from])) ++from;
    while (to > from && blank(a[to - 1])) --to;
    const std::string_view s = std::string_view(a).substr(from, to - from);
    // An empty address refers to the sheet itself and so stays in the book.
    if (s.empty()) return false;
    // One leading slash is enough: this covers absolute paths and addresses that start with two
    // slashes and a host, in either slash.
    if (s[0] == '/' || s[0] == '\\') return true;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto scheme_char = [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    // A scheme starts with a letter and runs to the first colon. In "a/b:c" the slash stops the
    // scan before the colon, so that address is a relative path; "c:\x" counts as having the
    // scheme "c" and is outside.
    if (letter(s[0])) {
        std::size_t i = 1;
        while (i < s.size() && scheme_char(s[i])) ++i;
        if (i < s.size() && s[i] == ':') return ascii_lower(s.substr(0, i)) != "data";
    }
    // A missing mark gives npos, the largest value, so min picks whichever mark comes first, or
    // the whole address when there is neither.
    const std::string_view path = s.substr(0, std::min(s.find('?'), s.find('#')));
    // Counts the folders between the current place and the root of the book. From depth 2,
    // "../../x" goes 2, 1, 0 and stays inside, while "../../../x" reaches -1 and is outside.
    int level = depth;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        // "%2e" is a dot; the segment is read anew rather than replaced in
        // place, which g++ 12's optimiser misreads as an overlapping copy.
        const std::string raw = ascii_lower(path.substr(start, end - start));
        std::string seg;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw.compare(k, 3, "%2e") == 0) {
                seg += '.';
                k += 2;
            } else {
                seg += raw[k];
            }
        }
        if (seg == "..") {
            // The walk stops the moment it leaves the book, even if later segments would lead back
            // in.
            if (--level < 0) return true;
        } else if (!seg.empty() && seg != "." && end < path.size()) {
            // A segment counts as a folder only with a slash after it; the last one is the file
            // name. An empty segment adds no level, which can only make the verdict stricter.
            ++level;
        }
        start = end + 1;
    }
    return false;
}

// One pass over one sheet. The constructor splits the text into tokens, list walks them and
// records the ranges to drop, and run copies what lies between those ranges. The class holds a
// view, so the text must outlive it, and run is meant for a single call because the recorded
// ranges are not cleared.
class BookCssFilter {
public:
    // Bounds the recursion of list, so that a sheet with endless nested braces cannot exhaust the
    // stack.
    static constexpr int MAX_NESTING = 32;

    BookCssFilter(std::string_view text, int depth) : text_(text), depth_(depth) {
        // Tokens and spans run in step: entry i of spans_ gives the place of token i in the text,
        // which run relies on to turn token ranges into byte ranges.
        tokens_ = css_tokens(text, spans_);
    }

    // The sheet with its outside references cut; `count` grows by the
    // addresses cut.
    std::string run(std::size_t& count) {
        list(0, tokens_.size(), true, count);
        if (cuts_.empty()) return std::string(text_);
        std::string out;
        std::size_t at = 0;
        // The ranges come in order and do not overlap, because list either cuts an item whole or
        // goes into its block, not both. Each ends one past its last token, hence the to - 1.
        for (const auto& [from, to] : cuts_) {
            const std::size_t start = spans_[from].start;
            out.append(text_.substr(at, start - at));
            at = spans_[to - 1].end;
        }
        out.append(text_.substr(at));
        return out;
    }

private:
    std::string_view text_;
    int depth_;
    std::vector<CssToken> tokens_;
    std::vector<CssSpan> spans_;
    std::vector<std::pair<std::size_t, std::size_t>> cuts_;  // token ranges, in order

    static bool opens(Kind k) {
        return k == Kind::Function || k == Kind::OpenParen || k == Kind::OpenSquare || k == Kind::OpenCurly;
    }
    // The token that ends a bracket `k` opens.
    static Kind ending(Kind k) {
        // A function token already includes its opening parenthesis, so it ends with the same
        // token as a bare one.
        return k == Kind::OpenSquare ? Kind::CloseSquare : k == Kind::OpenCurly ? Kind::CloseCurly : Kind::CloseParen;
    }

    // Past the token that ends the bracket `open` opens, or `end`. As a
    // browser reads it, only the matching kind ends a bracket: any other
    // closing token inside is a token like the rest.
    std::size_t close_of(std::size_t open, std::size_t end, bool* closed = nullptr) const {
        // A stack of the closing tokens still awaited, innermost last. It is not empty inside the
        // loop, since the function returns as soon as the last one is met.
        std::vector<Kind> wanted{ending(tokens_[open].kind)};
        for (std::size_t i = open + 1; i < end; ++i) {
            const Kind k = tokens_[i].kind;
            if (opens(k)) {
                wanted.push_back(ending(k));
            } else if (k == wanted.back()) {
                wanted.pop_back();
                if (wanted.empty()) {
                    if (closed != nullptr) *closed = true;
                    return i + 1;
                }
            }
        }
        // An unclosed bracket runs to the end of the range, as CSS reads it at the end of a sheet.
        // The flag lets list tell a real closing brace from the last token of such a block.
        if (closed != nullptr) *closed = false;
        return end;
    }

    // The addresses outside the book among tokens [from, to). In an
    // @import's prelude a string is an address too; an @namespace names
    // its address without loading it.
    std::size_t outside_in(std::size_t from, std::size_t to, std::string_view at_rule) const {
        if (at_rule == "namespace") return 0;
        std::size_t n = 0;
        // The brackets open around each token: what ends each, and whether
        // its strings are addresses.
        std::vector<std::pair<Kind, bool>> takes_strings;
        for (std::size_t i = from; i < to; ++i) {
            const CssToken& t = tokens_[i];
            // An unquoted url(...) is one token that holds its address, so it counts inside any
            // bracket; the quoted form comes as a function with a string and is handled through
            // the stack.
            if (t.kind == Kind::Url && outside_address(t.value, depth_)) ++n;
            if (t.kind == Kind::String) {
                // The innermost bracket decides: the string in url("/x") is judged, the one in
                // content: "/x" is not, nor is one in a plain parenthesis or another function
                // inside image-set(.
                const bool address = takes_strings.empty() ? at_rule == "import" : takes_strings.back().second;
                if (address && outside_address(t.value, depth_)) ++n;
            }
            if (t.kind == Kind::Function) {
                const std::string name = ascii_lower(t.value);
                takes_strings.emplace_back(Kind::CloseParen, name == "url" || name == "src" || name == "image-set" ||
                                                                 name == "-webkit-image-set" || name == "image" ||
                                                                 name == "cross-fade" || name == "-webkit-cross-fade");
            } else if (opens(t.kind)) {
                takes_strings.emplace_back(ending(t.kind), false);
            } else if (!takes_strings.empty() && t.kind == takes_strings.back().first) {
                takes_strings.pop_back();
            }
        }
        return n;
    }

    // The items of a sheet (`top`) or of a block: at-rules up to their ";"
    // or through their block, rules through their block, declarations up to
    // their ";" (or a block, where a rule stands among them). An item whose
    // own text names an outside address goes whole; one whose block does is
    // judged item by item inside.
    void list(std::size_t i, std::size_t end, bool top, std::size_t& count, int depth = 0) {
        while (i < end) {
            const Kind k = tokens_[i].kind;
            if (k == Kind::Whitespace || k == Kind::Semicolon || k == Kind::Cdo || k == Kind::Cdc) {
                ++i;
                continue;
            }
            const std::string at_rule = k == Kind::AtKeyword ? ascii_lower(tokens_[i].value) : std::string();
            // At the top of a sheet a semicolon does not end an ordinary rule: "a; b { }" is one
            // rule there. Inside a block it does end a declaration, and it ends an at-rule in both
            // places.
            const bool ends_at_semicolon = !top || k == Kind::AtKeyword;
            const std::size_t start = i;
            // Both start at the end, so an item with neither a semicolon nor a block takes all the
            // rest.
            std::size_t block = end;  // its "{"
            std::size_t stop = end;   // past the item
            bool closed = false;      // whether its block ends
            for (std::size_t j = i; j < end;) {
                const Kind kj = tokens_[j].kind;
                if (kj == Kind::Semicolon && ends_at_semicolon) {
                    stop = j + 1;
                    break;
                }
                if (kj == Kind::OpenCurly) {
                    block = j;
                    stop = close_of(j, end, &closed);
                    break;
                }
                // Brackets are stepped over whole, so a semicolon or brace inside parentheses
                // cannot end the item.
                j = opens(kj) ? close_of(j, end) : j + 1;
            }
            const std::size_t prelude_end = std::min(block, stop);
            // Blocks nested deeper than any sheet needs are judged whole.
            const bool too_deep = depth >= MAX_NESTING && block < stop;
            // In "p { color: red; background: url(/x.png); }" the prelude p is clean, so list
            // enters the block and there cuts just the background declaration, with a count of 1.
            if (const std::size_t n = outside_in(start, too_deep ? stop : prelude_end, at_rule); n != 0) {
                // Addresses in the block disappear with the item, so they are counted too; a block
                // that was judged whole is already part of n and must not be added twice.
                count += n + (block < stop && !too_deep ? outside_in(block, stop, {}) : 0);
                cuts_.emplace_back(start, stop);
            } else if (block < stop && !too_deep) {
                // The braces are left out of the inner range; without a closing brace the last
                // token is content and has to be judged.
                list(block + 1, closed ? stop - 1 : stop, false, count, depth + 1);
            }
            i = stop;
        }
    }
};

}  // namespace

// Each pass reads the result of the one before, and a sheet is returned only after a pass that
// found nothing. If all four passes cut something, the CSS comes back empty but the count is kept,
// so the caller can still report it.
BookCss css_within_book(std::string_view css, int folder_depth) {
    BookCss out;
    std::string text(css);
    // A cut joins what stood around it; what the joined sheet reads is judged again.
    for (int pass = 0; pass < 4; ++pass) {
        std::size_t n = 0;
        std::string next = BookCssFilter(text, folder_depth).run(n);
        if (n == 0) {
            out.css = std::move(text);
            return out;
        }
        out.outside += n;
        // The filter holds a view of this text and must be gone before it is replaced; as a
        // temporary it ended with the statement that ran it.
        text = std::move(next);
    }
    // Never expected: a sheet that still names outside addresses goes whole.
    out.css.clear();
    return out;
}

// The sentence is formed for any number, zero included, so whether to show it is up to the caller.
std::string outside_css_warning(std::size_t n) {
    return fmt::format("附加样式中有 {} 处引用书外的地址（网址、本机文件或书外的路径），导出时已略去：书不从外部加载任何内容。", n);
}

}  // namespace kordo::core
