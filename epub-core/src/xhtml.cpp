#include "epub-core/src/xhtml.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <initializer_list>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// An attribute's value without the quotes around it: only the pair that
// encloses it (the other kind of quote inside is the value's own), or an
// opening quote the value never closed.
std::string_view unquoted(std::string_view v) {
    if (v.empty() || (v.front() != '"' && v.front() != '\'')) return v;
    if (v.size() >= 2 && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v.substr(1);
}

// Characters XML cannot carry: C0 controls other than tab, line feed and
// carriage return (a form feed, the Ctrl-Z of old DOS files), U+FFFE and
// U+FFFF. The escaper drops them, and so does every judge of a value it
// writes, so that what is judged is what is written.
constexpr bool xml_char(char32_t c) {
    return c >= 0x20 ? c != 0xFFFE && c != 0xFFFF : c == '\t' || c == '\n' || c == '\r';
}

// XML escaping. Characters XML cannot carry never reach the output, and
// invalid UTF-8 becomes U+FFFD. `quotes`: also the two quote characters, for
// attribute values.
// ASCII bytes written as they stand: everything XML carries but the markup characters.
constexpr std::array<bool, 128> PLAIN_ASCII = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = xml_char(c);
    for (char c : {'&', '<', '>', '"', '\''}) t[static_cast<unsigned char>(c)] = false;
    return t;
}();

// The end of the run from `i` on that the escaper copies unchanged: plain
// ASCII and well-formed sequences of characters XML carries.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!PLAIN_ASCII[c]) break;
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(text, i);
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (len == 0 || (c == 0xEF && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))) break;
        i += len;
    }
    return i;
}

void push_xml(std::string_view text, std::string& out, bool quotes) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t run = plain_run_end(text, i);
        out.append(text.substr(i, run - i));
        i = run;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '&': out.append("&amp;"); break;
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                case '"': out.append(quotes ? "&quot;" : "\""); break;
                case '\'': out.append(quotes ? "&apos;" : "'"); break;
                default:
                    if (xml_char(c)) out.push_back(static_cast<char>(c));
            }
            continue;
        }
        const std::size_t at = i;
        const char32_t cp = next_char(text, i);
        if (i - at == 1) {
            append_utf8(out, REPLACEMENT_CHAR);  // an invalid byte
        } else if (xml_char(cp)) {
            out.append(text.substr(at, i - at));
        }
    }
}

// `text` as the escaper will write it, before escaping: without the
// characters XML cannot carry, invalid bytes as U+FFFD.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = next_char(text, i);
        if (i - at == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
            append_utf8(out, REPLACEMENT_CHAR);
        } else if (xml_char(cp)) {
            out.append(text.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace

std::string url_as_read(std::string_view decoded) {
    const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!decoded.empty() && edge(decoded.front())) decoded.remove_prefix(1);
    while (!decoded.empty() && edge(decoded.back())) decoded.remove_suffix(1);
    std::string u;
    u.reserve(decoded.size());
    for (char c : decoded) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        u.push_back(c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    }
    return u;
}

// `value` is as written (Base64 text has case).
bool is_data_picture(std::string_view value) {
    const auto colon = value.find(':');
    const auto comma = value.find(',');
    if (colon == std::string_view::npos || comma == std::string_view::npos || comma < colon) return false;
    const std::string head = url_as_read(value.substr(colon + 1, comma - colon - 1));
    static constexpr std::array<std::string_view, 4> types = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    const auto type = std::find_if(types.begin(), types.end(), [&](std::string_view t) {
        return head == std::string(t) + ";base64";
    });
    if (type == types.end()) return false;
    auto bytes = base64_decode_lenient(value.substr(comma + 1));
    if (!bytes) return false;
    auto kind = check_image(*bytes);
    return kind && kind->mime == *type;
}

void push_escaped_xml(std::string_view text, std::string& out) { push_xml(text, out, true); }

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    push_escaped_xml(text, out);
    return out;
}

