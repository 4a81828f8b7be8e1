/*
 * Builds the package's text documents as strings: the package document, the navigation page, the
 * NCX, the cover or title page and the encryption list; writing them out is left to the caller.
 * Each builder appends line by line to one string and passes free text such as titles and names
 * through escape_xml. The position of a chapter in the `toc` vector ties the documents together:
 * it gives the "ch-0001" style id in manifest, spine and NCX, and the reading order. Navigation
 * page and NCX both nest chapters through build_toc_tree, so the two tables of contents agree.
 */
#include "epub-core/src/epub_package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// Readers compare these namespace names character by character, so even a changed trailing slash
// makes the documents unrecognisable.
constexpr std::string_view NS_XHTML = "http://www.w3.org/1999/xhtml";
constexpr std::string_view NS_OPS = "http://www.idpf.org/2007/ops";
constexpr std::string_view NS_OPF = "http://www.idpf.org/2007/opf";
constexpr std::string_view NS_DC = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view NS_NCX = "http://www.daisy.org/z3986/2005/ncx/";
constexpr std::string_view NS_CONTAINER = "urn:oasis:names:tc:opendocument:xmlns:container";
constexpr std::string_view NS_XMLENC = "http://www.w3.org/2001/04/xmlenc#";
// An algorithm name rather than a namespace: it tells the reader how the listed fonts have to be
// decoded.
constexpr std::string_view FONT_OBFUSCATION = "http://www.idpf.org/2008/embedding";
// Stands in for a missing or malformed book language, and is the fixed language of the navigation
// page, whose own wording is Chinese.
constexpr std::string_view DEFAULT_LANGUAGE = "zh-CN";
// The closing slash matters: a reader joins this address and the property name after "ibooks:" to
// get the full property.
constexpr std::string_view IBOOKS_VOCABULARY = "http://vocabulary.itunes.apple.com/rdf/ibooks/vocabulary-extensions-1.0/";

void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

// "zh_CN" comes out as "zh-CN", while an empty value or "Chinese (Simplified)" is no valid tag and
// gives the default.
std::string language_or_default(std::string_view language) {
    return epub_language(language).value_or(std::string(DEFAULT_LANGUAGE));
}

// The page a book without chapters and without a cover picture gets instead.
bool is_title_page(const CoverPageItem& page) { return page.href == TITLE_PAGE_HREF; }

// Treats an unset field and a blank one alike, so no empty metadata element is written. Callers
// may dereference the value only after this holds.
bool present(const std::optional<std::string>& v) { return v && !blank_as_xml(*v); }

// Writes one level as an ordered list and calls itself for each entry with children. `list` holds
// positions that index both `toc` and `tree.children`, so the tree must be built from this same
// vector. The recursion ends because build_toc_tree leaves no loops and limits the depth.
void write_nav_list(std::string& out, const std::vector<TocEntry>& toc, const TocTree& tree,
                    const std::vector<std::size_t>& list, std::size_t k) {
    const std::string ind(k, ' ');
    line(out, fmt::format("{}<ol>", ind));
    for (std::size_t p : list) {
        const auto& e = toc[p];
        if (!tree.children[p].empty()) {
            line(out, fmt::format("{}  <li>", ind));
            line(out, fmt::format("{0}    <a href=\"{1}\">{2}</a>", ind, escape_xml(e.href), escape_xml(e.title)));
            // The nested list goes inside the parent's li, before it closes, since an ol may not
            // be a direct child of another ol. The step of 4 covers the indent of the li and of
            // its content.
            write_nav_list(out, toc, tree, tree.children[p], k + 4);
            line(out, fmt::format("{}  </li>", ind));
        } else {
            line(out, fmt::format("{}  <li><a href=\"{}\">{}</a></li>", ind, escape_xml(e.href), escape_xml(e.title)));
        }
    }
    line(out, fmt::format("{}</ol>", ind));
}

