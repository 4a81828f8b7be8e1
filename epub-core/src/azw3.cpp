/*
 * Builds an AZW3 (KF8) book in memory and hands it to the shared Kindle file writer. The title
 * page and the chapters go into one long text, each as a skeleton followed by its fragment, with
 * the stylesheet behind them. Offsets noted while that text grows feed the fragment, skeleton and
 * contents indexes, so nothing may be inserted ahead of a noted offset later. The records are then
 * laid out in order, their numbers go into the header, and record 0 is made last because it
 * carries them. Lesser problems collect as warnings; a text over 4 GiB or a failed assembly
 * returns an error.
 */
#include "epub-core/src/azw3.hpp"

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// Keeps the lines that keep_css_line accepts, joined by line feeds with none at the end.
std::string kept_css(std::string_view extra_css) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    // The bound includes size() so that an empty last line is tested too; a last line without a
    // line feed sets start to size() + 1, which ends the loop.
    while (start <= extra_css.size()) {
        std::size_t end = extra_css.find('\n', start);
        if (end == std::string_view::npos) end = extra_css.size();
        const std::string_view line = extra_css.substr(start, end - start);
        start = end + 1;
        if (!keep_css_line(line)) continue;
        // The flag is needed because out can still be empty after a kept blank line.
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

// Fragment and resource numbers as readers write them: base 32, 0-9 then A-V.
std::string base32(std::uint32_t v, std::size_t digits) {
    // digits is a least width, not a limit: 40 is 18 in base 32 and becomes 0018 with four digits,
    // while a longer number keeps all its digits. Zero still writes one digit.
    static constexpr std::string_view DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[v % 32]);
        v /= 32;
    } while (v != 0);
    if (out.size() < digits) out.insert(0, digits - out.size(), '0');
    return out;
}

// One document of the book: the skeleton around an empty body, which links to
// the stylesheet flow; its one fragment goes at `insert_at`.
std::string skeleton_of(std::string_view title, std::uint32_t file, std::size_t& insert_at) {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    s += "<!DOCTYPE html>\n";
    s += "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh-CN\" lang=\"zh-CN\">\n";
    s += "<head>\n";
    s += "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n";
    s += "  <title>" + escape_xml(title) + "</title>\n";
    s += "  <link rel=\"stylesheet\" type=\"text/css\" href=\"kindle:flow:0001?mime=text/css\"/>\n";
    s += "</head>\n";
    // The fragment index selects this body by the same aid, so both must write the part's number
    // with base32(…, 1).
    s += "<body aid=\"" + base32(file, 1) + "\">\n";
    insert_at = s.size();
    s += "</body>\n";
    s += "</html>\n";
    return s;
}

// This page breaks after itself, which is why the first chapter asks for no break before it.
std::string cover_fragment(std::string_view title, std::string_view author) {
    std::string f;
    f += "<div class=\"cover\" style=\"page-break-after:always;\">\n";
    f += "  <h1 class=\"cover-title\">" + escape_xml(title) + "</h1>\n";
    f += "  <p class=\"cover-author\">" + escape_xml(author) + "</p>\n";
    f += "</div>\n";
    return f;
}

std::string chapter_fragment(const EpubChapter& c, bool first, const Typography& t, KindleResources& resources,
                             std::vector<std::string>& warnings) {
    std::string f = "<section id=\"" + escape_xml(c.id) + "\"";
    if (!first) f += " style=\"page-break-before:always;\"";
    f += ">\n";
    // The title is taken out of the body because the heading is written from c.title below.
    // Sanitising comes first, so the later steps work on cleaned markup.
    std::string body = strip_title_from_body(sanitize_xhtml(c.content_html), c.title);
    if (t.force_indent) body = indent_plain_paragraphs(body);
    // Pictures are resource records, named the way KF8 readers look them up.
    body = replace_pictures(body, resources, warnings,
                            [](std::string_view tag, std::size_t at, std::size_t len, KindleResources::Resource r) {
                                // Only the len bytes at `at` are replaced by the resource link;
                                // the rest of the tag stays as it was.
                                std::string out(tag.substr(0, at));
                                out += fmt::format("kindle:embed:{}?mime={}", base32(r.number, 4), r.mime);
                                out += tag.substr(at + len);
                                return out;
                            });
    // A chapter that is only a picture gets no heading; its title still appears in the contents.
    if (!is_picture_only(body)) {
        const std::string_view tag = c.level == 1 ? "h1" : c.level == 2 ? "h2" : "h3";
        f += fmt::format("  <{}>{}</{}>\n", tag, escape_xml(chapter_label(c.title)), tag);
    }
    f += body;
    f += "\n</section>\n";
    return f;
}

