#include "epub-core/src/azw3.hpp"

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

std::string kept_css(std::string_view extra_css) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= extra_css.size()) {
        std::size_t end = extra_css.find('\n', start);
        if (end == std::string_view::npos) end = extra_css.size();
        const std::string_view line = extra_css.substr(start, end - start);
        start = end + 1;
        if (!keep_css_line(line)) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

std::string skeleton_of(std::string_view title, std::string_view css, std::size_t& insert_at) {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    s += "<!DOCTYPE html>\n";
    s += "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh-CN\" lang=\"zh-CN\">\n";
    s += "<head>\n";
    s += "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n";
    s += "  <title>" + escape_xml(title) + "</title>\n";
    s += "  <style type=\"text/css\">\n";
    s += css;
    if (!css.ends_with('\n')) s += '\n';
    s += "  </style>\n";
    s += "</head>\n";
    s += "<body>\n";
    insert_at = s.size();
    s += "</body>\n";
    s += "</html>\n";
    return s;
}

std::string fragment_of(const std::vector<EpubChapter>& chapters, const Typography& t, std::string_view title,
                        std::string_view author) {
    std::string f;
    f += "<div class=\"cover\" style=\"page-break-after:always;\">\n";
    f += "  <h1 class=\"cover-title\">" + escape_xml(title) + "</h1>\n";
    f += "  <p class=\"cover-author\">" + escape_xml(author) + "</p>\n";
    f += "</div>\n";
    bool first = true;
    for (const auto& c : chapters) {
        f += "<section id=\"" + escape_xml(c.id) + "\"";
        if (!first) f += " style=\"page-break-before:always;\"";
        f += ">\n";
        first = false;
        std::string body = strip_title_from_body(sanitize_xhtml(c.content_html), c.title);
        if (t.force_indent) body = indent_plain_paragraphs(body);
        const bool image_only = body.find("<img") != std::string::npos && trim(html_to_text(body)).empty();
        if (!image_only) {
            const std::string_view tag = c.level == 1 ? "h1" : c.level == 2 ? "h2" : "h3";
            f += fmt::format("  <{}>{}</{}>\n", tag, escape_xml(c.title), tag);
        }
        f += body;
        f += "\n</section>\n";
    }
    return f;
}

std::string ten_digits(std::size_t v) { return fmt::format("{:010}", v); }

void pad_to_four(std::string& r) {
    while (r.size() % 4 != 0) r.push_back('\0');
}

// A header record: INDX frame, TAGX block, the one entry and its IDXT.
std::string index_header_record(std::string_view tagx, std::string_view entry, std::uint8_t cncx) {
    std::string r;
    const auto entry_at = static_cast<std::uint16_t>(192 + tagx.size());
    write_indx_header(r, {0, static_cast<std::uint32_t>(entry_at + entry.size()), 65001, 1, cncx, 192});
    r += tagx;
    r += entry;
    r += "IDXT";
    write_u16_be(r, entry_at);
    pad_to_four(r);
    return r;
}

std::string index_data_record(std::string_view entry) {
    std::string r;
    write_indx_header(r, {1, static_cast<std::uint32_t>(192 + entry.size()), MOBI_NONE, 0, 0, 0});
    r += entry;
    r += "IDXT";
    write_u16_be(r, 192);
    pad_to_four(r);
    return r;
}

std::string tagx_of(std::initializer_list<std::array<std::uint8_t, 4>> tags) {
    std::string t = "TAGX";
    write_u32_be(t, static_cast<std::uint32_t>(12 + 4 * (tags.size() + 1)));
    write_u32_be(t, 1);  // control bytes
    for (const auto& tag : tags) t.append(reinterpret_cast<const char*>(tag.data()), 4);
    t.append("\0\0\0\x01", 4);
    return t;
}

}  // namespace

