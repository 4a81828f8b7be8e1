#include "epub-core/src/import/markup_charset.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// How far a page is searched for the charset it names. The HTML standard's
// prescan stops at 1,024 bytes; pages saved by office programs carry long
// heads, so a little more is read.
constexpr std::size_t PRESCAN_BYTES = 4096;

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Elements whose content the HTML parser reads as text up to their end tag.
bool raw_text_element(std::string_view name) {
    static constexpr std::array<std::string_view, 10> names = {"script", "style",   "textarea", "title",    "xmp",
                                                               "iframe", "noembed", "noframes", "noscript", "plaintext"};
    return std::ranges::any_of(names, [&](std::string_view n) { return equals_ignore_ascii_case(name, n); });
}

// Where the end tag "</name" of a raw text element starts, from `from` on.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 2)) {
        if (starts_with_ignore_ascii_case(s.substr(at + 2), name)) return at;
    }
    return std::string_view::npos;
}

struct TagAttribute {
    std::string name;   // lower case
    std::string value;  // as written
};

// The next attribute of a tag whose name was read, as the standard's prescan
// reads it; none at the tag's ">" or at the end. `i` moves past it.
std::optional<TagAttribute> next_tag_attribute(std::string_view s, std::size_t& i) {
    while (i < s.size() && (is_html_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size() || s[i] == '>') return std::nullopt;
    TagAttribute a;
    for (; i < s.size() && s[i] != '=' && s[i] != '>' && s[i] != '/' && !is_html_space(s[i]); ++i) {
        a.name.push_back(static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]));
    }
    if (a.name.empty()) a.name.push_back(s[i++]);  // a lone "=" starts a name
    while (i < s.size() && is_html_space(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return a;
    ++i;
    while (i < s.size() && is_html_space(s[i])) ++i;
    if (i >= s.size()) return a;
    if (s[i] == '"' || s[i] == '\'') {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) {
            i = s.size();
            return std::nullopt;
        }
        a.value = std::string(s.substr(i + 1, close - i - 1));
        i = close + 1;
        return a;
    }
    const std::size_t start = i;
    while (i < s.size() && s[i] != '>' && !is_html_space(s[i])) ++i;
    a.value = std::string(s.substr(start, i - start));
    return a;
}

// The label after "charset=" in a Content-Type value, as the standard reads it.
std::optional<std::string_view> content_type_charset(std::string_view content) {
    for (std::size_t pos = 0;;) {
        std::size_t at = std::string_view::npos;
        for (std::size_t k = pos; k + 7 <= content.size(); ++k) {
            if (equals_ignore_ascii_case(content.substr(k, 7), "charset")) {
                at = k;
                break;
            }
        }
        if (at == std::string_view::npos) return std::nullopt;
        pos = at + 7;
        while (pos < content.size() && is_html_space(content[pos])) ++pos;
        if (pos >= content.size() || content[pos] != '=') continue;
        ++pos;
        while (pos < content.size() && is_html_space(content[pos])) ++pos;
        if (pos >= content.size()) return std::nullopt;
        if (content[pos] == '"' || content[pos] == '\'') {
            const std::size_t close = content.find(content[pos], pos + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return content.substr(pos + 1, close - pos - 1);
        }
        std::size_t end = pos;
        while (end < content.size() && content[end] != ';' && !is_html_space(content[end])) ++end;
        return content.substr(pos, end - pos);
    }
}

// What a declared label means for a page read as ASCII bytes: a UTF-16 name
// cannot be true of it (UTF-8 is meant), x-user-defined is windows-1252, and a
// name the standard maps to "replacement" is no help.
const Encoding* declared_label_encoding(std::string_view label) {
    const Encoding* e = encoding_for_label(label);
    if (!e || e->kind == Encoding::Kind::Replacement) return nullptr;
    if (e->kind == Encoding::Kind::Utf16Le || e->kind == Encoding::Kind::Utf16Be) return &utf8_encoding();
    if (e->kind == Encoding::Kind::XUserDefined) return encoding_for_label("windows-1252");
    return e;
}

// The encoding of one <meta> whose attributes start at `i`, or none.
const Encoding* meta_encoding(std::string_view s, std::size_t& i) {
    std::vector<std::string> seen;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    const Encoding* charset = nullptr;
    while (auto a = next_tag_attribute(s, i)) {
        if (std::ranges::find(seen, a->name) != seen.end()) continue;
        seen.push_back(a->name);
        if (a->name == "http-equiv") {
            got_pragma = got_pragma || equals_ignore_ascii_case(a->value, "content-type");
        } else if (a->name == "content" && !charset) {
            if (auto label = content_type_charset(a->value)) {
                charset = declared_label_encoding(*label);
                need_pragma = true;
            }
        } else if (a->name == "charset") {
            charset = declared_label_encoding(a->value);
            need_pragma = false;
        }
    }
    if (!need_pragma || (*need_pragma && !got_pragma)) return nullptr;
    return charset;
}

}  // namespace

const Encoding* declared_encoding(std::string_view bytes) {
    const std::string_view s = bytes.substr(0, PRESCAN_BYTES);
    if (s.starts_with("<?xml") && s.size() > 5 && is_html_space(s[5])) {
        std::size_t i = 5;
        const std::string_view decl = s.substr(0, s.find("?>"));
        while (auto a = next_tag_attribute(decl, i)) {
            if (a->name == "encoding") return declared_label_encoding(a->value);
        }
    }
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        const std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            const std::size_t end = s.find("-->", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 3;
        } else if (rest.size() > 5 && starts_with_ignore_ascii_case(rest, "<meta") &&
                   (is_html_space(rest[5]) || rest[5] == '/')) {
            i += 5;
            if (const Encoding* e = meta_encoding(s, i)) return e;
        } else if (rest.size() > 2 && (is_ascii_alpha(rest[1]) || (rest[1] == '/' && is_ascii_alpha(rest[2])))) {
            // Another tag: its attributes are read past so that none of their values is taken for markup.
            const std::size_t name_start = i + 1;
            while (i < s.size() && s[i] != '>' && !is_html_space(s[i]) && s[i] != '/') ++i;
            const std::string_view name = s.substr(name_start, i - name_start);
            while (next_tag_attribute(s, i)) {
            }
            // A script's or a style's text is no markup: a <meta> written in a
            // script string declares nothing.
            if (raw_text_element(name)) {
                const std::size_t close = find_end_tag(s, i, name);
                if (close == std::string_view::npos) break;
                i = close;
            }
        } else if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '/' || rest[1] == '?')) {
            const std::size_t end = s.find('>', i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else {
            ++i;
        }
    }
    return nullptr;
}

DecodedText decode_markup(std::string_view bytes) { return decode_text_declared(bytes, declared_encoding(bytes)); }

}  // namespace kordo::core