// Writes entries depth first, parent before children. `play_order` is a reference shared by the
// whole recursion, so the numbers run on across levels instead of restarting in each list.
void write_ncx_nav_points(std::string& out, const std::vector<TocEntry>& toc, const TocTree& tree,
                          const std::vector<std::size_t>& list, std::size_t k, std::size_t& play_order) {
    const std::string ind(k, ' ');
    for (std::size_t p : list) {
        const auto& e = toc[p];
        // The id follows the entry's position and playOrder the place in the output. With a cover
        // point ahead, the first chapter has id ch-0001 but playOrder 2.
        line(out, fmt::format("{}<navPoint id=\"ch-{:04}\" playOrder=\"{}\">", ind, p + 1, play_order));
        line(out, fmt::format("{0}  <navLabel><text>{1}</text></navLabel>", ind, escape_xml(e.title)));
        line(out, fmt::format("{0}  <content src=\"{1}\"/>", ind, escape_xml(e.href)));
        // Counted up before the children are written, so the first child gets the number right
        // after its parent's.
        ++play_order;
        write_ncx_nav_points(out, toc, tree, tree.children[p], k + 2, play_order);
        line(out, fmt::format("{}</navPoint>", ind));
    }
}

}  // namespace

// The name is trimmed but not escaped; callers escape it when they put it into XML.
std::string creator_or_placeholder(std::string_view author) {
    if (blank_as_xml(author)) return "未知作者";
    return std::string(trim(author));
}

// Judges the text as it would stand in the document, so one that escaping leaves with nothing
// visible also gets a placeholder or is left out.
bool blank_as_xml(std::string_view text) { return is_blank(escape_xml(text)); }

// Checks only the shape of the tag, not whether the language exists, and keeps the letter case.
// "es-419" passes; "4es", "zh--TW" and an empty string give nullopt.
std::optional<std::string> epub_language(std::string_view language) {
    std::string tag(trim(language));
    std::replace(tag.begin(), tag.end(), '_', '-');  // zh_CN, as systems write locales
    // Subtags of one to eight letters (the first) or letters and digits.
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the string closes the final subtag
    // just as a hyphen does. For "zh-CN" the checks fall at i = 2 and i = 5.
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i < tag.size() && tag[i] != '-') {
            const char c = tag[i];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            // `start` is 0 only within the first subtag, so digits are refused there and accepted
            // after the first hyphen.
            if (!letter && !(start > 0 && c >= '0' && c <= '9')) return std::nullopt;
            continue;
        }
        // An empty subtag, from a leading, trailing or doubled hyphen, has i equal to start.
        if (i == start || i - start > 8) return std::nullopt;
        start = i + 1;
    }
    return tag;
}

// A title that is not blank is returned untouched, neither trimmed nor escaped.
std::string title_or_placeholder(std::string_view title) {
    return blank_as_xml(title) ? std::string("未命名书籍") : std::string(title);
}

std::string chapter_label(std::string_view title) {
    return blank_as_xml(title) ? std::string("未命名章节") : std::string(title);
}

// Returns only the opening tag, so the caller must write the closing one. The epub prefix has to
// be declared here because the pages use epub:type, and the language is given in both its XML and
// its HTML form.
std::string xhtml_root_tag(std::string_view lang) {
    const std::string l = escape_xml(lang);
    return fmt::format("<html xmlns=\"{}\" xmlns:epub=\"{}\" xml:lang=\"{}\" lang=\"{}\">", NS_XHTML, NS_OPS, l, l);
}

