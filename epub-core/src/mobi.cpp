#include "epub-core/src/mobi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view PAGE_BREAK = "<mbp:pagebreak/>\n";

std::string size_style(float font_size, double factor) {
    const double size = std::max(1.0, std::round(static_cast<double>(font_size) * factor));
    return fmt::format("font-size:{}px", static_cast<std::int64_t>(size));
}

std::string paragraph_style(const Typography& t) {
    const std::string indent = t.force_indent ? std::string("text-indent:0") : fmt::format("text-indent:{:.1f}em", t.indent_em);
    return fmt::format("font-size:{}px;line-height:{:.2f};{}", t.font_size, t.line_height, indent);
}

}  // namespace

std::string build_mobi_html(const std::vector<EpubChapter>& chapters, const Typography& t, std::string_view title,
                            std::string_view author, std::uint32_t toc_position) {
    const std::string para = paragraph_style(t);
    std::string out;
    out += "<html xmlns:mbp=\"http://www.mobipocket.com\">\n";
    out += "<head>\n";
    out += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n";
    out += fmt::format("<guide><reference type=\"toc\" title=\"目录\" filepos={:010}/></guide>\n", toc_position);
    out += "</head>\n<body>\n";
    out += PAGE_BREAK;
    out += fmt::format("<h1 style=\"{}\">{}</h1>\n", size_style(t.font_size, 1.5), escape_xml(title));
    out += fmt::format("<p style=\"{}\">{}</p>\n", para, escape_xml(author));
    for (const auto& c : chapters) {
        out += PAGE_BREAK;
        const bool top = c.level < 2;
        const std::string_view tag = top ? "h1" : "h2";
        out += fmt::format("<{} style=\"{}\">{}</{}>\n", tag, size_style(t.font_size, top ? 1.5 : 1.25),
                           escape_xml(c.title), tag);
        const std::string text = strip_title_line(html_to_text(c.content_html), c.title);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece = trim(std::string_view(text).substr(start, end - start));
            start = end + 1;
            if (piece.empty()) continue;
            out += fmt::format("<p style=\"{}\">{}{}</p>\n", para, t.force_indent ? "　　" : "", escape_xml(piece));
        }
    }
    if (out.size() % 2 != 0) out += '\n';
    out += "</body>\n</html>\n";
    return out;
}

Result<KindleImage> build_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               const std::optional<KindleCover>& given_cover, std::optional<std::uint32_t> time) {
    std::optional<KindleCover> cover;
    if (given_cover && !given_cover->data.empty()) cover = given_cover;
    KindleSettled s = settle_kindle_book(book, chapters.size(), cover, "MOBI");

    // A guide position is a place in the text: the book's first page break,
    // where the title page starts. The guide is ten digits either way, so the
    // measuring pass has the final length.
    const std::string measured = build_mobi_html(chapters, t, s.title, s.author, 0);
    const auto toc_position = static_cast<std::uint32_t>(measured.find(PAGE_BREAK));
    const std::string html = build_mobi_html(chapters, t, s.title, s.author, toc_position);
    std::vector<std::string> text = split_text_records(html);
    if (text.empty()) text.emplace_back("  ");
    const auto n = static_cast<std::uint32_t>(text.size());

    const std::string full_name = full_name_utf16le(s.title);
    const std::size_t exth_length = build_exth(book, s.title, s.author, {cover.has_value(), 0, 0}).size();
    const std::size_t record_count = text.size() + (cover ? 3 : 2);
    const std::uint64_t first_text = PALMDB_HEADER_SIZE + 8 * record_count + 248 + exth_length + full_name.size();
    ExthCover exth_cover{cover.has_value(), 0, 0};
    if (cover) {
        exth_cover.record = n + 1;
        exth_cover.offset = static_cast<std::uint32_t>(first_text + html.size());
    }
    const std::string exth = build_exth(book, s.title, s.author, exth_cover);

    std::vector<std::string> records;
    records.reserve(record_count);
    records.push_back(build_record0(book, false, static_cast<std::uint32_t>(html.size()), n,
                                    cover ? n + 1 : MOBI_NONE, exth, full_name));
    for (auto& r : text) records.push_back(std::move(r));
    if (cover) {
        std::string& img = records.emplace_back(cover->data.begin(), cover->data.end());
        pad_to_even(img);
    }
    records.emplace_back(EOF_RECORD);

    auto image = assemble_palmdb(records, time);
    if (!image) return std::unexpected(std::move(image.error()));
    return KindleImage{std::move(*image), std::move(s.warnings)};
}

Result<KindleWriteResult> write_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, const std::optional<KindleCover>& cover,
                                     const std::filesystem::path& target) {
    return write_kindle_file(build_mobi(book, chapters, t, cover), chapters.size(), target, "无法写入 MOBI 文件：");
}

}  // namespace kordo::core
