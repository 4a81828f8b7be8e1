#include "epub-core/src/import/html_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view WARN_DATA_URI = "内嵌 data URI 图片已跳过";
constexpr std::string_view WARN_REMOTE = "远程图片已跳过：";
constexpr std::string_view WARN_EMPTY = "正文为空，没有解析出章节";
constexpr std::string_view WARN_OUTSIDE = "图片不在网页所在的文件夹内，已跳过：";
constexpr std::string_view WARN_FLATTENED = "网页标签嵌套过深，超出的层级已忽略";

// The text before the last "/" or "\"; empty when there is neither.
std::string_view base_folder(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

std::string_view last_component(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string_view image_mime(std::string_view ext) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> table = {{
        {"webp", "image/webp"}, {"avif", "image/avif"}, {"tiff", "image/tiff"}, {"tif", "image/tiff"},
        {"png", "image/png"}, {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},
    }};
    for (const auto& [e, m] : table) {
        if (e == ext) return m;
    }
    return "image/jpeg";
}

// A drive-letter path such as C:\x or C:/x.
bool second_char_is_colon(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    next_char(s, pos);
    return pos < s.size() && s[pos] == ':';
}

// Where the file of a local picture lies: the src itself when it is absolute
// or there is no folder to resolve it against, else beside the page.
std::string image_origin(std::string_view base, std::string_view src) {
    if (base.empty() || src.starts_with('/') || second_char_is_colon(src)) return std::string(src);
    const bool backslashes = base.find('\\') != std::string_view::npos && base.find('/') == std::string_view::npos;
    std::string out(base);
    out.push_back(backslashes ? '\\' : '/');
    out += src;
    return out;
}

// `base`: the page's folder as written (either separator); `root`: the
// folder it really lies in on this system.
std::vector<ImportedImage> collect_images(const HtmlDocument& doc, std::string_view base, const std::string& root,
                                          std::vector<std::string>& warnings) {
    std::vector<ImportedImage> images;
    for (const HtmlNode* img : doc.select("img")) {
        auto attr = html_attribute(img, "src");
        if (!attr || attr->empty()) continue;
        std::string_view src = *attr;
        if (src.starts_with("data:")) {
            warnings.emplace_back(WARN_DATA_URI);
            continue;
        }
        if (src.starts_with("http://") || src.starts_with("https://") || src.starts_with("//")) {
            warnings.push_back(std::string(WARN_REMOTE) + std::string(src));
            continue;
        }
        std::string_view file = last_component(src);
        auto dot = file.rfind('.');
        std::string ext = dot != std::string_view::npos && dot + 1 < file.size() ? ascii_lower(file.substr(dot + 1))
                                                                                 : std::string("jpg");
        // A page may only show pictures from its own folder: never a private
        // file named by an absolute path, "..", or a link leading out.
        std::string origin = image_origin(base, src);
        if (!resolve_inside(root, origin)) {
            warnings.push_back(std::string(WARN_OUTSIDE) + std::string(src));
            continue;
        }
        ImportedImage image;
        image.name = std::string(src);
        image.mime = std::string(image_mime(ext));
        image.ext = std::move(ext);
        image.origin = std::move(origin);
        image.origin_root = root;
        images.push_back(std::move(image));
    }
    // A picture repeated right after itself is one picture.
    auto last = std::unique(images.begin(), images.end(),
                            [](const ImportedImage& a, const ImportedImage& b) { return a.name == b.name; });
    images.erase(last, images.end());
    return images;
}

// A heading's title: inner tags become spaces, five entities are decoded in a
// fixed order, white space is collapsed.
std::string heading_title(std::string_view inner) {
    static const Regex tags = Regex::fixed("(?is)<[^>]*>");
    std::string s = tags.replace_all(inner, " ").value_or(std::string(inner));
    replace_all(s, "&nbsp;", " ");
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    return collapse_white_space(s);
}

struct Heading {
    std::string title;
    std::size_t pos = 0;
};

std::vector<Heading> find_headings(std::string_view body) {
    static const std::array<Regex, 2> patterns = {
        Regex::fixed("(?is)<h1(\\s[^>]*)?>(.*?)</h1>"),
        Regex::fixed("(?is)<h2(\\s[^>]*)?>(.*?)</h2>"),
    };
    std::vector<Heading> headings;
    for (const Regex& re : patterns) {
        auto matches = re.find_all(body);
        if (!matches) continue;
        for (const RegexMatch& m : *matches) {
            headings.push_back({heading_title(m.group(body, 2).value_or("")), m.start});
        }
    }
    std::stable_sort(headings.begin(), headings.end(),
                     [](const Heading& a, const Heading& b) { return a.pos < b.pos; });
    return headings;
}

std::string chapter_key(std::size_t n) { return fmt::format("ch-{:04}", n); }

std::vector<ImportedChapter> cut_chapters(std::string_view body, const std::string& doc_title) {
    std::vector<ImportedChapter> chapters;
    const std::vector<Heading> headings = find_headings(body);
    if (headings.empty()) {
        std::string html = sanitize_xhtml(body);
        if (!is_blank(html)) chapters.push_back({doc_title, std::move(html), chapter_key(1), std::nullopt, 1});
        return chapters;
    }
    const std::string_view prelude = trim(body.substr(0, headings.front().pos));
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const std::size_t end = i + 1 < headings.size() ? headings[i + 1].pos : body.size();
        std::string section(body.substr(headings[i].pos, end - headings[i].pos));
        if (i == 0 && !prelude.empty()) section = std::string(prelude) + "\n" + section;
        std::string html = sanitize_xhtml(section);
        if (is_blank(html)) continue;
        const std::size_t n = chapters.size() + 1;
        std::string title = headings[i].title.empty() ? fmt::format("第 {} 节", n) : headings[i].title;
        chapters.push_back({std::move(title), std::move(html), chapter_key(n), std::nullopt, 1});
    }
    return chapters;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> first_selector_text(const HtmlDocument& doc, std::string_view selector) {
    const HtmlNode* n = doc.select_first(selector);
    if (!n) return std::nullopt;
    const std::string all = html_text_content(n);
    std::string_view text = trim(all);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> meta_content(const HtmlDocument& doc, std::string_view name) {
    for (const HtmlNode* meta : doc.select("meta")) {
        if (ascii_lower(html_attribute(meta, "name").value_or("")) != name) continue;
        std::string_view content = trim(html_attribute(meta, "content").value_or(""));
        if (!content.empty()) return std::string(content);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- declared charset

// How far a page is searched for the charset it names. The HTML standard's
// prescan stops at 1,024 bytes; pages saved by office programs carry long
// heads, so a little more is read.
constexpr std::size_t PRESCAN_BYTES = 4096;

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

// The encoding a page names for itself near its start: <meta charset>, a
// <meta http-equiv="Content-Type"> with a charset, or an XML declaration's
// encoding. Comments and other tags are skipped, as the HTML standard's
// prescan does.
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
            while (i < s.size() && s[i] != '>' && !is_html_space(s[i])) ++i;
            while (next_tag_attribute(s, i)) {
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

// A byte-order mark decides first, then the charset the page declares, then detection.
std::string decode_html(std::string_view bytes) {
    if (const Encoding* declared = declared_encoding(bytes)) return decode_bytes(*declared, bytes).text;
    return decode_text_auto(bytes).text;
}

std::string html_file_stem(std::string_view path) {
    std::string_view name = trim(last_component(path));
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

ImportedDocument read_html(std::string_view path, std::string_view bytes) {
    const std::string text = decode_html(bytes);
    const HtmlDocument doc = HtmlDocument::parse(text);

    ImportedDocument out;
    ImportedMeta& meta = out.meta;
    meta.title = first_selector_text(doc, "title")
                     .or_else([&] { return first_selector_text(doc, "h1"); })
                     .value_or(html_file_stem(path));
    if (const HtmlNode* html = doc.select_first("html")) {
        meta.language = std::string(trim(html_attribute(html, "lang").value_or("")));
    }
    const std::string meta_author = meta_content(doc, "author").value_or("");
    meta.description = meta_content(doc, "description").value_or("");

    const HtmlNode* body = doc.select_first("body");
    // Script and style text and attribute values are escaped: a bare "<" or
    // ">" in them would make the sanitiser drop the rest of the page or leak
    // markup into the text, and could be taken for a heading.
    const std::string body_html = body ? html_inner_html(body, true) : text;

    if (doc.flattened()) out.warnings.emplace_back(WARN_FLATTENED);
    out.images = collect_images(doc, base_folder(path), std::filesystem::path(path).parent_path().string(),
                                out.warnings);
    out.chapters = cut_chapters(body_html, meta.title);
    if (out.chapters.empty()) out.warnings.emplace_back(WARN_EMPTY);

    const std::string sample = joined(leading_chapter_texts(out.chapters, 2));
    meta.author = detect_author(std::nullopt, sample, meta_author);
    return out;
}

}  // namespace kordo::core
