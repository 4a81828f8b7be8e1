#include "epub-core/src/import/epub_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/css_fonts.hpp"
#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/src/import/html_notes.hpp"
#include "epub-core/src/import/html_sections.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/markup_charset.hpp"
#include "epub-core/src/import/math_text.hpp"
#include "epub-core/src/import/styled_headings.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view CONTAINER = "META-INF/container.xml";

// Up to this many contents entries, every one is tried as a path's tail.
constexpr std::size_t SMALL_TOC = 256;

// Contents nested deeper than this count as this deep; chapters nest three deep.
constexpr int MAX_TOC_DEPTH = 3;

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Attributes by local name, later duplicates replacing earlier ones.
template <class F>
void each_attr(const std::vector<XmlAttribute>& attrs, F&& f) {
    for (const XmlAttribute& a : attrs) f(epub_name(a.name), a.value);
}

// A manifest item's properties hold the name as one of their words.
bool has_property(std::string_view properties, std::string_view name) {
    std::size_t at = 0;
    while (at < properties.size()) {
        while (at < properties.size() && is_white_space(static_cast<unsigned char>(properties[at]))) ++at;
        std::size_t end = at;
        while (end < properties.size() && !is_white_space(static_cast<unsigned char>(properties[end]))) ++end;
        if (properties.substr(at, end - at) == name) return true;
        at = end;
    }
    return false;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A picture inside an inline <svg> (the usual cover page) becomes a plain
// <img>, which the sanitiser keeps and the image pass takes in.
std::string svg_images_to_img(std::string_view html) {
    if (!contains(html, "<svg")) return std::string(html);
    static const Regex svg = Regex::fixed("(?is)<svg\\b.*?</svg>");
    static const Regex image = Regex::fixed(R"re((?is)<image\b[^>]*?\s(?:xlink:)?href\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    auto blocks = svg.find_all(html);
    if (!blocks || blocks->empty()) return std::string(html);
    std::string out;
    std::size_t at = 0;
    for (const RegexMatch& b : *blocks) {
        out += html.substr(at, b.start - at);
        const std::string_view block = html.substr(b.start, b.end - b.start);
        auto images = image.find_all(block);
        if (images && !images->empty()) {
            for (const RegexMatch& m : *images) {
                const auto src = m.group(block, 1).value_or(m.group(block, 2).value_or(""));
                out += fmt::format("<img src=\"{}\" alt=\"\"/>", src);
            }
        } else {
            out += block;
        }
        at = b.end;
    }
    out += html.substr(at);
    return out;
}

struct Reader {
    explicit Reader(Archive& a) : archive(a) {}

    Archive& archive;
    ImportedDocument doc;
    std::vector<ManifestItem> manifest;
    std::vector<std::string> manifest_paths;
    std::unordered_map<std::string, std::size_t> manifest_by_path;  // first of each path
    std::vector<std::string> spine;
    std::unordered_set<std::string> spine_paths;  // the pages of the spine, by path
    PackageState state;
    std::string first_creator;
    std::string package_dir;
    std::vector<TocLabel> toc;
    std::unordered_map<std::string, std::size_t> image_index;  // archive path -> images position
    std::vector<std::string> image_order;                      // paths in the order taken in
    std::unordered_set<std::string> refused_images;            // read, no picture, warned of once

    // The spine's documents as read, before they are cut into chapters.
    struct PageRead {
        std::string path;
        std::size_t n = 0;  // spine position, from 1
        std::string raw;    // body HTML
        std::string text;   // the page's text, while its headings may yet be paragraphs
        std::string doc_title;
        std::vector<std::pair<std::string, std::string>> replacements;  // picture src -> asset path
    };
    std::vector<PageRead> pages;
    HeadingStyles heading_styles;
    bool book_has_headings = false;
    std::unordered_map<std::string, std::string> sheets;  // style sheets read, by path
    std::unordered_map<std::string, CssFontRules> rules_by_sheets;

    // Looked up once per spine item: indexed, so a long spine costs no more
    // than its length. The first item of an id wins.
    std::unordered_map<std::string, std::size_t> manifest_by_id;
    // The table of contents by path, and by path without its fragment; the
    // first label of each wins.
    std::unordered_map<std::string, std::size_t> toc_by_path;
    std::unordered_map<std::string, std::size_t> toc_by_file;
    // The entries that link a page again without a fragment (the first one
    // links the page's start), by the page's path and the label's words
    // ("path\nwords").
    std::unordered_map<std::string, std::size_t> toc_by_label;

    // A markup file of the book as text: its byte-order mark and declared
    // charset honoured, a doubtful reading warned of with the file's path.
    std::string markup_text(std::string_view path, std::string_view bytes) {
        DecodedText d = decode_markup(bytes);
        if (auto warning = decode_warning(d)) {
            doc.warnings.push_back(fmt::format("{}：{}", path, *warning));
            doc.doubts.push_back(doc.warnings.back());
        }
        return std::move(d.text);
    }

    const ManifestItem* item_by_id(const std::string& id) const {
        auto it = manifest_by_id.find(id);
        return it == manifest_by_id.end() ? nullptr : &manifest[it->second];
    }

    void index_toc() {
        for (std::size_t i = 0; i < toc.size(); ++i) {
            toc_by_path.try_emplace(toc[i].path, i);
            toc_by_file.try_emplace(toc[i].path.substr(0, toc[i].path.find('#')), i);
            if (toc[i].path.find('#') == std::string::npos && toc_by_file.at(toc[i].path) != i) {
                toc_by_label.try_emplace(toc[i].path + "\n" + without_spaces(toc[i].label), i);
            }
        }
    }

    Result<void> read_package(std::string_view text) {
        ImportedMeta& meta = doc.meta;
        XmlPullReader xml(text);
        std::string buffer;
        std::string current;
        std::optional<MetaEntry> pending;
        bool isbn_found = false;
        while (true) {
            auto more = xml.next();
            if (!more) return fail("OPF 解析失败：" + more.error());
            if (!*more) break;
            switch (xml.event()) {
                case XmlEvent::Start: {
                    const std::string name = epub_name(xml.name());
                    if (!xml.empty()) buffer.clear();
                    if (name == "item") {
                        manifest.push_back(read_manifest_item(xml.attributes()));
                    } else if (name == "itemref") {
                        if (auto id = read_itemref_idref(xml.attributes())) spine.push_back(std::move(*id));
                    } else if (name == "meta") {
                        MetaEntry m = read_meta_attrs(xml.attributes());
                        if (!xml.empty() && !m.property.empty()) {
                            pending = std::move(m);
                            current = "meta";
                        } else {
                            apply_meta(m, meta, state);
                        }
                    } else if (!xml.empty()) {
                        static constexpr std::array<std::string_view, 9> fields = {
                            "title", "creator", "date", "rights", "subject", "language", "publisher", "identifier",
                            "description"};
                        for (std::string_view f : fields) {
                            if (name == f) current = name;
                        }
                    }
                    break;
                }
                case XmlEvent::Text:
                    if (!current.empty()) buffer += xml.text();
                    break;
                case XmlEvent::End: {
                    const std::string name = epub_name(xml.name());
                    if (current.empty() || name != current) break;
                    std::string v = trimmed(buffer);
                    if (name == "title") {
                        if (meta.title.empty()) meta.title = std::move(v);
                    } else if (name == "creator") {
                        if (first_creator.empty()) first_creator = std::move(v);
                    } else if (name == "date") {
                        meta.date = std::move(v);
                    } else if (name == "rights") {
                        meta.rights = std::move(v);
                    } else if (name == "subject") {
                        meta.subject = std::move(v);
                    } else if (name == "language") {
                        meta.language = std::move(v);
                    } else if (name == "publisher") {
                        meta.publisher = std::move(v);
                    } else if (name == "description") {
                        meta.description = std::move(v);
                    } else if (name == "meta") {
                        if (pending) {
                            pending->content = std::move(v);
                            apply_meta(*pending, meta, state);
                            pending.reset();
                        }
                    } else if (name == "identifier") {
                        if (!isbn_found && contains(ascii_lower(v), "isbn")) {
                            std::string_view s = v;
                            while (s.starts_with("urn:isbn:")) s.remove_prefix(9);
                            while (s.starts_with("ISBN:")) s.remove_prefix(5);
                            meta.isbn = std::string(s);
                            isbn_found = true;
                        } else if (meta.identifier.empty()) {
                            meta.identifier = std::move(v);
                        }
                    }
                    current.clear();
                    break;
                }
                case XmlEvent::Other: break;
            }
        }
        return {};
    }

    void read_toc() {
        for (const ManifestItem& m : manifest) {
            if (!contains(m.properties, "nav")) continue;
            const std::string path = resolve_archive_href(package_dir, m.href);
            if (auto bytes = read_zip_entry(archive, path)) {
                const HtmlDocument nav = HtmlDocument::parse(markup_text(path, *bytes));
                const std::string_view base = archive_parent_dir(path);
                // An entry is as deep as the lists it stands in.
                std::unordered_map<const HtmlNode*, int> depth;
                std::string lists = "ol";
                for (int d = 2; d <= MAX_TOC_DEPTH; ++d) {
                    lists += " ol";
                    const auto deeper = nav.select(lists + " a");
                    if (deeper.empty()) break;
                    for (const HtmlNode* a : deeper) depth[a] = d;
                }
                for (const HtmlNode* a : nav.select("a")) {
                    auto href = html_attribute(a, "href");
                    if (!href) continue;
                    std::string label = trimmed(html_text_content(a));
                    if (label.empty()) continue;
                    const auto d = depth.find(a);
                    toc.push_back({resolve_archive_href(base, *href), std::move(label), d == depth.end() ? 1 : d->second});
                }
            }
            break;
        }
        if (!toc.empty()) return;
        for (const ManifestItem& m : manifest) {
            if (!contains(m.media_type, "dtbncx")) continue;
            const std::string path = resolve_archive_href(package_dir, m.href);
            if (auto bytes = read_zip_entry(archive, path)) {
                toc = read_ncx_toc(markup_text(path, *bytes), archive_parent_dir(path));
            }
            break;
        }
    }

    // The entry of the table of contents that links a chapter file.
    const TocLabel* toc_entry(const std::string& path) const {
        if (auto it = toc_by_path.find(path); it != toc_by_path.end()) return &toc[it->second];
        // Most books link their chapters with a fragment (ch1.xhtml#start).
        if (auto it = toc_by_file.find(path); it != toc_by_file.end()) return &toc[it->second];
        // A link written from another folder matches the end of the path. A
        // long contents is searched by the path's folder-wise tails only, so
        // that many chapters and many labels never multiply.
        if (toc.size() <= SMALL_TOC) {
            for (const TocLabel& t : toc) {
                if (path.ends_with(t.path)) return &t;
            }
            return nullptr;
        }
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (auto it = toc_by_path.find(path.substr(slash + 1)); it != toc_by_path.end()) return &toc[it->second];
        }
        return nullptr;
    }

    // Where a picture source points to: a manifest path, else an archive entry.
    std::optional<std::pair<std::string, const ManifestItem*>> locate_image(std::string_view chapter_dir,
                                                                          std::string_view src) const {
        const std::string c1 = resolve_archive_href(chapter_dir, src);
        const std::string c2 = resolve_archive_href(package_dir, src);
        for (const std::string* c : {&c1, &c2}) {
            if (auto it = manifest_by_path.find(*c); it != manifest_by_path.end()) {
                return std::pair{*c, &manifest[it->second]};
            }
        }
        for (const std::string* c : {&c1, &c2}) {
            if (archive.find(*c) || archive.find(percent_decode(*c))) return std::pair{*c, nullptr};
        }
        return std::nullopt;
    }

    // Takes the picture in once; its asset path, or none after a warning.
    std::optional<std::string> take_image(const std::string& path) {
        if (auto it = image_index.find(path); it != image_index.end()) return asset_rel_path(doc.images[it->second]);
        if (refused_images.contains(path)) return std::nullopt;
        auto bytes = read_zip_entry(archive, path);
        if (!bytes) {
            doc.warnings.push_back("图片读取失败：" + path);
            return std::nullopt;
        }
        // What the manifest calls a picture is one only when it reads as one,
        // and it is what its content is, whatever its name and the manifest say.
        auto img = checked_image(path, std::move(*bytes), doc.warnings);
        if (!img) {
            refused_images.insert(path);
            return std::nullopt;
        }
        std::string asset = asset_rel_path(*img);
        image_index.emplace(path, doc.images.size());
        image_order.push_back(path);
        doc.images.push_back(std::move(*img));
        return asset;
    }

    // The rules of a page's own style sheets (linked ones inside the book,
    // then its style elements), for telling its headings by their fonts.
    // Pages of a book mostly share their sheets: the rules of each list of
    // sheets are read once.
    const CssFontRules& page_rules(const HtmlDocument& page, std::string_view dir) {
        std::vector<std::string> parts;  // a sheet's path, or a style element's text after a NUL
        for (const HtmlNode* node : page.select("link, style")) {
            if (html_element_name(node) == "style") {
                parts.push_back('\0' + html_text_content(node));
                continue;
            }
            const std::string rel = ascii_lower(html_attribute(node, "rel").value_or(""));
            auto href = html_attribute(node, "href");
            if (contains(rel, "stylesheet") && href && !href->empty()) parts.push_back(resolve_archive_href(dir, *href));
        }
        std::string key;
        for (const std::string& part : parts) key += part + '\n';
        if (auto it = rules_by_sheets.find(key); it != rules_by_sheets.end()) return it->second;
        CssFontRules rules;
        for (const std::string& part : parts) {
            if (part.starts_with('\0')) {
                rules.add_sheet(std::string_view(part).substr(1));
                continue;
            }
            auto it = sheets.find(part);
            if (it == sheets.end()) {
                auto bytes = read_zip_entry(archive, part);
                it = sheets.emplace(part, bytes ? decode_markup(*bytes).text : std::string()).first;
            }
            rules.add_sheet(it->second);
        }
        return rules_by_sheets.emplace(std::move(key), std::move(rules)).first->second;
    }

    // A page of links to the book's other pages and little else, which the
    // contents does not list: a contents page a converter wrote into the
    // book. Its title line and ten characters besides may stand with the
    // links' words.
    bool is_contents_page(std::string_view markup, std::string_view path) const {
        static const Regex links =
            Regex::fixed(R"re((?is)<a\s[^>]*?href\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>.*?</a\s*>)re");
        const std::string_view dir = archive_parent_dir(path);
        std::size_t pages = 0;
        std::string rest;
        std::size_t from = 0;
        for (const RegexMatch& m : links.find_all(markup).value_or(std::vector<RegexMatch>{})) {
            const std::string_view href = m.group(markup, 1).value_or(m.group(markup, 2).value_or(""));
            const std::string target = resolve_archive_href(dir, href.substr(0, std::min(href.find('#'), href.size())));
            if (target == path || !spine_paths.contains(target)) continue;
            ++pages;
            rest.append(markup.substr(from, m.start - from));
            from = m.end;
        }
        if (pages < 3) return false;
        rest.append(markup.substr(from));
        const std::string text = html_to_text(sanitize_xhtml(rest));
        const std::string_view t = trim(text);
        const std::size_t line_end = std::min(t.find('\n'), t.size());
        return non_space_count(t.substr(line_end)) <= 10 && non_space_count(t.substr(0, line_end)) <= 40;
    }

    // The paragraphs of a page that the contents links by id under their
    // own words, as a converter that sets headings as styled paragraphs
    // writes them: each written as a heading as deep as its entry. A block
    // with blocks inside, or one its entry names otherwise (a note the
    // contents lists), stays as it is.
    std::unordered_map<const HtmlNode*, std::string> linked_headings(const HtmlNode* body,
                                                                     const std::string& path) const {
        std::unordered_map<const HtmlNode*, std::string> out;
        if (toc_by_path.empty()) return out;
        for (const HtmlNode* node : html_elements_below(body)) {
            const std::string name = html_element_name(node);
            if (name == "ol" || name == "ul") {
                linked_list_heading(node, path, out);
                continue;
            }
            if (name != "p" && name != "div") continue;
            const auto id = html_attribute(node, "id");
            if (!id || id->empty()) continue;
            const auto it = toc_by_path.find(path + "#" + std::string(*id));
            if (it == toc_by_path.end()) continue;
            const TocLabel& entry = toc[it->second];
            if (without_spaces(html_text_nodes_joined(node)) != without_spaces(entry.label)) continue;
            const auto inner = html_elements_below(node);
            if (std::any_of(inner.begin(), inner.end(), [](const HtmlNode* n) {
                    const std::string inner_name = html_element_name(n);
                    return inner_name == "p" || inner_name == "div" || inner_name == "table" || inner_name == "ul" ||
                           inner_name == "ol" || (inner_name.size() == 2 && inner_name[0] == 'h');
                })) {
                continue;
            }
            out.emplace(node, fmt::format("h{}", std::clamp(entry.depth, 1, 6)));
        }
        return out;
    }

    // A list of one item that holds nothing but words the contents names
    // this page or that item by (a converter that writes numbered headings
    // as list items): a heading as deep as its entry, the item inside it.
    void linked_list_heading(const HtmlNode* list, const std::string& path,
                             std::unordered_map<const HtmlNode*, std::string>& out) const {
        const HtmlNode* item = nullptr;
        for (const HtmlNode* n : html_elements_below(list)) {
            const std::string inner = html_element_name(n);
            if (inner == "li" && !item) {
                item = n;
            } else if (inner == "li" || inner == "p" || inner == "div" || inner == "table" || inner == "ul" ||
                       inner == "ol" || inner == "img" || (inner.size() == 2 && inner[0] == 'h')) {
                return;
            }
        }
        if (!item) return;
        const TocLabel* entry = nullptr;
        for (const HtmlNode* n : {item, list}) {
            const auto id = html_attribute(n, "id");
            if (!id || id->empty() || entry) continue;
            if (auto it = toc_by_path.find(path + "#" + std::string(*id)); it != toc_by_path.end()) entry = &toc[it->second];
        }
        if (!entry) entry = toc_entry(path);
        const std::string words = without_spaces(html_text_nodes_joined(list));
        if (!entry || words.empty() || words != without_spaces(entry->label)) return;
        out.emplace(list, fmt::format("h{}", std::clamp(entry->depth, 1, 6)));
        out.emplace(item, "span");
    }

    // One spine document read: its body, its title, the pictures it shows
    // taken in, and the fonts of its text noted.
    void read_page(const ManifestItem& item, std::size_t n) {
        const std::string path = resolve_archive_href(package_dir, item.href);
        auto bytes = read_zip_entry(archive, path);
        if (!bytes) {
            doc.warnings.push_back("章节文件读取失败：" + path);
            return;
        }
        const std::string text = markup_text(path, *bytes);
        const HtmlDocument page = HtmlDocument::parse(text);
        const HtmlNode* body = page.select_first("body");
        PageRead read;
        read.path = path;
        read.n = n;
        const auto linked = body ? linked_headings(body, path) : std::unordered_map<const HtmlNode*, std::string>{};
        read.raw = math_as_text(svg_images_to_img(body ? html_inner_html(body, true, linked) : text));
        if (!toc_entry(path) && is_contents_page(read.raw, path)) {
            doc.warnings.push_back(fmt::format("导入时略去了：目录页（{}）。", path));
            return;
        }

        for (std::string_view sel : {"title", "h1", "h2"}) {
            if (const HtmlNode* node = page.select_first(sel)) read.doc_title = trimmed(html_text_content(node));
            // A title that is a file's name ("ch001.xhtml") names nothing.
            if (looks_like_file_name(read.doc_title)) read.doc_title.clear();
            if (!read.doc_title.empty()) break;
        }

        const std::string_view dir = archive_parent_dir(path);
        for (const HtmlNode* node : page.select("img, svg image")) {
            const bool is_img = html_element_name(node) == "img";
            auto src = html_attribute(node, is_img ? "src" : "href");
            if (!src && !is_img) src = html_attribute(node, "xlink:href");
            if (!src || src->empty() || src->starts_with("data:")) continue;
            auto found = locate_image(dir, *src);
            if (!found) {
                doc.warnings.push_back("图片缺失：" + std::string(*src));
                continue;
            }
            if (auto asset = take_image(found->first)) read.replacements.emplace_back(*src, *asset);
        }
        if (body && !book_has_headings) {
            const PageFonts fonts = page_fonts(body, page_rules(page, dir));
            heading_styles.add_page(fonts);
            if (fonts.has_headings) {
                // A book that marks its headings is read by them alone.
                book_has_headings = true;
                for (PageRead& earlier : pages) std::string().swap(earlier.text);
            } else {
                // Kept to write its headings once the whole book was seen.
                read.text = std::move(text);
            }
        }
        pages.push_back(std::move(read));
    }

    // A book that marks no heading as one but sets its headings as large
    // paragraphs: those paragraphs are written as the headings they are.
    void mark_styled_headings() {
        heading_styles.settle();
        if (book_has_headings || !heading_styles.any()) return;
        for (PageRead& read : pages) {
            if (read.text.empty()) continue;
            const HtmlDocument page = HtmlDocument::parse(read.text);
            const HtmlNode* body = page.select_first("body");
            if (!body) continue;
            const auto renamed = styled_heading_names(
                page_fonts(body, page_rules(page, archive_parent_dir(read.path))), heading_styles);
            if (!renamed.empty()) read.raw = math_as_text(svg_images_to_img(html_inner_html(body, true, renamed)));
            std::string().swap(read.text);
        }
    }

    std::string chapter_html(std::string_view raw, const PageRead& read) const {
        std::string html = sanitize_xhtml(raw);
        for (const auto& [src, asset] : read.replacements) {
            replace_all(html, "src=\"" + src + "\"", "src=\"" + asset + "\"");
        }
        for (const auto& [src, asset] : read.replacements) {
            replace_all(html, "src='" + src + "'", "src='" + asset + "'");
        }
        return html;
    }

    // A heading's text as a chapter's title. One that cites notes keeps
    // their marks, apart from its words as an export reads them, so that
    // the export knows the heading for the title and shows it once.
    static std::string heading_name(const HtmlHeading& h) { return h.text == h.unmarked ? h.text : h.title; }

    struct Link {
        int depth = 1;          // of the contents entry
        std::size_t start = 0;  // where the heading's markup begins, start tags right before it included
    };

    // The contents entry that links a heading of the page by an id: one on
    // the heading, inside it, or on the elements whose start tags stand
    // right before it (a section opened around it, an anchor).
    std::optional<Link> heading_link(const PageRead& read, const HtmlHeading& h) const {
        if (toc_by_path.empty()) return std::nullopt;
        const std::string_view raw = read.raw;
        std::size_t from = h.start;
        for (int tags = 0; tags < 4 && from > 0; ++tags) {
            std::size_t at = from;
            while (at > 0 && is_white_space(static_cast<unsigned char>(raw[at - 1]))) --at;
            if (at == 0 || raw[at - 1] != '>') break;
            const std::size_t open = raw.rfind('<', at - 1);
            if (open == std::string_view::npos || raw.substr(open, 2) == "</") break;
            from = open;
        }
        static const Regex ids = Regex::fixed(R"re((?is)<[^>]*?\sid\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re");
        const std::string_view markup = raw.substr(from, h.end - from);
        for (const RegexMatch& m : ids.find_all(markup).value_or(std::vector<RegexMatch>{})) {
            const auto id = m.group(markup, 1).value_or(m.group(markup, 2).value_or(m.group(markup, 3).value_or("")));
            if (id.empty()) continue;
            auto it = toc_by_path.find(read.path + "#" + std::string(id));
            if (it != toc_by_path.end()) return Link{toc[it->second].depth, from};
        }
        // A contents that links the page again without a fragment, under
        // the heading's words, links that heading (as some converters write
        // a nested contents whose fragments they lost).
        if (!toc_by_label.empty() && !h.unmarked.empty()) {
            auto it = toc_by_label.find(read.path + "\n" + without_spaces(h.unmarked));
            if (it != toc_by_label.end()) return Link{toc[it->second].depth, from};
        }
        return std::nullopt;
    }

    // Whether a contents entry links an element of the page by an id that
    // stands past the heading `h`.
    static bool links_below(const PageRead& read, const TocLabel& entry, const HtmlHeading& h) {
        const std::size_t hash = entry.path.find('#');
        if (hash == std::string::npos || hash + 1 == entry.path.size()) return false;
        const std::string id = entry.path.substr(hash + 1);
        const std::string_view raw = read.raw;
        for (const char quote : {'"', '\''}) {
            const std::string attr = fmt::format("id={}{}{}", quote, id, quote);
            for (std::size_t at = raw.find(attr); at != std::string_view::npos; at = raw.find(attr, at + 1)) {
                if (at > 0 && is_white_space(static_cast<unsigned char>(raw[at - 1]))) return at > h.end;
            }
        }
        return false;
    }

    struct Piece {
        std::size_t start = 0;
        std::size_t end = 0;
        std::size_t heading = 0;
        int level = 1;
    };

    // The page's sections at the chapter level, each cut again where the
    // contents links a heading inside it as an entry nested deeper than the
    // section's own: the book's navigation says that is a part of its own.
    std::vector<Piece> page_pieces(const PageRead& read, const std::vector<HtmlHeading>& headings, int level,
                                   int page_level) const {
        std::vector<Piece> pieces;
        std::vector<HtmlSection> sections = html_sections(read.raw, headings, level);
        // A page whose headings all stand below the chapters' level is one
        // section from its first heading, which the contents may still cut.
        if (sections.empty() && !headings.empty()) sections.push_back({0, read.raw.size(), 0});
        for (const HtmlSection& s : sections) {
            const std::optional<Link> link = heading_link(read, headings[s.heading]);
            const int own = link ? link->depth : page_level;
            // A heading with nothing under it opens the section after it (a
            // part's title over its first chapter), unless the contents
            // lists it as an entry of its own over the section's: then it is
            // a part of its own.
            std::size_t start = s.start;
            for (std::size_t j = 0; j < s.heading; ++j) {
                if (headings[j].start < start) continue;
                const std::optional<Link> above = heading_link(read, headings[j]);
                if (!above || above->depth >= own) continue;
                const std::optional<Link> next = heading_link(read, headings[j + 1]);
                const std::size_t cut = std::max(next ? next->start : headings[j + 1].start, headings[j].end);
                pieces.push_back({start, cut, j, above->depth});
                start = cut;
            }
            pieces.push_back({start, s.end, s.heading, own});
            for (std::size_t j = s.heading + 1; j < headings.size() && headings[j].start < s.end; ++j) {
                const std::optional<Link> deeper = heading_link(read, headings[j]);
                if (!deeper || deeper->depth <= own) continue;
                const std::size_t cut = std::max(deeper->start, headings[j - 1].end);
                pieces.back().end = cut;
                pieces.push_back({cut, s.end, j, deeper->depth});
            }
        }
        return pieces;
    }

    // Each page is a chapter, or several where it holds more than one
    // heading of the level the book's chapters begin at, or headings the
    // contents nests under its chapter. Chapters are as deep as the
    // contents nests the entries that link them.
    void make_chapters() {
        std::vector<std::vector<HtmlHeading>> headings;
        std::vector<int> levels;
        std::vector<int> standing;
        for (const PageRead& read : pages) {
            headings.push_back(html_headings(read.raw));
            for (const HtmlHeading& h : headings.back()) levels.push_back(h.level);
            std::vector<int> s = standing_heading_levels(read.raw, headings.back());
            standing.insert(standing.end(), s.begin(), s.end());
        }
        const int level = chapter_heading_level(standing, levels);
        // The pages each chapter was read from, by where their markup begins.
        std::vector<std::vector<std::pair<std::size_t, std::string>>> sources;
        const auto read_from = [&](const PageRead& read) {
            while (sources.size() < doc.chapters.size()) sources.push_back({{0, read.path}});
        };
        bool linked_seen = false;  // a page the contents links came before
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const PageRead& read = pages[p];
            const TocLabel* entry = toc_entry(read.path);
            // A page the contents does not link, with no heading of its own,
            // after the contents began: the rest of the chapter before it,
            // which a book maker split over several files.
            if (!entry && linked_seen && headings[p].empty() && !doc.chapters.empty()) {
                sources.back().emplace_back(doc.chapters.back().html.size(), read.path);
                doc.chapters.back().html += chapter_html(read.raw, read);
                continue;
            }
            linked_seen = linked_seen || entry != nullptr;
            const int page_level = entry ? entry->depth : 1;
            const std::vector<Piece> pieces = page_pieces(read, headings[p], level, page_level);
            if (pieces.size() <= 1) {
                // A page's own title that is the book's names no chapter:
                // the heading the chapter begins at does.
                std::string doc_title = read.doc_title;
                if (!pieces.empty() && trim(doc_title) == trim(doc.meta.title)) {
                    const std::string& heading = headings[p][pieces.front().heading].text;
                    if (!heading.empty()) doc_title = heading;
                }
                std::string title = entry ? entry->label : doc_title;
                // A contents label that leaves out the note marks of the
                // heading the page begins at: the title reads as the heading
                // does, so the marks stay and no export shows the title twice.
                const HtmlHeading* opening = pieces.empty() ? nullptr : &headings[p][pieces.front().heading];
                if (entry && opening && opening->text != opening->unmarked &&
                    without_spaces(opening->unmarked) == without_spaces(title)) {
                    title = heading_name(*opening);
                }
                // A contents entry that links a place under that heading (a
                // note the contents lists) names the place, not the page.
                if (entry && opening && !is_blank(opening->text) && links_below(read, *entry, *opening)) {
                    title = heading_name(*opening);
                }
                if (is_blank(title)) title = fmt::format("第 {} 章", read.n);
                doc.chapters.push_back({std::move(title), chapter_html(read.raw, read), fmt::format("ch-{:04}", read.n),
                                        std::nullopt, page_level});
                read_from(read);
                continue;
            }
            const std::string_view raw = read.raw;
            // Each note the page holds goes with the piece that cites it.
            std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, pieces.front().start}};
            for (const Piece& piece : pieces) ranges.emplace_back(piece.start, piece.end);
            const std::vector<std::string> markup = pieces_with_their_notes(raw, ranges);
            // What stands before the first heading is no part of its chapter
            // (it would stand between that chapter's title and its text): a
            // chapter of its own, named as the text splitter names one.
            if (!shows_nothing(markup.front())) {
                doc.chapters.push_back({"前言", chapter_html(markup.front(), read), fmt::format("ch-{:04}-0", read.n),
                                        std::nullopt, page_level});
            }
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const Piece& piece = pieces[i];
                std::string html = chapter_html(markup[i + 1], read);
                if (is_blank(html)) continue;
                std::string title = heading_name(headings[p][piece.heading]);
                if (is_blank(title) && i == 0) title = entry ? entry->label : read.doc_title;
                if (is_blank(title)) title = fmt::format("第 {} 章", read.n);
                std::string key = i == 0 ? fmt::format("ch-{:04}", read.n) : fmt::format("ch-{:04}-{}", read.n, i + 1);
                doc.chapters.push_back({std::move(title), std::move(html), std::move(key), std::nullopt, piece.level});
            }
            read_from(read);
        }
        notes_to_citing_chapters(doc.chapters, std::move(sources));
        if (std::any_of(doc.chapters.begin(), doc.chapters.end(), [](const ImportedChapter& c) { return c.level > 1; })) {
            nest_by_level(doc.chapters);
        }
    }

    void choose_cover() {
        if (state.cover_id) {
            if (const ManifestItem* item = item_by_id(*state.cover_id)) {
                const std::string path = resolve_archive_href(package_dir, item->href);
                if (auto it = image_index.find(path); it != image_index.end()) {
                    doc.cover = it->second;
                    return;
                }
            }
        }
        for (const std::string& path : image_order) {
            if (contains(ascii_lower(path), "cover")) {
                doc.cover = image_index.at(path);
                return;
            }
        }
    }
};

}  // namespace

