#include "epub-core/src/xhtml.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

void push_escaped_xml(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&apos;"); break;
            default: out.push_back(c);
        }
    }
}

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

constexpr std::array<std::string_view, 5> SELF_CLOSED = {"img", "br", "hr", "col", "wbr"};

constexpr std::array<std::string_view, 6> UNSAFE_URL_PREFIXES = {
    "javascript:", "vbscript:", "data:text/html", "http://", "https://", "//"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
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

void append_attributes(std::string_view tag, bool self_closed, std::string_view name, std::string& out) {
    std::string_view body = self_closed ? tag.substr(0, tag.size() - 1) : tag;
    std::size_t cut = find_name_end(body);
    if (cut == std::string_view::npos) return;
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

    for (std::string_view token : tokens) {
        std::size_t eq = token.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = ascii_lower(trim(token.substr(0, eq)));
        std::string_view value = trim_quotes(trim(token.substr(eq + 1)));
        if (key.starts_with("on") || !listed(ALLOWED_ATTRS, key)) continue;
        if (key == "src" || key == "href") {
            std::string url = ascii_lower(trim(value));
            bool unsafe = std::any_of(UNSAFE_URL_PREFIXES.begin(), UNSAFE_URL_PREFIXES.end(),
                                      [&](std::string_view p) { return url.starts_with(p); });
            if (unsafe) continue;
            if (key == "src" && name != "img") continue;
        }
        out.push_back(' ');
        out.append(key);
        out.append("=\"");
        push_escaped_xml(value, out);
        out.push_back('"');
    }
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
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        std::size_t lt = html.find('<', i);
        std::size_t text_end = lt == std::string_view::npos ? n : lt;
        if (!dropping) out.append(html.substr(i, text_end - i));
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
        if (!listed(ALLOWED, name)) continue;
        if (closing) {
            out.append("</");
            out.append(name);
            out.push_back('>');
            continue;
        }
        out.push_back('<');
        out.append(name);
        append_attributes(t, self_closed, name, out);
        out.append(self_closed || listed(SELF_CLOSED, name) ? " />" : ">");
    }
    return out;
}

}  // namespace kordo::core