namespace {

constexpr std::array<std::string_view, 14> DROPPED = {
    "script", "style", "iframe", "object", "embed", "noscript", "svg",
    "math",   "audio", "video",  "canvas", "form",  "input",    "button"};

// Dropped elements that never have content or a closing tag: dropping them
// must not wait for a closing tag that never comes.
constexpr std::array<std::string_view, 2> DROPPED_VOID = {"embed", "input"};

constexpr std::array<std::string_view, 61> ALLOWED = {
    "p",      "br",     "h1",     "h2",     "h3",         "h4",     "h5",       "h6",    "strong", "b",
    "em",     "i",      "u",      "s",      "strike",     "del",    "ins",      "sub",   "sup",    "blockquote",
    "q",      "cite",   "ul",     "ol",     "li",         "dl",     "dt",       "dd",    "figure", "figcaption",
    "img",    "a",      "hr",     "span",   "div",        "section", "article", "aside", "table",  "thead",
    "tbody",  "tfoot",  "tr",     "td",     "th",         "caption", "col",     "colgroup", "code", "pre",
    "kbd",    "abbr",   "small",  "mark",   "time",       "ruby",   "rt",       "rp",    "bdi",    "bdo",
    "wbr"};

constexpr std::array<std::string_view, 15> ALLOWED_ATTRS = {
    "id",  "class", "title",   "lang",    "xml:lang", "dir",   "alt",     "src",
    "href", "colspan", "rowspan", "scope", "start",    "type", "datetime"};

// Attributes that XHTML allows on a few elements only; elsewhere they would
// make the chapter invalid. Every other allowed attribute goes on any element.
struct AttrPlaces {
    std::string_view attr;
    std::array<std::string_view, 3> elements;
};
constexpr std::array<AttrPlaces, 9> ATTR_PLACES = {{
    {"alt", {"img"}},
    {"src", {"img"}},
    {"href", {"a"}},
    {"colspan", {"td", "th"}},
    {"rowspan", {"td", "th"}},
    {"scope", {"th"}},
    {"start", {"ol"}},
    {"type", {"ol"}},
    {"datetime", {"time", "del", "ins"}},
}};

constexpr std::array<std::string_view, 5> SELF_CLOSED = {"img", "br", "hr", "col", "wbr"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool allowed_on(std::string_view attr, std::string_view element) {
    for (const auto& p : ATTR_PLACES) {
        if (p.attr == attr) return listed(p.elements, element);
    }
    return true;
}

bool all_digits(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A language tag as XML writes it: letters, then parts of letters and digits.
bool valid_language(std::string_view v) {
    if (v.empty()) return true;
    std::size_t part = 0;
    bool first = true;
    for (char c : v) {
        if (c == '-') {
            if (part == 0) return false;
            part = 0;
            first = false;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (!first && c >= '0' && c <= '9')) || ++part > 8) return false;
    }
    return part > 0;
}

// Dates, times and durations in the forms XHTML takes; a time element takes
// them all, del and ins a date or a date with a time. The spaces between a
// duration's parts belong to the part before them only: with two places to
// go, a value that fails would be tried in every way of sharing them out
// (half a second for 64 characters, per attribute of a hostile file).
bool valid_datetime(std::string_view element, std::string_view value) {
    static const std::regex date_or_datetime(
        R"([0-9]{4,}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,3})?)?(Z|[+-][0-9]{2}:?[0-9]{2})?)?)");
    static const std::regex other(
        R"([0-9]{4}|(--)?(0[0-9]|1[0-2])-(0[0-9]|[12][0-9]|3[01])|[0-9]{4,}-W[0-9]{2}|[0-9]{4,}-[0-9]{2})"
        R"(|[0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,3})?)?)"
        R"(|P[0-9]+D|P([0-9]+D)?T(([0-9]+H)?([0-9]+M)?([0-9]+(\.[0-9]{1,3})?S)?))"
        R"(| *((([0-9]+ *[WDHM])|([0-9]+(\.[0-9]{1,3})? *S)) *)+)");
    const std::string v = collapse_white_space(value);
    if (v.size() > 64) return false;
    if (std::regex_match(v, date_or_datetime)) return true;
    return element == "time" && std::regex_match(v, other) && !v.ends_with('T');
}

// Attributes with a fixed set of values, or numbers: anything else is left out.
bool valid_value(std::string_view element, std::string_view key, std::string& value) {
    if (key == "lang" || key == "xml:lang") return valid_language(value);
    if (key == "datetime") return valid_datetime(element, value);
    if (key == "dir" || key == "scope") {
        value = ascii_lower(value);
        if (key == "dir") return value == "ltr" || value == "rtl" || value == "auto";
        return value == "row" || value == "col" || value == "rowgroup" || value == "colgroup";
    }
    if (key == "type") return value == "1" || value == "a" || value == "A" || value == "i" || value == "I";
    if (key == "colspan" || key == "rowspan") return all_digits(value) && value.find_first_not_of('0') != std::string::npos;
    if (key == "start") return all_digits(value.starts_with('-') ? std::string_view(value).substr(1) : value);
    if (key == "id") return value.find_first_of(" \t\n\r\f") == std::string::npos && !value.empty();
    return true;
}

// Whether an address may stay. A book's links go inside the book or write a
// mail: a relative address (its first segment holds no colon), a fragment,
// or "mailto:". Its pictures are files of the book or pictures given inline.
// Every other scheme goes, the unknown ones included, and so do addresses of
// other hosts ("//", "http:", "https:"): a book loads nothing from outside.
// `value` is judged as it will be written (xml_text), so a control character
// or non-character inside "javascript:" that the writer drops cannot hide the
// scheme; a space or other character that breaks a scheme ("java script:")
// makes no valid address at all.
bool safe_url(std::string_view value, bool picture) {
    const std::string u = url_as_read(value);
    if (u.empty() || u.starts_with("//")) return false;
    const auto colon = u.find(':');
    if (colon == std::string::npos || u.find_first_of("/?#") < colon) return true;  // a relative address
    const std::string_view scheme = std::string_view(u).substr(0, colon);
    if (picture) return scheme == "data" && is_data_picture(value);
    return scheme == "mailto";
}

bool is_space_or_slash(char32_t c) { return c == '/' || is_white_space(c); }

// Byte offset of the first white-space character or "/" in `s`, or npos.
std::size_t find_name_end(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        if (is_space_or_slash(next_char(s, pos))) return at;
    }
    return std::string_view::npos;
}

struct Attributes {
    std::string text;  // " key=\"value\"" each
    bool has_src = false;
};

// The kept attributes of an allowed opening tag, each value decoded from its
// character references and escaped once. The first of duplicate keys wins, as
// in browsers; ids already used in the fragment are left out.
Attributes attributes_of(std::string_view tag, bool self_closed, std::string_view name,
                         std::unordered_set<std::string>& ids) {
    Attributes out;
    std::string_view body = self_closed ? tag.substr(0, tag.size() - 1) : tag;
    std::size_t cut = find_name_end(body);
    if (cut == std::string_view::npos) return out;
    std::string joined = collapse_white_space(trim(body.substr(cut)));

    // Tokens: a space outside quotes ends one; a quote opens a run that only the
    // same quote closes.
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        char c = joined[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == ' ') {
            if (i > start) tokens.push_back(std::string_view(joined).substr(start, i - start));
            start = i + 1;
        } else if (c == '"' || c == '\'') {
            quote = c;
        }
    }
    if (joined.size() > start) tokens.push_back(std::string_view(joined).substr(start));