bool looks_like_file_name(std::string_view text) {
    const std::string lower = ascii_lower(trim(text));
    if (lower.find(' ') != std::string::npos) return false;
    for (const std::string_view ext : {".xhtml", ".html", ".htm", ".xml"}) {
        if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
    }
    return false;
}

std::string epub_name(std::string_view qname) { return ascii_lower(xml_local_name(qname)); }

ManifestItem read_manifest_item(const std::vector<XmlAttribute>& attrs) {
    ManifestItem m;
    each_attr(attrs, [&](const std::string& k, const std::string& v) {
        if (k == "id") m.id = v;
        else if (k == "href") m.href = v;
        else if (k == "media-type") m.media_type = v;
        else if (k == "properties") m.properties = v;
    });
    return m;
}

std::optional<std::string> read_itemref_idref(const std::vector<XmlAttribute>& attrs) {
    for (const XmlAttribute& a : attrs) {
        if (epub_name(a.name) == "idref" && !a.value.empty()) return a.value;
    }
    return std::nullopt;
}

MetaEntry read_meta_attrs(const std::vector<XmlAttribute>& attrs) {
    MetaEntry m;
    each_attr(attrs, [&](const std::string& k, const std::string& v) {
        if (k == "name") m.name = v;
        else if (k == "property") m.property = v;
        else if (k == "content") m.content = v;
        else if (k == "id") m.id = v;
        else if (k == "refines") m.refines = v;
    });
    return m;
}

