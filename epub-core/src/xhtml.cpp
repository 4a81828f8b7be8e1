#include "epub-core/src/xhtml.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// XML escaping. Characters XML cannot carry never reach the output: C0
// controls other than tab, line feed and carriage return (a form feed, the
// Ctrl-Z of old DOS files), U+FFFE and U+FFFF are dropped, and invalid UTF-8
// becomes U+FFFD. `quotes`: also the two quote characters, for attribute values.
void push_xml(std::string_view text, std::string& out, bool quotes) {
    for (std::size_t i = 0; i < text.size();) {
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
                    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
            }
            continue;
        }
        const std::size_t at = i;
        const char32_t cp = next_char(text, i);
        if (i - at == 1) {
            append_utf8(out, REPLACEMENT_CHAR);  // an invalid byte
        } else if (cp != 0xFFFE && cp != 0xFFFF) {
            out.append(text.substr(at, i - at));
        }
    }
}

}  // namespace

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

// Attributes with a fixed set of values, or numbers: anything else is left out.
bool valid_value(std::string_view key, std::string& value) {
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

// The URL as browsers read it: leading and trailing C0 controls and spaces
// dropped, tabs and line breaks removed anywhere, ASCII lower-cased, and a
// backslash read as a slash.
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

// Script and remote addresses, whatever disguise an entity, a control
// character or white space gives them.
bool unsafe_url(std::string_view decoded) {
    const std::string u = url_as_read(decoded);
    if (u.starts_with("//")) return true;
    const auto colon = u.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view scheme = std::string_view(u).substr(0, colon);
    if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z') ||
        scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string_view::npos) {
        return false;  // no scheme: a relative address
    }
    if (scheme == "javascript" || scheme == "vbscript" || scheme == "http" || scheme == "https") return true;
    if (scheme == "data") {
        std::string_view mime = std::string_view(u).substr(colon + 1);
        mime = mime.substr(0, mime.find_first_of(",;"));
        mime = trim(mime);
        return mime == "text/html" || mime == "application/xhtml+xml" || mime == "image/svg+xml";
    }
    return false;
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
    for (std::string_view token : tokens) {
        std::size_t eq = token.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = ascii_lower(trim(token.substr(0, eq)));
        if (key.starts_with("on") || !listed(ALLOWED_ATTRS, key) || !allowed_on(key, name)) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        std::string value = decode_html(trim_quotes(trim(token.substr(eq + 1))), true);
        if (key == "src" || key == "href") {
            if (unsafe_url(value) || is_blank(value)) continue;
            out.has_src = out.has_src || key == "src";
        }
        if (!valid_value(key, value)) continue;
        if (key == "id") {
            if (!ids.insert(value).second) continue;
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

std::string sanitize_xhtml(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool dropping = false;
    std::string dropped_name;
    // Allowed elements written and not yet closed, and how many of each name
    // are open: closing tags are matched against them so that the output is
    // always well-formed.
    std::vector<std::size_t> open;
    std::array<std::size_t, ALLOWED.size()> open_count{};
    std::unordered_set<std::string> ids;
    std::string decoded;
    auto close_top = [&] {
        out.append("</");
        out.append(ALLOWED[open.back()]);
        out.push_back('>');
        --open_count[open.back()];
        open.pop_back();
    };
    // Text: references decoded, then escaped once; a stray "&" becomes "&amp;".
    auto text = [&](std::string_view t) {
        decoded.clear();
        append_decoded_html(t, false, decoded);
        push_xml(decoded, out, false);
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
            if (name == "br") out.append("<br />");
            if (is_void || open_count[index] == 0) continue;
            while (open.back() != index) close_top();
            close_top();
            continue;
        }
        Attributes attrs = attributes_of(t, self_closed, name, ids);
        if (name == "img" && !attrs.has_src) continue;  // a picture of nothing
        out.push_back('<');
        out.append(name);
        out.append(attrs.text);
        if (self_closed || is_void) {
            out.append(" />");
        } else {
            out.push_back('>');
            open.push_back(index);
            ++open_count[index];
        }
    }
    while (!open.empty()) close_top();
    return out;
}

}  // namespace kordo::core