    std::vector<std::string> seen;
    std::optional<std::string> language;
    for (std::string_view token : tokens) {
        std::size_t eq = token.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = ascii_lower(trim(token.substr(0, eq)));
        if (key.starts_with("on") || !listed(ALLOWED_ATTRS, key) || !allowed_on(key, name)) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        std::string value = decode_html(unquoted(trim(token.substr(eq + 1))), true);
        if (key == "src" || key == "href") {
            value = xml_text(value);
            if (is_blank(value) || !safe_url(value, key == "src")) continue;
            out.has_src = out.has_src || key == "src";
        }
        if (!valid_value(name, key, value)) continue;
        if (key == "id") {
            if (!ids.insert(value).second) continue;
        }
        if (key == "lang" || key == "xml:lang") {
            // Both name one language, or the second is left out.
            if (language && *language != value) continue;
            language = value;
        }
        out.text.push_back(' ');
        out.text.append(key);
        out.text.append("=\"");
        push_xml(value, out.text, true);
        out.text.push_back('"');
    }
    return out;
}

}  // namespace

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t c = next_char(s, pos);
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(s.substr(at, pos - at));
    }
    return out;
}

namespace {

// What an element is to the content models of XHTML.
enum class Kind : std::uint8_t {
    text,         // non-blank text
    phrasing,     // inline elements, pictures and line breaks
    transparent,  // a, del, ins: they take what their parent takes
    block,        // flow content that cannot stand in a paragraph
    li,
    dt_dd,
    figcaption,
    ruby_text,  // rt, rp
    caption,
    colgroup,
    col,
    row_group,  // thead, tbody, tfoot
    tr,
    cell,  // td, th
};

// What an open element takes.
enum class Model : std::uint8_t { flow, phrasing, text, ruby, list, dl, table, row_group, row, colgroup };

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Kind kind_of(std::string_view n) {
    if (one_of(n, {"a", "del", "ins"})) return Kind::transparent;
    if (one_of(n, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote", "div", "section", "article", "aside",
                   "figure", "hr", "ul", "ol", "dl", "table"})) {
        return Kind::block;
    }
    if (n == "li") return Kind::li;
    if (n == "dt" || n == "dd") return Kind::dt_dd;
    if (n == "figcaption") return Kind::figcaption;
    if (n == "rt" || n == "rp") return Kind::ruby_text;
    if (n == "caption") return Kind::caption;
    if (n == "colgroup") return Kind::colgroup;
    if (n == "col") return Kind::col;
    if (one_of(n, {"thead", "tbody", "tfoot"})) return Kind::row_group;
    if (n == "tr") return Kind::tr;
    if (n == "td" || n == "th") return Kind::cell;
    return Kind::phrasing;
}

