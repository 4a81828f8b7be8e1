#include "epub-core/src/import/html_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/html_notes.hpp"
#include "epub-core/src/import/html_sections.hpp"
#include "epub-core/src/import/math_text.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/import/markup_charset.hpp"
#include "epub-core/src/import/styled_headings.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view WARN_DATA_URI = "内嵌 data URI 图片已跳过";
constexpr std::string_view WARN_REMOTE = "远程图片已跳过：";
constexpr std::string_view WARN_EMPTY = "正文为空，没有解析出章节";
constexpr std::string_view WARN_OUTSIDE = "图片不在网页所在的文件夹内，已跳过：";
constexpr std::string_view WARN_FLATTENED = "网页标签嵌套过深，超出的层级已忽略";
constexpr std::string_view WARN_ATTRIBUTES = "网页标签的属性过多，超出的属性已忽略";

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
            // A picture written into the page (as office programs save
            // pictures) is a picture of the book like one beside it, so that
            // every export carries it; one that is no picture stays out.
            std::optional<std::string> bytes;
            if (is_data_picture(src)) bytes = base64_decode_lenient(src.substr(src.find(',') + 1));
            std::optional<ImageKind> kind;
            if (bytes) {
                if (auto k = check_image(*bytes)) kind = *k;
            }
            if (!kind) {
                warnings.emplace_back(WARN_DATA_URI);
                continue;
            }
            ImportedImage image;
            image.name = std::string(src);
            image.mime = std::string(kind->mime);
            image.ext = std::string(kind->ext);
            image.bytes = std::move(*bytes);
            images.push_back(std::move(image));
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

std::string chapter_key(std::size_t n) { return fmt::format("ch-{:04}", n); }

// `titled_page`: the page names the book's title in a title element (not
// only by its first heading).
std::vector<ImportedChapter> cut_chapters(std::string_view body, const std::string& doc_title, bool titled_page) {
    std::vector<ImportedChapter> chapters;
    const std::vector<HtmlHeading> headings = html_headings(body);
    if (headings.empty()) {
        std::string html = sanitize_xhtml(body);
        if (!is_blank(html)) chapters.push_back({doc_title, std::move(html), chapter_key(1), std::nullopt, 1});
        return chapters;
    }
    const std::string book_title = without_spaces(doc_title);
    // A first heading that says the title the page gives the book (with its
    // author under it, as a title page sets it) is no chapter heading: its
    // level does not say where chapters begin.
    const bool titled = titled_page && headings.size() > 1 && !book_title.empty() &&
                        without_spaces(headings[0].text) == book_title;
    const std::vector<HtmlHeading> rest(headings.begin() + (titled ? 1 : 0), headings.end());
    std::vector<int> levels;
    for (const HtmlHeading& h : rest) levels.push_back(h.level);
    const int level = chapter_heading_level(standing_heading_levels(body, rest), levels);
    const std::vector<HtmlSection> sections = html_sections(body, headings, level);
    // The pieces of the page that become chapters, in order: where each
    // stands, its title and its level.
    struct Piece {
        std::size_t start = 0;
        std::size_t end = 0;
        std::string title;
        std::int64_t depth = 1;
    };
    std::vector<Piece> pieces;
    const std::string_view prelude = trim(body.substr(0, sections.front().start));
    // A title heading over a chapter, the one heading of its level on the
    // page, that says the book's own title (the page's title, or the title
    // it gave the book) is the book's title, which the book keeps: the
    // chapter begins at its own heading, as every other does, and no export
    // shows the book's title between the chapter's title and its text. A
    // part's heading, one of several, stays.
    auto lone_book_title = [&](const HtmlHeading& h) {
        const auto same_level = std::count_if(headings.begin(), headings.end(),
                                              [&](const HtmlHeading& o) { return o.level == h.level; });
        return same_level == 1 && without_spaces(h.text) == book_title;
    };
    auto own_start = [&](const HtmlSection& s) {
        const std::size_t own = headings[s.heading].start;
        if (book_title.empty()) return s.start;
        for (const HtmlHeading& h : headings) {
            if (h.start >= s.start && h.start < own && !lone_book_title(h)) return s.start;
        }
        return own;
    };
    // What stands before the first chapter's heading is no part of that
    // chapter (it would stand between its title and its text): it is a
    // chapter of its own, named as the text splitter names such a part.
    if (!shows_nothing(prelude)) pieces.push_back({0, sections.front().start, "前言", 1});
    // A part's heading: above the chapters' level, one of several of its level.
    auto opens_a_part = [&](const HtmlHeading& h) {
        return h.level < level && !lone_book_title(h) &&
               std::count_if(rest.begin(), rest.end(), [&](const HtmlHeading& o) { return o.level == h.level; }) > 1;
    };
    auto add = [&](std::size_t start, std::size_t end, const std::string& heading, std::int64_t depth) {
        pieces.push_back({start, end, heading, depth});
    };
    bool parts = false;  // a part's heading came before: chapters nest under it
    for (const HtmlSection& s : sections) {
        std::size_t start = own_start(s);
        const std::size_t own = headings[s.heading].start;
        // The headings of parts over the chapter (and the book's title over
        // them) stand before the chapter's own: each part is a chapter of its
        // own, so that no chapter's title is followed by a part's that came
        // before it.
        for (std::size_t k = 0; k < s.heading && start < own; ++k) {
            const HtmlHeading& h = headings[k];
            if (h.start < start) continue;
            // (The book's title goes, as above, only over a part's heading.)
            const bool title_over_part = lone_book_title(h) && opens_a_part(headings[k + 1]);
            if (h.start > start || !(opens_a_part(h) || title_over_part)) break;
            const std::size_t next = headings[k + 1].start;
            if (opens_a_part(h)) {
                add(h.start, next, h.title, 1);
                parts = true;
            }
            start = next;
        }
        const bool is_part = opens_a_part(headings[s.heading]);
        add(start, s.end, headings[s.heading].title, parts && !is_part ? 2 : 1);
        parts = parts || is_part;
    }
    // Each note the page holds goes with the chapter that cites it.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const Piece& p : pieces) ranges.emplace_back(p.start, p.end);
    const std::vector<std::string> markup = pieces_with_their_notes(body, ranges);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        std::string html = sanitize_xhtml(markup[k]);
        if (is_blank(html)) continue;
        const std::size_t n = chapters.size() + 1;
        std::string title = pieces[k].title.empty() ? fmt::format("第 {} 节", n) : std::move(pieces[k].title);
        chapters.push_back({std::move(title), std::move(html), chapter_key(n), std::nullopt, pieces[k].depth});
    }
    // Notes gathered under a heading of their own at the book's end.
    notes_to_citing_chapters(chapters);
    if (parts) nest_by_level(chapters);
    return chapters;
}