// Zero padding makes the order of the keys as text match their order as numbers: 0000000095 sorts
// before 0000000120. Ten digits hold any 32-bit offset.
std::string ten_digits(std::size_t v) { return fmt::format("{:010}", v); }

// Labels are cut where readers cut them; an empty one would end the reader's
// list of labels, so a blank title gets a name.
std::string toc_label(std::string_view title) {
    const std::string label = chapter_label(title);
    std::size_t pos = 0;
    // Counts characters rather than bytes, so the cut at 500 does not split a UTF-8 sequence.
    for (int i = 0; i < 500 && pos < label.size(); ++i) next_char(label, pos);
    return label.substr(0, pos);
}

// The casts lose nothing for text offsets and lengths, because build_azw3 refuses a text past 32
// bits before it calls this.
std::vector<std::uint32_t> u32s(std::initializer_list<std::size_t> vs) {
    std::vector<std::uint32_t> out;
    for (auto v : vs) out.push_back(static_cast<std::uint32_t>(v));
    return out;
}

}  // namespace

Result<KindleImage> build_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               std::string_view extra_css, const std::optional<KindleCover>& given_cover,
                               const std::vector<EpubImage>& pictures, std::optional<std::uint32_t> time) {
    std::optional<KindleCover> cover;
    // A cover without data counts as no cover.
    if (given_cover && !given_cover->data.empty()) cover = given_cover;
    KindleSettled s = settle_kindle_book(book, chapters.size(), cover, "AZW3");
    KindleResources resources(cover, pictures, s.warnings);

    // One document per chapter behind the title page, each a skeleton with
    // one fragment: readers open and page a book document by document, and
    // the contents point at the fragments.
    struct Part {
        std::size_t skeleton_at = 0;
        std::size_t skeleton_length = 0;
        std::size_t insert_at = 0;  // in the text
        std::size_t fragment_at = 0;
        std::size_t fragment_length = 0;
    };
    std::vector<Part> parts;
    parts.reserve(chapters.size() + 1);
    std::string text;
    // The fragment is stored behind the whole skeleton, not inside its body; insert_at tells
    // readers where it belongs. With 1,000 bytes of text, a 400-byte skeleton whose body opens up
    // to byte 380 and a 250-byte fragment, skeleton_at is 1000, insert_at 1380, fragment_at 1400,
    // and the next part starts at 1650.
    const auto add_part = [&](std::string_view title, const std::string& fragment) {
        Part p;
        std::size_t insert = 0;
        const std::string skeleton = skeleton_of(title, static_cast<std::uint32_t>(parts.size()), insert);
        p.skeleton_at = text.size();
        p.skeleton_length = skeleton.size();
        p.insert_at = text.size() + insert;
        text += skeleton;
        p.fragment_at = text.size();
        p.fragment_length = fragment.size();
        text += fragment;
        parts.push_back(p);
    };
    // The title page must be added first: it is part 0, so chapter i is part i + 1, which the
    // contents rely on.
    add_part(s.title, cover_fragment(s.title, s.author));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        // A blank title is named as the contents name it.
        add_part(chapter_label(chapters[i].title), chapter_fragment(chapters[i], i == 0, t, resources, s.warnings));
    }
    // The count is complete only now that every chapter has had its pictures replaced.
    if (resources.missing() != 0) s.warnings.push_back(missing_pictures_warning(resources.missing()));
    if (auto converted = resources.conversion_warning()) s.warnings.push_back(std::move(*converted));
    const std::size_t xhtml_end = text.size();
    BookCss own = css_within_book(kept_css(extra_css), STYLE_SHEET_DEPTH);
    if (own.outside != 0) s.warnings.push_back(outside_css_warning(own.outside));
    text += build_main_css(t, own.css);
    const std::size_t css_end = text.size();
    // The padding byte comes after css_end, so it lies outside both sections listed in FDST but
    // counts in text_size.
    if (text.size() % 2 != 0) text += '\n';
    // Offsets are stored in 32 bits and would wrap beyond this.
    if (text.size() > 0xFFFFFFFFu) return fail("书籍过大：Kindle 文件不能超过 4 GiB");

    std::vector<std::string> text_records = split_text_records(text);
    // The text is held once, as its records, from here on.
    const std::size_t text_size = text.size();
    // Swapping with a temporary releases the buffer, which clear() would not have to do. The parts
    // hold numbers, not pointers, so they stay valid.
    std::string().swap(text);
    if (text_records.empty()) text_records.emplace_back("  ");
    const auto n = static_cast<std::uint32_t>(text_records.size());

    // Fragment index: each fragment keyed by its insert position, with the
    // selector of the body it goes into.
    CncxStrings selectors;
    std::vector<IndexEntry> fragment_entries;
    std::vector<IndexEntry> skeleton_entries;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        const std::uint32_t selector = selectors.add(fmt::format("P-//*[@aid='{}']", base32(static_cast<std::uint32_t>(k), 1)));
        // Tags 3 and 4 both carry k because each part has exactly one fragment, so the file's
        // number and the fragment's are the same.
        fragment_entries.push_back({ten_digits(p.insert_at),
                                    {{2, {selector}},
                                     {3, u32s({k})},
                                     {4, u32s({k})},
                                     {6, u32s({0, p.fragment_length})}}});
        skeleton_entries.push_back(
            {fmt::format("SKEL{:010}", k), {{1, {1}}, {6, u32s({p.skeleton_at, p.skeleton_length})}}});
    }
    const auto& selector_records = selectors.records();
    // Each row gives a tag, how many values it has and its mask bits. The value counts must agree
    // with the entries above: tag 6 has two, the others one.
    std::vector<std::string> fragment_index =
        build_index({{2, 1, 1}, {3, 1, 2}, {4, 1, 4}, {6, 2, 8}}, fragment_entries,
                    static_cast<std::uint32_t>(selector_records.size()));
    std::vector<std::string> skeleton_index = build_index({{1, 1, 3}, {6, 2, 12}}, skeleton_entries, 0);

    // The contents (NCX index): an entry per chapter, nested like the
    // chapters, listed level by level so that each entry's children are
    // neighbours, as the first and last child tags require.
    const std::vector<TocNode> tree = kindle_toc_tree(chapters);
    std::vector<std::vector<std::size_t>> children(chapters.size() + 1);  // the last one holds the top level
    for (std::size_t i = 0; i < chapters.size(); ++i) children[tree[i].parent.value_or(chapters.size())].push_back(i);
    // order grows while it is walked, which lists the chapters level by level. If chapter 1 lies
    // under chapter 0 and chapter 2 is at the top, order is 0, 2, 1.
    std::vector<std::size_t> order = children[chapters.size()];
    for (std::size_t q = 0; q < order.size(); ++q) {
        for (std::size_t c : children[order[q]]) order.push_back(c);
    }
    // The inverse of order: parent and child tags name entry numbers, not chapter numbers. In that
    // example chapter 1 is entry 2 and chapter 2 is entry 1.
    std::vector<std::size_t> entry_of(chapters.size());
    for (std::size_t e = 0; e < order.size(); ++e) entry_of[order[e]] = e;
    CncxStrings labels;
    std::vector<IndexEntry> ncx_entries;
    for (std::size_t e = 0; e < order.size(); ++e) {
        const std::size_t i = order[e];
        const Part& p = parts[i + 1];
        IndexEntry entry{fmt::format("{:02x}", e),
                         {{1, u32s({p.fragment_at})},
                          {2, u32s({p.fragment_length})},
                          {3, {labels.add(toc_label(chapters[i].title))}},
                          {4, {tree[i].depth}}}};
        if (tree[i].parent) entry.tags.push_back({21, u32s({entry_of[*tree[i].parent]})});
        if (!children[i].empty()) {
            entry.tags.push_back({22, u32s({entry_of[children[i].front()]})});
            entry.tags.push_back({23, u32s({entry_of[children[i].back()]})});
        }
        // Points at the chapter's fragment by number, at offset 0 within it.
        entry.tags.push_back({6, u32s({i + 1, 0})});
        ncx_entries.push_back(std::move(entry));
    }
    const auto& label_records = labels.records();
    std::vector<std::string> ncx_index;
    if (!ncx_entries.empty()) {
        // The eight tags have one mask bit each, from 1 to 128, so an entry can go without a
        // parent or children.
        ncx_index = build_index({{1, 1, 1}, {2, 1, 2}, {3, 1, 4}, {4, 1, 8}, {21, 1, 16}, {22, 1, 32}, {23, 1, 64}, {6, 2, 128}},
                                ncx_entries, static_cast<std::uint32_t>(label_records.size()));
    }

    std::string fdst = "FDST";
    // The section table starts at byte 12, behind the name, this offset and the count of 2. The
    // sections are the documents, from 0 to xhtml_end, and the stylesheet, from there to css_end;
    // the latter is the flow 0001 that the skeletons link to.
    for (auto v : {std::size_t{12}, std::size_t{2}, std::size_t{0}, xhtml_end, xhtml_end, css_end}) {
        write_u32_be(fdst, static_cast<std::uint32_t>(v));
    }

    const std::string full_name = full_name_bytes(s.title);
    std::vector<std::string> records;
    // Holding the place now makes every record number taken below final.
    records.emplace_back();  // record 0, made last
    for (auto& r : text_records) records.push_back(std::move(r));
    MobiHeader h;
    h.kf8 = true;
    h.text_records = n;
    // Moves the records to the end and returns the number of the first, read before any is added.
    const auto append = [&](std::vector<std::string>& rs) {
        const auto at = static_cast<std::uint32_t>(records.size());
        for (auto& r : rs) records.push_back(std::move(r));
        return at;
    };
    h.fragment_index = append(fragment_index);
    // The strings follow their index directly, where readers look for them; the labels do the same
    // behind the contents index.
    for (const auto& r : selector_records) records.push_back(r);
    h.skeleton_index = append(skeleton_index);
    if (!ncx_index.empty()) {
        h.ncx_index = append(ncx_index);
        for (const auto& r : label_records) records.push_back(r);
    }
    h.fdst = static_cast<std::uint32_t>(records.size());
    records.push_back(std::move(fdst));
    std::vector<std::string> images = resources.take_records();
    if (!images.empty()) h.first_image = append(images);
    records.emplace_back(EOF_RECORD);

    // The EXTH block's length does not depend on the cover's numbers: measure
    // record 0 with zeros, then place the cover.
    ExthCover exth_cover{resources.has_cover(), 0, 0};
    const std::size_t exth_length = build_exth(book, s.title, s.author, exth_cover).size();
    if (resources.has_cover()) {
        std::vector<std::size_t> lengths;
        for (const auto& r : records) lengths.push_back(r.size());
        // Record 0 is still empty here, so its length is worked out: an EXTH block of 400 bytes
        // and a name of 12 give 676. It must match what build_record0 returns, or the cover's file
        // offset is wrong.
        lengths[0] = 16 + 248 + exth_length + full_name.size();
        exth_cover.record = h.first_image;
        exth_cover.offset = static_cast<std::uint32_t>(record_file_offset(lengths, h.first_image));
    }
    const std::string exth = build_exth(book, s.title, s.author, exth_cover);
    records[0] = build_record0(book, h, static_cast<std::uint32_t>(text_size), exth, full_name);

    auto image = assemble_palmdb(records, time);
    if (!image) return std::unexpected(std::move(image.error()));
    return KindleImage{std::move(*image), std::move(s.warnings)};
}

Result<KindleWriteResult> write_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, std::string_view extra_css,
                                     const std::optional<KindleCover>& cover, const std::vector<EpubImage>& pictures,
                                     const std::filesystem::path& target) {
    // A failed build is passed on as it is, so nothing is checked here.
    return write_kindle_file(build_azw3(book, chapters, t, extra_css, cover, pictures), chapters.size(), target,
                             "无法写入 AZW3 文件：");
}

}  // namespace kordo::core