bool table_part(Kind k) { return k >= Kind::caption; }
bool table_model(Model m) { return m >= Model::table; }
bool phrasing_model(Model m) { return m == Model::phrasing || m == Model::text || m == Model::ruby; }

// Inline elements that go on around the text that follows a block which
// split them, as in browsers: "<b>x<div>y</div></b>" keeps "y" bold.
bool reopened(std::string_view n) {
    return one_of(n, {"span", "b", "strong", "em", "i", "u", "s", "sub", "sup", "small", "mark", "code", "kbd", "abbr",
                      "cite", "bdi", "bdo", "a", "del", "ins"});
}

bool xml_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// ` key="` in a tag written here: values are escaped, so it cannot be part
// of another attribute's value.
std::size_t find_attribute(std::string_view tag, std::string_view key) {
    const std::string needle = fmt::format(" {}=\"", key);
    return tag.find(needle);
}

std::string without_attribute(std::string tag, std::string_view key) {
    const auto at = find_attribute(tag, key);
    if (at == std::string::npos) return tag;
    const auto close = tag.find('"', at + key.size() + 3);
    tag.erase(at, close + 1 - at);
    return tag;
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Writes kept elements so that each stands where XHTML allows it: a block
// inside a paragraph or an inline element closes them first (the inline ones
// go on inside and after it), list items, terms and table parts get the
// container they need or are set where their container is open, and what
// XHTML has no place for becomes a span or a div. Text and its order never
// change; what is already valid is written as it came.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {
        open_.push_back({});  // the chapter's own section: flow content
    }

    std::size_t depth() const { return open_.size() - 1; }
    std::size_t open_count(std::size_t source) const { return count_[source]; }

    void text(std::string_view t) {
        if (t.empty()) return;
        if (!xml_blank(t)) {
            place(Kind::text, "");
            reopen();
        }
        push_xml(t, out_, false);
    }

    // An allowed element's opening tag; `attrs` as attributes_of wrote them.
    void element(std::size_t source, std::string_view name, std::string attrs, bool self_closed, bool is_void) {
        const Kind kind = kind_of(name);
        std::string_view written = place(kind, name);
        if (written.empty()) return;
        if (written == "time" && top().in_time) {
            written = "span";
            attrs = without_attribute(std::move(attrs), "datetime");
        }
        // A new link ends the ones a block split.
        if (written == "a") std::erase_if(pending_, [](const Pending& p) { return p.name == "a" && !p.open; });
        if (kind == Kind::text || kind == Kind::phrasing || kind == Kind::transparent) reopen();
        if (is_void) {
            out_.append(fmt::format("<{}{} />", written, attrs));
            return;
        }
        if (self_closed && written == "ruby") return;  // a ruby needs its text
        push(written, source, model_of(written, attrs), attrs);
        if (self_closed) {
            out_.pop_back();
            out_.append(" />");
            Open& t = open_.back();
            t.self_closed = true;
            pop(Close::explicitly);
        }
    }

    // A closing tag of an allowed, non-void element.
    void close(std::size_t source) {
        if (count_[source] == 0) {
            // The element was split by a block and is no longer open: it
            // ends here, and is not reopened after this.
            for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
                if (p->source == source && !p->open) {
                    pending_.erase(std::next(p).base());
                    break;
                }
            }
            return;
        }
        while (open_.back().source != source) pop(Close::implicitly);
        pop(Close::explicitly);
    }

    void finish() {
        while (depth() > 0) pop(Close::implicitly);
    }