// The body as markup. A page that marks no heading as one but sets its
// headings as large paragraphs (by its style elements and attributes) has
// those paragraphs written as the headings they are.
std::string body_markup(const HtmlDocument& doc, const HtmlNode* body) {
    CssFontRules rules;
    for (const HtmlNode* style : doc.select("style")) rules.add_sheet(html_text_content(style));
    const PageFonts fonts = page_fonts(body, rules);
    if (fonts.has_headings) return html_inner_html(body, true);
    HeadingStyles styles;
    styles.add_page(fonts);
    styles.settle();
    return html_inner_html(body, true, styled_heading_names(fonts, styles));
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

std::string html_file_stem(std::string_view path) {
    std::string_view name = trim(last_component(path));
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

ImportedDocument read_html(std::string_view path, std::string_view bytes) {
    ImportedDocument out;
    DecodedText decoded = decode_markup(bytes);
    if (auto warning = decode_warning(decoded)) {
        out.warnings.push_back(*warning);
        out.doubts.push_back(std::move(*warning));
    }
    const std::string text = std::move(decoded.text);
    const HtmlDocument doc = HtmlDocument::parse(text);

    ImportedMeta& meta = out.meta;
    const std::optional<std::string> page_title = first_selector_text(doc, "title");
    meta.title =
        page_title.or_else([&] { return first_selector_text(doc, "h1"); }).value_or(html_file_stem(path));
    if (const HtmlNode* html = doc.select_first("html")) {
        meta.language = std::string(trim(html_attribute(html, "lang").value_or("")));
    }
    const std::string meta_author = meta_content(doc, "author").value_or("");
    meta.description = meta_content(doc, "description").value_or("");

    const HtmlNode* body = doc.select_first("body");
    // Script and style text and attribute values are escaped: a bare "<" or
    // ">" in them would make the sanitiser drop the rest of the page or leak
    // markup into the text, and could be taken for a heading.
    const std::string body_html = math_as_text(body ? body_markup(doc, body) : text);

    if (doc.flattened()) out.warnings.emplace_back(WARN_FLATTENED);
    if (doc.attributes_dropped()) out.warnings.emplace_back(WARN_ATTRIBUTES);
    out.images = collect_images(doc, base_folder(path), std::filesystem::path(path).parent_path().string(),
                                out.warnings);
    out.chapters = cut_chapters(body_html, meta.title, page_title.has_value());
    if (out.chapters.empty()) out.warnings.emplace_back(WARN_EMPTY);

    const std::string sample = joined(leading_chapter_texts(out.chapters, 2));
    meta.author = detect_author(std::nullopt, sample, meta_author);
    return out;
}

}  // namespace kordo::core