// Resolves parent links first, places the remaining entries by level, then limits the depth and
// collects the child lists. Without parent links, levels 1, 2, 2, 1, 2 give roots 0 and 3, with 1
// and 2 under 0, 4 under 3, and depth 2. Every entry ends up in exactly one list.
TocTree build_toc_tree(const std::vector<TocEntry>& entries) {
    const std::size_t n = entries.size();
    TocTree tree;
    tree.children.resize(n);
    std::unordered_map<std::string_view, std::size_t> pos;
    // The keys are views into the ids held by `entries`, so the map is usable only while that
    // vector stays unchanged.
    for (std::size_t i = 0; i < n; ++i) pos[entries[i].id] = i;  // the later position wins

    // The entry a chapter names as its parent, when that is another listed entry.
    auto named_parent = [&](std::size_t i) -> std::optional<std::size_t> {
        if (!entries[i].parent_id) return std::nullopt;
        auto it = pos.find(*entries[i].parent_id);
        // An unknown parent id or a link to itself counts as no parent, and the entry is then
        // placed by its level.
        if (it == pos.end() || it->second == i) return std::nullopt;
        return it->second;
    };
    // A parent link that leads back round (or never ends at the top) would
    // hide the chapters from every table of contents and never end the
    // writers, so such a chapter is placed by its level instead. Each chain is
    // followed once: 1 on the path being followed, 2 known to end, 3 not.
    std::vector<std::uint8_t> state(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> path;
        std::optional<std::size_t> at = i;
        while (at && state[*at] == 0) {
            // Marked before moving on, so a chain that returns to its own path meets a 1 and
            // stops.
            state[*at] = 1;
            path.push_back(*at);
            at = named_parent(*at);
        }
        // Running off the top or meeting a 2 means the chain ends; meeting a 1 or a 3 means it
        // runs into a loop. With links 0 to 1, 1 to 2 and 2 to 1, the walk from 0 stops at 1 and
        // all three get 3, including 0, which merely leads into the loop.
        const std::uint8_t end = !at || state[*at] == 2 ? 2 : 3;
        for (std::size_t p : path) state[p] = end;
    }
    // Entries whose parent link does not end stand where their level puts them.
    auto parent_of = [&](std::size_t i) -> std::optional<std::size_t> {
        // From here on, following parent_of from any entry reaches one without a parent, which the
        // depth pass below relies on.
        return state[i] == 2 ? named_parent(i) : std::nullopt;
    };
    // Where each entry hangs and how deep, computed along each chain once.
    // Past MAX_CHAPTER_DEPTH an entry becomes its parent's sibling, so the
    // lists stay shallow however deep the links go.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> hang(n, NONE);  // the entry it is listed under; NONE for a root
    std::vector<std::size_t> depth(n, 0);    // 0 while not yet known
    std::optional<std::size_t> last_level1;
    for (std::size_t i = 0; i < n; ++i) {
        // Entries with a usable parent wait for the next pass. They also don't become
        // `last_level1`, even when their own level is 1.
        if (parent_of(i)) continue;
        // Any level from 2 up lands directly under the latest level 1 entry, so a level 3 entry
        // gets depth 2 here. Before the first such entry there is nothing to hang it on, and it
        // becomes a root.
        if (last_level1 && entries[i].level >= 2) {
            hang[i] = *last_level1;
            depth[i] = 2;
        } else {
            depth[i] = 1;
            // A deeper entry that became a root for want of a parent must not collect the entries
            // after it, so only level 1 is remembered.
            if (entries[i].level == 1) last_level1 = i;
        }
    }
    const auto max_depth = static_cast<std::size_t>(MAX_CHAPTER_DEPTH);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> path;
        // Climbs to the nearest entry of known depth. Entries without a parent got theirs in the
        // pass above, so depth 0 implies a parent and the dereference is valid.
        for (std::size_t at = i; depth[at] == 0; at = *parent_of(at)) path.push_back(at);
        // Goes back down from the top of the path, so that the parent's depth and place are
        // settled before the child needs them.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const std::size_t parent = *parent_of(*it);
            if (depth[parent] < max_depth) {
                hang[*it] = parent;
                depth[*it] = depth[parent] + 1;
            } else {
                // If the limit were 3, a chain a, b, c, d would put a, b, c at depths 1, 2, 3, and
                // d would be listed under b beside c, also at depth 3.
                hang[*it] = hang[parent];
                depth[*it] = depth[parent];
            }
        }
    }
    // Children are listed in entry order; an entry nested under a later parent
    // still lands in that parent's list in entry order.
    std::size_t deepest = 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (hang[i] == NONE) {
            tree.roots.push_back(i);
        } else {
            tree.children[hang[i]].push_back(i);
        }
        deepest = std::max(deepest, depth[i]);
    }
    // `deepest` starts at 1, so an empty book still reports a depth of 1 to the NCX.
    tree.depth = deepest;
    return tree;
}