private:
    enum class Close : std::uint8_t { explicitly, implicitly, repair };

    struct Open {
        std::string_view name;   // as written
        std::size_t source = NONE;  // the allowed element a closing tag names; none for added ones
        Model model = Model::flow;
        std::uint8_t phase = 0;   // tables, definition lists, figures and ruby: what came so far
        bool tbody = false;       // a table whose rows are in row groups
        bool self_closed = false;
        bool has_id = false;
        std::size_t tag_at = 0;      // where its opening tag starts in the output
        std::size_t content_at = 0;  // where its content starts
        // The innermost open a, list, definition list and ruby that a new
        // element may close up to, and the innermost table part or cell.
        std::size_t a_at = NONE, list_at = NONE, dl_at = NONE, ruby_at = NONE, table_at = NONE;
        bool in_time = false, in_caption = false;
        unsigned clone_of = 0;  // the split element this one goes on with
    };

    struct Pending {
        unsigned serial;
        std::size_t source;
        std::string_view name;
        std::string tag;
        bool open = false;
    };

    Open& top() { return open_.back(); }

    Model model_of(std::string_view n, std::string_view attrs) {
        if (n == "ruby") return Model::ruby;
        if (n == "time") return find_attribute(attrs, "datetime") == std::string_view::npos ? Model::text : Model::phrasing;
        if (n == "rp") return Model::text;
        if (kind_of(n) == Kind::transparent) return top().model == Model::flow ? Model::flow : Model::phrasing;
        if (n == "ul" || n == "ol") return Model::list;
        if (n == "dl") return Model::dl;
        if (n == "table") return Model::table;
        if (kind_of(n) == Kind::row_group) return Model::row_group;
        if (n == "tr") return Model::row;
        if (n == "colgroup") return Model::colgroup;
        if (one_of(n, {"blockquote", "div", "section", "article", "aside", "figure", "li", "dt", "dd", "figcaption",
                       "caption", "td", "th"})) {
            return Model::flow;
        }
        return Model::phrasing;
    }

    void push(std::string_view name, std::size_t source, Model model, std::string_view attrs) {
        const Open& parent = open_.back();
        const std::size_t at = open_.size();
        Open e;
        e.name = name;
        e.source = source;
        e.model = model;
        e.has_id = find_attribute(attrs, "id") != std::string_view::npos;
        e.tag_at = out_.size();
        out_.push_back('<');
        out_.append(name);
        out_.append(attrs);
        out_.push_back('>');
        e.content_at = out_.size();
        e.a_at = name == "a" ? at : parent.a_at;
        const bool closable = phrasing_model(model) || kind_of(name) == Kind::transparent || one_of(name, {"div", "p"});
        e.list_at = model == Model::list ? at : (closable || name == "li") ? parent.list_at : NONE;
        e.dl_at = model == Model::dl ? at : (closable || name == "dt" || name == "dd") ? parent.dl_at : NONE;
        e.ruby_at = model == Model::ruby ? at : phrasing_model(model) ? parent.ruby_at : NONE;
        e.table_at = table_model(model) || one_of(name, {"td", "th", "caption"}) ? at : parent.table_at;
        e.in_time = parent.in_time || name == "time";
        e.in_caption = parent.in_caption || name == "caption";
        open_.push_back(e);
        if (source != NONE) ++count_[source];
    }

    // An element the markup left out, which no closing tag names.
    void push_implied(std::string_view name, Model model, std::size_t source = NONE) { push(name, source, model, ""); }

    void pop(Close how) {
        Open e = open_.back();
        open_.pop_back();
        if (e.source != NONE) --count_[e.source];
        if (e.clone_of != 0) {
            const auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.serial == e.clone_of; });
            if (p != pending_.end()) {
                if (how == Close::explicitly) {
                    pending_.erase(p);
                } else {
                    p->open = false;
                }
            }
        } else if (how == Close::repair && reopened(e.name)) {
            std::string tag = without_attribute(out_.substr(e.tag_at, e.content_at - e.tag_at), "id");
            if (pending_.size() == MAX_PENDING) pending_.erase(pending_.begin());
            pending_.push_back({++serial_, e.source, e.name, std::move(tag)});
        }
        if (e.self_closed) return;
        // A paragraph or inline element that a repair closes before anything
        // went in leaves nothing behind (unless a link may lead to it, or it
        // is the text of a ruby).
        const bool empty = out_.size() == e.content_at && !e.has_id && open_.back().model != Model::ruby &&
                           (reopened(e.name) || one_of(e.name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "pre"}));
        if ((how == Close::repair && empty) || (e.model == Model::ruby && e.phase == 0)) {
            // Nothing went in: the opening tag goes, and with it the element.
            out_.erase(e.tag_at, e.content_at - e.tag_at);
            return;
        }
        if (e.model == Model::dl && e.phase == 1) out_.append("<dd></dd>");  // a term needs a description
        if (e.model == Model::ruby) {
            if (e.phase == 1 || e.phase == 3) out_.append("<rt></rt>");  // the text needs an annotation
            if (e.phase == 3 || e.phase == 4) out_.append("<rp></rp>");
        }
        out_.append(fmt::format("</{}>", e.name));
    }

    void pop_above(std::size_t at) {
        while (open_.size() - 1 > at) pop(Close::repair);
    }

    // Opens again the inline elements a block split, around what follows.
    void reopen() {
        if (top().model == Model::text) return;  // rp, and time without a datetime, hold text only
        for (auto& p : pending_) {
            if (p.open || (p.name == "a" && top().a_at != NONE)) continue;
            const Model model = model_of(p.name, p.tag);
            const std::size_t at = out_.size();
            push(p.name, p.source, model, "");
            out_.replace(at, out_.size() - at, p.tag);
            top().content_at = out_.size();
            top().clone_of = p.serial;
            p.open = true;
        }
    }

    // Closes, wraps or renames until the open element takes what comes, and
    // answers the name to write ("" to leave the tag out and keep its content).
    std::string_view place(Kind kind, std::string_view name) {
        for (;;) {
            Open& t = top();
            if (kind == Kind::ruby_text && t.model != Model::ruby && t.ruby_at == NONE) {
                kind = Kind::phrasing;  // an annotation outside ruby is plain text
                name = "span";
            }
            if (table_part(kind) && !table_model(t.model)) {
                // Table parts close what is open up to their table; outside a
                // table they mean nothing, as in browsers.
                if (t.table_at == NONE) return "";
                const std::size_t to = table_model(open_[t.table_at].model) ? t.table_at : t.table_at - 1;
                // What a cell held is not reopened in the next one.
                while (depth() > to) pop(Close::implicitly);
                continue;
            }
            const bool inline_content = kind == Kind::text || kind == Kind::phrasing || kind == Kind::transparent;
            if (name == "a" && t.a_at != NONE) {
                // A link inside a link ends the outer one.
                const std::size_t a = t.a_at;
                pop_above(a);
                pop(Close::implicitly);
                continue;
            }
            switch (t.model) {
                case Model::text:
                    if (kind == Kind::text) return name;
                    pop(Close::repair);
                    continue;
                case Model::phrasing:
                    if (inline_content) return name;
                    if (kind == Kind::ruby_text) {
                        pop_above(t.ruby_at);
                        continue;
                    }
                    pop(Close::repair);
                    continue;
                case Model::ruby:
                    if (inline_content) {
                        ruby_text_before_base(t);
                        t.phase = 1;
                        return name;
                    }
                    if (kind == Kind::ruby_text) {
                        if (const auto r = ruby_annotation(t, name); !r.empty()) return r;
                        kind = Kind::phrasing;
                        name = "span";
                        continue;
                    }
                    pop(Close::repair);
                    continue;
                case Model::flow:
                    if (t.name == "figure" && kind != Kind::figcaption) {
                        // Content after a closing caption ends the figure.
                        if (t.phase == 3) {
                            pop(Close::repair);
                            continue;
                        }
                        if (t.phase == 0) t.phase = 1;
                    }
                    if (inline_content) return name;
                    if (kind == Kind::li || kind == Kind::dt_dd) {
                        const std::size_t at = kind == Kind::li ? t.list_at : t.dl_at;
                        if (at != NONE) {
                            pop_above(at);
                        } else if (kind == Kind::li) {
                            push_implied("ul", Model::list);
                        } else {
                            push_implied("dl", Model::dl);
                        }
                        continue;
                    }
                    if (kind == Kind::figcaption) {
                        if (t.name == "figure" && t.phase < 2) {
                            t.phase = t.phase == 0 ? 2 : 3;
                            return name;
                        }
                        kind = Kind::block;
                        name = "div";
                        continue;
                    }
                    if (name == "table" && t.in_caption) {
                        pop_above(t.table_at - 1);  // no table inside a caption: it goes into a cell
                        continue;
                    }
                    return name;
                case Model::list:
                    if (kind == Kind::li) return name;
                    if (t.source == NONE) {
                        pop(Close::repair);  // a list added for stray items ends with them
                    } else {
                        push_implied("li", Model::flow);
                    }
                    continue;
                case Model::dl:
                    if (kind == Kind::dt_dd && name == "dt") {
                        t.phase = 1;
                        return name;
                    }
                    if (t.source == NONE && kind != Kind::dt_dd) {
                        pop(Close::repair);
                        continue;
                    }
                    if (t.phase == 0) out_.append("<dt></dt>");  // a description needs a term
                    t.phase = 2;
                    if (kind == Kind::dt_dd) return name;
                    push_implied("dd", Model::flow);
                    continue;
                case Model::table:
                    if (place_in_table(kind, name)) return name;
                    continue;
                case Model::row_group:
                    if (kind == Kind::tr) return name;
                    if (table_part(kind) && kind != Kind::cell) {
                        pop(Close::repair);
                    } else {
                        push_implied("tr", Model::row);
                    }
                    continue;
                case Model::row:
                    if (kind == Kind::cell) return name;
                    if (table_part(kind)) {
                        pop(Close::repair);
                    } else {
                        push_implied("td", Model::flow);
                    }
                    continue;
                case Model::colgroup:
                    if (kind == Kind::col) return name;
                    pop(Close::repair);
                    continue;
            }
        }
    }

    // Ruby is base text, then its annotations: either rt elements, or each
    // rt between two rp.
    void ruby_text_before_base(Open& ruby) {
        if (ruby.phase == 3) out_.append("<rt></rt>");
        if (ruby.phase == 3 || ruby.phase == 4) out_.append("<rp></rp>");
    }

    std::string_view ruby_annotation(Open& ruby, std::string_view name) {
        // Phases: 0 nothing, 1 base text, 2 rt, 3 rp, 4 rp rt, 5 rp rt rp.
        if (name == "rt") {
            if (ruby.phase == 4) {
                out_.append("<rp></rp>");
                ruby.phase = 5;
            }
            if (ruby.phase == 0) return "";
            ruby.phase = ruby.phase == 1 || ruby.phase == 2 ? 2 : 4;
            return name;
        }
        if (ruby.phase == 1) {
            ruby.phase = 3;
            return name;
        }
        if (ruby.phase == 4) {
            ruby.phase = 5;
            return name;
        }
        return "";
    }

    // Caption, column groups, head, body rows, foot: a part out of that order
    // starts a new table. Answers whether `name` goes in as it is.
    bool place_in_table(Kind kind, std::string_view name) {
        Open& t = top();
        const auto restart = [&] {
            const std::size_t source = t.source;
            pop(Close::repair);
            push_implied("table", Model::table, source);
        };
        switch (kind) {
            case Kind::caption:
                if (t.phase == 0) {
                    t.phase = 1;
                    return true;
                }
                restart();
                return false;
            case Kind::colgroup:
            case Kind::col:
                if (t.phase > 2) {
                    restart();
                    return false;
                }
                t.phase = 2;
                if (kind == Kind::colgroup) return true;
                push_implied("colgroup", Model::colgroup);
                return false;
            case Kind::row_group:
                if (name == "thead" && t.phase <= 2) {
                    t.phase = 3;
                    return true;
                }
                if (name == "tbody" && (t.phase <= 3 || (t.phase == 4 && t.tbody))) {
                    t.phase = 4;
                    t.tbody = true;
                    return true;
                }
                if (name == "tfoot" && t.phase <= 4) {
                    t.phase = 5;
                    return true;
                }
                restart();
                return false;
            default:  // a row, or a cell or other content that needs one
                if (t.phase == 5) {
                    restart();
                    return false;
                }
                if (t.phase == 4 && t.tbody) {
                    push_implied("tbody", Model::row_group);
                    return false;
                }
                t.phase = 4;
                if (kind == Kind::tr) return true;
                push_implied("tr", Model::row);
                return false;
        }
    }

    static constexpr std::size_t MAX_PENDING = 8;

    std::string& out_;
    std::vector<Open> open_;
    std::array<std::size_t, ALLOWED.size()> count_{};
    std::vector<Pending> pending_;
    unsigned serial_ = 0;
};

}  // namespace