Result<KindleImage> build_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               std::string_view extra_css, const std::optional<KindleCover>& given_cover,
                               std::optional<std::uint32_t> time) {
    std::optional<KindleCover> cover;
    if (given_cover && !given_cover->data.empty()) cover = given_cover;
    KindleSettled s = settle_kindle_book(book, chapters.size(), cover, "AZW3");

    const std::string css = build_main_css(t, kept_css(extra_css));
    std::size_t insert_at = 0;
    const std::string skeleton = skeleton_of(s.title, css, insert_at);
    const std::string fragment = fragment_of(chapters, t, s.title, s.author);
    const std::size_t S = skeleton.size();
    const std::size_t F = fragment.size();
    std::string text;
    text.reserve(S + F + css.size() + 1);
    text += skeleton;
    text += fragment;
    text += css;
    const std::size_t C = css.size();
    if (text.size() % 2 != 0) text += '\n';
    if (S + F + C > 0xFFFFFFFFu) return fail("书籍过大：Kindle 文件不能超过 4 GiB");

    std::vector<std::string> text_records = split_text_records(text);
    if (text_records.empty()) text_records.emplace_back("  ");
    const auto n = static_cast<std::uint32_t>(text_records.size());

    // Fragment index: one fragment, keyed by its insert position.
    const std::string key = ten_digits(insert_at);
    std::string frag_entry = "\x0A" + key;
    const std::string frag_header = index_header_record(
        tagx_of({{2, 1, 1, 0}, {3, 1, 2, 0}, {4, 1, 4, 0}, {6, 2, 8, 0}}), frag_entry + std::string("\0\x01\0\0", 4), 1);
    frag_entry += '\x0F';
    for (std::uint32_t v : {0u, 0u, 0u, 0u, static_cast<std::uint32_t>(F)}) write_forward_vwi(frag_entry, v);
    const std::string frag_data = index_data_record(frag_entry);
    const std::string cncx = "\x8FP-//*[@aid='0']";

    // Skeleton index: one skeleton holding the one fragment.
    std::string skel_entry = "\x0ESKEL0000000000";
    const std::string skel_header =
        index_header_record(tagx_of({{1, 1, 3, 0}, {6, 2, 12, 0}}), skel_entry + std::string("\0\x01\0\0", 4), 0);
    skel_entry += '\x05';
    for (std::uint32_t v : {1u, 0u, static_cast<std::uint32_t>(S)}) write_forward_vwi(skel_entry, v);
    const std::string skel_data = index_data_record(skel_entry);

    std::string fdst = "FDST";
    for (auto v : {std::size_t{12}, std::size_t{2}, std::size_t{0}, S + F, S + F, S + F + C}) {
        write_u32_be(fdst, static_cast<std::uint32_t>(v));
    }

    const std::string full_name = full_name_utf16le(s.title);
    std::vector<std::string> records;
    records.reserve(text_records.size() + 9);
    records.emplace_back();  // record 0, made last
    for (auto& r : text_records) records.push_back(std::move(r));
    records.push_back(frag_header);
    records.push_back(frag_data);
    records.push_back(cncx);
    records.push_back(skel_header);
    records.push_back(skel_data);
    records.push_back(fdst);
    if (cover) {
        std::string& img = records.emplace_back(cover->data.begin(), cover->data.end());
        pad_to_even(img);
    }
    records.emplace_back(EOF_RECORD);

    // The EXTH block's length does not depend on the cover's numbers: measure
    // record 0 with zeros, then place the cover.
    ExthCover exth_cover{cover.has_value(), 0, 0};
    const std::size_t exth_length = build_exth(book, s.title, s.author, exth_cover).size();
    if (cover) {
        std::vector<std::size_t> lengths;
        for (const auto& r : records) lengths.push_back(r.size());
        lengths[0] = 16 + 248 + exth_length + full_name.size();
        exth_cover.record = n + 7;
        exth_cover.offset = static_cast<std::uint32_t>(record_file_offset(lengths, n + 7));
    }
    const std::string exth = build_exth(book, s.title, s.author, exth_cover);

    records[0] = build_record0(book, true, static_cast<std::uint32_t>(text.size()), n, cover ? n + 7 : MOBI_NONE, exth,
                               full_name);

    auto image = assemble_palmdb(records, time);
    if (!image) return std::unexpected(std::move(image.error()));
    return KindleImage{std::move(*image), std::move(s.warnings)};
}

Result<KindleWriteResult> write_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, std::string_view extra_css,
                                     const std::optional<KindleCover>& cover, const std::filesystem::path& target) {
    return write_kindle_file(build_azw3(book, chapters, t, extra_css, cover), chapters.size(), target, "无法写入 AZW3 文件：");
}

}  // namespace kordo::core