// Ids written in the manifest are referred to again in the spine, so both must be numbered the
// same way and depend on the same options.
std::string build_content_opf(const EpubBook& book, const PackageParts& parts) {
    // Taken anew at each call, so two builds of the same book differ at least in their
    // modification time.
    const std::string modified = now_rfc3339();
    std::string out;
    line(out, R"(<?xml version="1.0" encoding="utf-8"?>)");
    // The Apple Books properties are written as EPUB 3 meta properties, so their
    // prefix is declared on the package.
    const bool ibooks = !parts.options.allow_font_override || parts.options.vertical;
    // Starts with a space because it is placed straight after the closing quote of xmlns; when
    // empty, the tag is left as it is.
    const std::string prefix = ibooks ? fmt::format(R"( prefix="ibooks: {}")", IBOOKS_VOCABULARY) : std::string();
    // unique-identifier names the id of the dc:identifier element below, so "pub-id" must be the
    // same in both.
    line(out, fmt::format(R"(<package version="3.0" unique-identifier="pub-id" xmlns="{}"{}>)", NS_OPF, prefix));
    line(out, fmt::format(R"(  <metadata xmlns:dc="{}">)", NS_DC));
    line(out, fmt::format(R"(    <dc:identifier id="pub-id">{}</dc:identifier>)", escape_xml(parts.identifier)));
    line(out, fmt::format("    <dc:title>{}</dc:title>", escape_xml(title_or_placeholder(book.title))));
    line(out, fmt::format("    <dc:creator>{}</dc:creator>", escape_xml(creator_or_placeholder(book.author))));
    line(out, fmt::format("    <dc:language>{}</dc:language>", escape_xml(language_or_default(book.language))));
    if (!blank_as_xml(book.description)) {
        line(out, fmt::format("    <dc:description>{}</dc:description>", escape_xml(book.description)));
    }
    // Holds pointers so that the optional strings are not copied; the order here is the order in
    // the output.
    const std::pair<const std::optional<std::string>*, std::string_view> dc_fields[] = {
        {&book.publisher, "publisher"}, {&book.pubdate, "date"},         {&book.rights, "rights"},
        {&book.source, "source"},       {&book.coverage, "coverage"},    {&book.relation, "relation"},
        {&book.format, "format"},       {&book.contributor, "contributor"},
    };
    for (const auto& [value, name] : dc_fields) {
        if (present(*value)) line(out, fmt::format("    <dc:{0}>{1}</dc:{0}>", name, escape_xml(**value)));
    }
    // Category and subject share one element name, so a book with both gets two dc:subject lines,
    // even when the values are equal.
    for (const auto* v : {&book.category, &book.subject}) {
        if (present(*v)) line(out, fmt::format("    <dc:subject>{}</dc:subject>", escape_xml(trim(**v))));
    }
    if (present(book.isbn)) {
        // A second identifier beside the unique one, with an id of its own. Only the ends are
        // trimmed, so hyphens within the number stay.
        line(out, fmt::format(R"(    <dc:identifier id="isbn">urn:isbn:{}</dc:identifier>)", escape_xml(trim(*book.isbn))));
    }
    line(out, fmt::format(R"(    <meta property="dcterms:modified">{}</meta>)", modified));
    if (present(book.series_name)) {
        // The series is written twice: as an EPUB 3 collection, whose type and position point back
        // to it through "#series", and in calibre's own name and content form.
        const std::string name = escape_xml(*book.series_name);
        line(out, fmt::format(R"(    <meta property="belongs-to-collection" id="series">{}</meta>)", name));
        line(out, R"(    <meta refines="#series" property="collection-type">series</meta>)");
        if (book.series_position) {
            line(out, fmt::format(R"(    <meta refines="#series" property="group-position">{}</meta>)",
                                  *book.series_position));
        }
        line(out, fmt::format(R"(    <meta name="calibre:series" content="{}"/>)", name));
        if (book.series_position) {
            line(out, fmt::format(R"(    <meta name="calibre:series_index" content="{}"/>)", *book.series_position));
        }
    }
    line(out, R"(    <meta property="schema:accessMode">textual</meta>)");
    line(out, R"(    <meta property="schema:accessibilityFeature">structuralNavigation</meta>)");
    line(out, R"(    <meta property="schema:accessibilityFeature">alternativeText</meta>)");
    line(out, R"(    <meta property="schema:accessibilitySummary">正文为可选文本，标题层级清晰，支持目录跳转与阅读器深色模式。</meta>)");
    // An ISO 8601 duration in minutes: 90 becomes PT90M.
    line(out, fmt::format(R"(    <meta property="schema:timeRequired">PT{}M</meta>)", parts.reading_minutes));
    // This line and the next use the ibooks prefix, so their conditions must stay covered by
    // `ibooks` above, or the prefix would go undeclared.
    if (!parts.options.allow_font_override) line(out, R"(    <meta property="ibooks:specified-fonts">true</meta>)");
    if (parts.options.vertical) line(out, R"(    <meta property="ibooks:font-embedding">false</meta>)");
    line(out, "  </metadata>");
    line(out, "  <manifest>");
    line(out, R"(    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)");
    // The id "ncx" is what the spine's toc attribute names; both are written under the same
    // option, so the reference has a target.
    if (parts.options.include_ncx) line(out, R"(    <item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)");
    line(out, R"(    <item id="css" href="css/main.css" media-type="text/css"/>)");
    if (parts.cover_image) {
        std::string_view href = parts.cover_image->path;
        // Manifest paths are relative to the package document, while this one may be given from
        // the container root: "OEBPS/images/a.jpg" becomes "images/a.jpg".
        if (href.starts_with("OEBPS/")) href.remove_prefix(6);
        line(out, fmt::format(R"(    <item id="cover-image" href="{}" media-type="{}" properties="cover-image"/>)", href,
                              parts.cover_image->media_type));
    }
    if (parts.cover_page) {
        line(out, fmt::format(R"(    <item id="cover-page" href="{}" media-type="application/xhtml+xml"/>)",
                              parts.cover_page->href));
    }
    // The number is the position from 1, padded to four digits: 7 gives ch-0007 and 12345 gives
    // ch-12345. Chapters, images and fonts have different id prefixes, so their numbers can't
    // collide.
    for (std::size_t n = 1; n <= parts.toc.size(); ++n) {
        line(out, fmt::format(R"(    <item id="ch-{:04}" href="{}" media-type="application/xhtml+xml"/>)", n,
                              parts.toc[n - 1].href));
    }
    for (std::size_t n = 1; n <= parts.images.size(); ++n) {
        const auto& img = parts.images[n - 1];
        line(out, fmt::format(R"(    <item id="img-{:04}" href="{}" media-type="{}"/>)", n, img.href, img.media_type));
    }
    for (std::size_t n = 1; n <= parts.fonts.size(); ++n) {
        const auto& f = parts.fonts[n - 1];
        line(out, fmt::format(R"(    <item id="font-{:03}" href="fonts/{}" media-type="{}"/>)", n, f.file_name,
                              f.media_type));
    }
    line(out, "  </manifest>");
    line(out, parts.options.include_ncx ? R"(  <spine toc="ncx">)" : "  <spine>");
    // Put ahead of the chapters so that the book opens on this page.
    if (parts.cover_page) line(out, R"(    <itemref idref="cover-page" linear="yes"/>)");
    // The spine is flat and follows `toc` order; nesting shapes only the tables of contents.
    for (std::size_t n = 1; n <= parts.toc.size(); ++n) {
        line(out, fmt::format(R"(    <itemref idref="ch-{:04}" linear="yes"/>)", n));
    }
    line(out, "  </spine>");
    // The guide comes from EPUB 2 and serves readers that don't know the landmarks of the
    // navigation page.
    if (parts.cover_page) {
        line(out, "  <guide>");
        line(out, fmt::format(R"(    <reference type="{}" title="{}" href="{}"/>)",
                              is_title_page(*parts.cover_page) ? "title-page" : "cover",
                              escape_xml(parts.cover_page->title), parts.cover_page->href));
        line(out, "  </guide>");
    }
    line(out, "</package>");
    return out;
}

// The contents list comes first, then the landmarks and, for the Apple flavour, a page list. Paths
// are relative to this page, which sits beside the css directory.
std::string build_nav_xhtml(const std::vector<TocEntry>& toc, const std::optional<CoverPageItem>& cover_page,
                            std::uint8_t flavour) {
    std::string out;
    line(out, R"(<?xml version="1.0" encoding="utf-8"?>)");
    line(out, "<!DOCTYPE html>");
    line(out, xhtml_root_tag(DEFAULT_LANGUAGE));
    line(out, "<head>");
    line(out, R"(  <meta charset="utf-8"/>)");
    line(out, "  <title>目录</title>");
    line(out, R"(  <link rel="stylesheet" type="text/css" href="css/main.css"/>)");
    line(out, "</head>");
    line(out, "<body>");
    line(out, R"(  <nav epub:type="toc" id="toc">)");
    line(out, "    <h1>目录</h1>");
    const TocTree tree = build_toc_tree(toc);
    if (toc.empty() && cover_page) {
        // A table of contents needs an entry: a book without chapters lists its one page.
        line(out, "    <ol>");
        line(out, fmt::format(R"(      <li><a href="{}">{}</a></li>)", escape_xml(cover_page->href),
                              escape_xml(cover_page->title)));
        line(out, "    </ol>");
    } else {
        write_nav_list(out, toc, tree, tree.roots, 4);
    }
    line(out, "  </nav>");
    line(out, R"(  <nav epub:type="landmarks" hidden="hidden">)");
    line(out, "    <ol>");
    if (cover_page) {
        line(out, fmt::format(R"(      <li><a epub:type="{}" href="{}">{}</a></li>)", is_title_page(*cover_page) ? "titlepage" : "cover",
                              escape_xml(cover_page->href), escape_xml(cover_page->title)));
    }
    // The body starts at the first chapter in reading order; the check also keeps front() from
    // being called on an empty vector.
    if (!toc.empty()) {
        line(out, fmt::format(R"(      <li><a epub:type="bodymatter" href="{}">正文</a></li>)",
                              escape_xml(toc.front().href)));
    }
    line(out, "    </ol>");
    line(out, "  </nav>");
    if (flavour == EPUB_FLAVOUR_APPLE) {
        line(out, R"(  <nav epub:type="page-list" hidden="hidden">)");
        line(out, "    <ol>");
        for (std::size_t n = 1; n <= toc.size(); ++n) {
            // Each chapter counts as one page: the third entry links to "#page-3" in its file, so
            // that chapter must contain an element with this id.
            line(out, fmt::format(R"(      <li><a href="{}#page-{}">{}</a></li>)", escape_xml(toc[n - 1].href), n, n));
        }
        line(out, "    </ol>");
        line(out, "  </nav>");
    }
    line(out, "</body>");
    line(out, "</html>");
    return out;
}

// `identifier` has to be the one given to the package document, since dtb:uid is meant to match
// the book's unique identifier.
std::string build_toc_ncx(const EpubBook& book, const std::vector<TocEntry>& toc,
                          const std::optional<CoverPageItem>& cover_page, std::string_view identifier) {
    const TocTree tree = build_toc_tree(toc);
    std::string out;
    line(out, R"(<?xml version="1.0" encoding="utf-8"?>)");
    line(out, fmt::format(R"(<ncx xmlns="{}" version="2005-1">)", NS_NCX));
    line(out, "  <head>");
    line(out, fmt::format(R"(    <meta name="dtb:uid" content="{}"/>)", escape_xml(identifier)));
    line(out, fmt::format(R"(    <meta name="dtb:depth" content="{}"/>)", tree.depth));
    // Both page counts are 0 because no page list is written into the NCX.
    line(out, R"(    <meta name="dtb:totalPageCount" content="0"/>)");
    line(out, R"(    <meta name="dtb:maxPageNumber" content="0"/>)");
    line(out, "  </head>");
    line(out, "  <docTitle><text>" + escape_xml(title_or_placeholder(book.title)) + "</text></docTitle>");
    line(out, "  <docAuthor><text>" + escape_xml(creator_or_placeholder(book.author)) + "</text></docAuthor>");
    line(out, "  <navMap>");
    // The cover, if there is one, takes 1 and the chapters go on from 2; otherwise the first
    // chapter gets 1.
    std::size_t play_order = 1;
    if (cover_page) {
        line(out, fmt::format(R"(    <navPoint id="cover" playOrder="{}">)", play_order));
        line(out, fmt::format("      <navLabel><text>{}</text></navLabel>", escape_xml(cover_page->title)));
        line(out, fmt::format(R"(      <content src="{}"/>)", escape_xml(cover_page->href)));
        line(out, "    </navPoint>");
        play_order = 2;
    }
    write_ncx_nav_points(out, toc, tree, tree.roots, 4, play_order);
    line(out, "  </navMap>");
    line(out, "</ncx>");
    return out;
}

// Serves as both cover and title page: an empty `image_ref` leaves out the picture and changes the
// section's type and id. `t` is already escaped and must not be escaped again.
std::string build_cover_xhtml(std::string_view title, std::string_view author, std::string_view description,
                              std::string_view language, std::string_view image_ref) {
    const std::string t = escape_xml(title_or_placeholder(title));
    std::string out;
    line(out, R"(<?xml version="1.0" encoding="utf-8"?>)");
    line(out, "<!DOCTYPE html>");
    line(out, xhtml_root_tag(language_or_default(language)));
    line(out, "<head>");
    line(out, R"(  <meta charset="utf-8"/>)");
    line(out, fmt::format("  <title>{}</title>", t));
    // The page has to lie one directory below the one that holds css, unlike the navigation page;
    // `image_ref` must likewise be relative to this page.
    line(out, R"(  <link rel="stylesheet" type="text/css" href="../css/main.css"/>)");
    line(out, "</head>");
    line(out, "<body>");
    if (image_ref.empty()) {
        line(out, R"(  <section epub:type="titlepage" id="title">)");
    } else {
        line(out, R"(  <section epub:type="cover" id="cover">)");
        line(out, fmt::format(R"(    <div class="cover"><img src="{}" alt="{}"/></div>)", escape_xml(image_ref), t));
    }
    line(out, fmt::format(R"(    <h1 class="cover-title">{}</h1>)", t));
    // A blank author is left out here, whereas the package document and the NCX show the
    // placeholder.
    if (!blank_as_xml(author)) line(out, fmt::format(R"(    <h2 class="cover-author">{}</h2>)", escape_xml(author)));
    if (!blank_as_xml(description)) {
        std::size_t start = 0;
        // Makes one paragraph of each line that isn't empty after trimming. For "a\n\nb" the
        // pieces are "a", an empty one that is skipped, and "b"; start then becomes 5, past the
        // size of 4, and the loop ends. The bound also keeps substr within its valid range.
        while (start <= description.size()) {
            std::size_t end = description.find('\n', start);
            if (end == std::string_view::npos) end = description.size();
            auto piece = trim(description.substr(start, end - start));
            if (!piece.empty()) line(out, fmt::format(R"(    <p class="cover-intro">{}</p>)", escape_xml(piece)));
            start = end + 1;
        }
    }
    line(out, "  </section>");
    line(out, "</body>");
    line(out, "</html>");
    return out;
}

// Lists only the fonts whose flag is set; with none, the result is just an empty root element.
std::string build_encryption_xml(const std::vector<EmbeddedFont>& fonts) {
    std::string out;
    line(out, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    line(out, fmt::format(R"(<encryption xmlns="{}" xmlns:enc="{}">)", NS_CONTAINER, NS_XMLENC));
    for (const auto& f : fonts) {
        if (!f.obfuscated) continue;
        line(out, "  <enc:EncryptedData>");
        line(out, fmt::format(R"(    <enc:EncryptionMethod Algorithm="{}"/>)", FONT_OBFUSCATION));
        line(out, "    <enc:CipherData>");
        // The URI counts from the container root, hence the OEBPS prefix that the manifest's
        // "fonts/" path for the same file goes without.
        line(out, fmt::format(R"(      <enc:CipherReference URI="OEBPS/fonts/{}"/>)", f.file_name));
        line(out, "    </enc:CipherData>");
        line(out, "  </enc:EncryptedData>");
    }
    line(out, "</encryption>");
    return out;
}

}  // namespace kordo::core