std::string sanitize_xhtml(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    Writer writer(out);
    bool dropping = false;
    std::string dropped_name;
    std::unordered_set<std::string> ids;
    std::string decoded;
    // Text: references decoded, then escaped once; a stray "&" becomes "&amp;".
    auto text = [&](std::string_view t) {
        decoded.clear();
        append_decoded_html(t, false, decoded);
        writer.text(decoded);
    };

    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        std::size_t lt = html.find('<', i);
        std::size_t text_end = lt == std::string_view::npos ? n : lt;
        if (!dropping) text(html.substr(i, text_end - i));
        if (lt == std::string_view::npos) break;

        if (lt + 1 < n && html[lt + 1] == '!') {
            // Comment, CDATA or doctype: gone up to the first ">".
            std::size_t gt = html.find('>', lt + 2);
            if (gt == std::string_view::npos) break;
            i = gt + 1;
            continue;
        }
        std::size_t gt = html.find('>', lt + 1);
        if (gt == std::string_view::npos) break;  // unfinished tag: the rest is cut off
        i = gt + 1;

        std::string_view t = trim(html.substr(lt + 1, gt - lt - 1));
        bool closing = t.starts_with('/');
        bool self_closed = t.ends_with('/');
        std::string_view rest = trim(trim_start_char(t, U'/'));
        std::size_t name_end = find_name_end(rest);
        std::string name = ascii_lower(rest.substr(0, name_end));

        if (dropping) {
            if (closing && name == dropped_name) dropping = false;
            continue;
        }
        if (listed(DROPPED, name)) {
            if (closing || self_closed || listed(DROPPED_VOID, name)) continue;
            dropping = true;
            dropped_name = std::move(name);
            continue;
        }
        const auto at = std::find(ALLOWED.begin(), ALLOWED.end(), name);
        if (at == ALLOWED.end()) continue;
        const auto index = static_cast<std::size_t>(at - ALLOWED.begin());
        const bool is_void = listed(SELF_CLOSED, name);
        if (closing) {
            // "</br>" is a line break to browsers; other void closers and
            // closers of elements that are not open mean nothing.
            if (name == "br") writer.element(index, "br", "", true, true);
            if (!is_void) writer.close(index);
            continue;
        }
        // "strike" is obsolete in XHTML; "s" is the same thing.
        const std::string_view written = name == "strike" ? std::string_view("s") : std::string_view(*at);
        Attributes attrs = attributes_of(t, self_closed, written, ids);
        if (name == "img" && !attrs.has_src) continue;  // a picture of nothing
        // A bidirectional override says which way, or it is only a span.
        const bool plain_bdo = name == "bdo" && find_attribute(attrs.text, "dir") == std::string::npos;
        writer.element(index, plain_bdo ? std::string_view("span") : written, std::move(attrs.text), self_closed, is_void);
    }
    writer.finish();
    return out;
}
}  // namespace kordo::core