void apply_meta(const MetaEntry& meta, ImportedMeta& out, PackageState& state) {
    if (meta.name == "cover") state.cover_id = meta.content;
    if (meta.property == "belongs-to-collection") {
        out.series_name = meta.content;
        if (!meta.id.empty()) state.collection_id = meta.id;
    }
    if (meta.property == "group-position" && state.collection_id) {
        std::string_view refines = meta.refines;
        while (refines.starts_with('#')) refines.remove_prefix(1);
        if (refines == *state.collection_id) out.series_position = parse_i64(trim(meta.content));
    }
}

std::vector<TocLabel> read_ncx_toc(std::string_view text, std::string_view base_dir) {
    std::vector<TocLabel> out;
    XmlPullReader xml(text);
    bool in_label = false;
    std::string buffer;
    std::string label;
    int depth = 0;  // navPoints open
    while (true) {
        auto more = xml.next();
        if (!more || !*more) break;
        switch (xml.event()) {
            case XmlEvent::Start: {
                const std::string name = epub_name(xml.name());
                if (!xml.empty()) {
                    buffer.clear();
                    if (name == "navlabel") in_label = true;
                    if (name == "navpoint") ++depth;
                }
                if (name == "content") {
                    for (const XmlAttribute& a : xml.attributes()) {
                        if (epub_name(a.name) != "src") continue;
                        std::string l = trimmed(label);
                        if (!l.empty()) {
                            out.push_back({resolve_archive_href(base_dir, a.value), std::move(l),
                                           std::clamp(depth, 1, MAX_TOC_DEPTH)});
                        }
                        label.clear();
                        break;
                    }
                }
                break;
            }
            case XmlEvent::End: {
                const std::string name = epub_name(xml.name());
                if (name == "navlabel") in_label = false;
                if (name == "navpoint" && depth > 0) --depth;
                if (name == "text" && in_label) {
                    label = trimmed(buffer);
                    buffer.clear();
                }
                break;
            }
            case XmlEvent::Text:
                if (in_label) buffer += xml.text();
                break;
            case XmlEvent::Other: break;
        }
    }
    return out;
}

Result<std::string> read_zip_entry(Archive& archive, std::string_view name) {
    auto idx = archive.find(name);
    if (!idx) idx = archive.find(percent_decode(name));
    if (!idx) return fail("EPUB 里缺少文件：" + std::string(name));
    auto bytes = archive.read(*idx);
    if (!bytes) return fail(fmt::format("读取 {} 失败：{}", name, bytes.error()));
    return bytes;
}

Result<ImportedDocument> read_epub(std::string_view bytes) {
    auto archive = Archive::open(bytes, BOOK_ARCHIVE_LIMITS);
    if (!archive) return fail("不是有效的 EPUB（ZIP）文件：" + archive.error());

    auto container = read_zip_entry(*archive, CONTAINER);
    if (!container) return fail(container.error());
    std::optional<std::string> package_path;
    {
        const std::string text = decode_markup(*container).text;
        XmlPullReader xml(text);
        while (true) {
            auto more = xml.next();
            if (!more) return fail("container.xml 解析失败：" + more.error());
            if (!*more) break;
            if (package_path || xml.event() != XmlEvent::Start || epub_name(xml.name()) != "rootfile") continue;
            for (const XmlAttribute& a : xml.attributes()) {
                if (epub_name(a.name) == "full-path") {
                    package_path = a.value;
                    break;
                }
            }
        }
    }
    if (!package_path) return fail("EPUB 里找不到 OPF（container.xml 无效）");

    auto opf = read_zip_entry(*archive, *package_path);
    if (!opf) return fail(opf.error());

    Reader r(*archive);
    if (auto ok = r.read_package(r.markup_text(*package_path, *opf)); !ok) return fail(ok.error());

    r.package_dir = std::string(archive_parent_dir(*package_path));
    for (std::size_t i = 0; i < r.manifest.size(); ++i) {
        r.manifest_paths.push_back(resolve_archive_href(r.package_dir, r.manifest[i].href));
        r.manifest_by_path.try_emplace(r.manifest_paths.back(), i);
    }
    for (std::size_t i = 0; i < r.manifest.size(); ++i) r.manifest_by_id.try_emplace(r.manifest[i].id, i);
    r.read_toc();
    r.index_toc();
    for (const std::string& id : r.spine) {
        if (const ManifestItem* item = r.item_by_id(id)) r.spine_paths.insert(resolve_archive_href(r.package_dir, item->href));
    }
    if (archive->limit_error()) return fail("EPUB 超出安全限制：" + *archive->limit_error());

    // Each document is read once: a spine may name an item only once, and one
    // that names a page a million times would be a million chapters.
    std::vector<bool> in_spine(r.manifest.size());
    std::size_t repeats = 0;
    constexpr std::size_t MAX_NAMED_MISSING = 20;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < r.spine.size(); ++i) {
        const std::size_t n = i + 1;
        const ManifestItem* item = r.item_by_id(r.spine[i]);
        if (!item) {
            // Named for the first few; a spine of a million gets no million warnings.
            if (missing++ < MAX_NAMED_MISSING) r.doc.warnings.push_back("spine 引用了不存在的 manifest 项：" + r.spine[i]);
            continue;
        }
        const std::size_t index = static_cast<std::size_t>(item - r.manifest.data());
        if (in_spine[index]) {
            ++repeats;
            continue;
        }
        in_spine[index] = true;
        if (!contains(item->media_type, "html")) continue;
        // The navigation document is the book's contents list, which the
        // book keeps as its chapters; read as a page it would be one more.
        if (has_property(item->properties, "nav")) {
            r.doc.warnings.push_back(fmt::format("导入时略去了：目录页（{}）。",
                                                 resolve_archive_href(r.package_dir, item->href)));
            continue;
        }
        r.read_page(*item, n);
        // A bomb is refused whole, not stepped over like a damaged picture.
        if (archive->limit_error()) return fail("EPUB 超出安全限制：" + *archive->limit_error());
    }
    if (missing > MAX_NAMED_MISSING) {
        r.doc.warnings.push_back(fmt::format("spine 另有 {} 项引用了不存在的 manifest 项", missing - MAX_NAMED_MISSING));
    }
    if (repeats > 0) r.doc.warnings.push_back(fmt::format("spine 重复引用了已读过的文件 {} 次，重复的已略去", repeats));
    r.mark_styled_headings();
    r.make_chapters();
    r.choose_cover();

    ImportedDocument& doc = r.doc;
    if (doc.chapters.empty()) doc.warnings.emplace_back("没有解析到任何章节");
    if (is_blank(doc.meta.title)) doc.warnings.emplace_back("EPUB 里没有书名，将使用文件名");
    std::string sample;
    for (const std::string& t : leading_chapter_texts(doc.chapters, 2)) {
        if (!sample.empty()) sample.push_back('\n');
        sample += t;
    }
    doc.meta.author = detect_author(std::nullopt, sample, r.first_creator);
    return std::move(doc);
}

}  // namespace kordo::core
