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

namespace {

// A picture stands in the chapter's text as this marker until its paragraph
// is written; the text of a chapter never holds private-use marks like these.
// Between the marks is the picture's place in the chapter's list of pictures.
constexpr std::string_view PICTURE_OPEN = "\xEE\x80\x80";   // U+E000
constexpr std::string_view PICTURE_CLOSE = "\xEE\x80\x81";  // U+E001

// A picture of a chapter: its image record, and its description as the
// sanitised tag holds it (escaped, ready to write).
struct ChapterPicture {
    std::uint32_t number = 0;
    std::string alt;
};

// The chapter's text lines; pictures become markers on lines of their own,
// each one listed in `pictures`.
std::string chapter_text(const EpubChapter& c, KindleResources* resources, std::vector<std::string>* warnings,
                         std::vector<ChapterPicture>& pictures) {
    if (resources == nullptr || c.content_html.find("<img") == std::string::npos) return html_to_text(c.content_html);
    const std::string body = replace_pictures(
        sanitize_xhtml(c.content_html), *resources, *warnings,
        [&pictures](std::string_view tag, std::size_t, std::size_t, KindleResources::Resource r) {
            ChapterPicture p{r.number, {}};
            // The sanitiser writes every value escaped and in double quotes.
            constexpr std::string_view ALT = " alt=\"";
            if (const auto at = tag.find(ALT); at != std::string_view::npos) {
                const std::size_t value = at + ALT.size();
                const auto close = tag.find('"', value);
                if (close != std::string_view::npos) p.alt = tag.substr(value, close - value);
            }
            pictures.push_back(std::move(p));
            return fmt::format("<p>{}{}{}</p>", PICTURE_OPEN, pictures.size() - 1, PICTURE_CLOSE);
        });
    return html_to_text(body);
}

// An escaped paragraph with its markers made into KF7 pictures (recindex
// counts from the first image record, from 1), each with its description.
std::string with_pictures(std::string text, const std::vector<ChapterPicture>& pictures) {
    std::size_t at = 0;
    while ((at = text.find(PICTURE_OPEN, at)) != std::string::npos) {
        const std::size_t digits = at + PICTURE_OPEN.size();
        std::size_t end = digits;
        while (end < text.size() && end - digits < 9 && text[end] >= '0' && text[end] <= '9') ++end;
        const std::size_t index = end == digits ? pictures.size() : std::stoul(text.substr(digits, end - digits));
        if (index >= pictures.size() || text.compare(end, PICTURE_CLOSE.size(), PICTURE_CLOSE) != 0) {
            at = digits;
            continue;
        }
        const ChapterPicture& p = pictures[index];
        const std::string tag = fmt::format("<img recindex=\"{:05}\"{}/>", p.number,
                                            p.alt.empty() ? std::string() : fmt::format(" alt=\"{}\"", p.alt));
        text.replace(at, end + PICTURE_CLOSE.size() - at, tag);
        at += tag.size();
    }
    return text;
}

// A ten-digit position written as zeros, filled in once the text is laid out.
struct PendingPosition {
    std::size_t field = 0;   // where its digits are in the text
    std::size_t target = 0;  // the index of the position it takes
};

}  // namespace

std::string build_mobi_html(const std::vector<EpubChapter>& chapters, const Typography& t, std::string_view title,
                            std::string_view author, KindleResources* resources, std::vector<std::string>* warnings) {
    const std::string para = paragraph_style(t);
    std::string out;
    out += "<html xmlns:mbp=\"http://www.mobipocket.com\">\n";
    out += "<head>\n";
    out += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n";
    // positions[0] is where the guide's contents entry leads; positions[i] is
    // where chapter i starts.
    std::vector<std::size_t> positions(chapters.size() + 1);
    std::vector<PendingPosition> pending;
    const auto filepos = [&](std::size_t target) {
        out += "filepos=";
        pending.push_back({out.size(), target});
        out += "0000000000";
    };
    // A space before "/>": readers take an unquoted value up to the next space,
    // and a position ending in "/" is no position.
    out += "<guide><reference type=\"toc\" title=\"目录\" ";
    filepos(0);
    out += " /></guide>\n";
    out += "</head>\n<body>\n";
    positions[0] = out.size();
    out += PAGE_BREAK;
    out += fmt::format("<h1 style=\"{}\">{}</h1>\n", size_style(t.font_size, 1.5), escape_xml(title));
    out += fmt::format("<p style=\"{}\">{}</p>\n", para, escape_xml(author));
    if (!chapters.empty()) {
        // The contents page: a link to every chapter, nested in block quotes
        // like the chapters (readers indent, and rebuild the tree from that).
        positions[0] = out.size();
        out += PAGE_BREAK;
        out += fmt::format("<h2 style=\"{}\">目录</h2>\n", size_style(t.font_size, 1.25));
        const std::vector<TocNode> tree = kindle_toc_tree(chapters);
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            const std::uint32_t depth = std::min<std::uint32_t>(tree[i].depth, 5);
            for (std::uint32_t d = 0; d < depth; ++d) out += "<blockquote>";
            out += "<p><a ";
            filepos(i + 1);
            out += '>';
            out += escape_xml(chapter_label(chapters[i].title));
            out += "</a></p>";
            for (std::uint32_t d = 0; d < depth; ++d) out += "</blockquote>";
            out += '\n';
        }
    }
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const auto& c = chapters[i];
        positions[i + 1] = out.size();
        out += PAGE_BREAK;
        const bool top = c.level < 2;
        const std::string_view tag = top ? "h1" : "h2";
        out += fmt::format("<{} style=\"{}\">{}</{}>\n", tag, size_style(t.font_size, top ? 1.5 : 1.25),
                           escape_xml(chapter_label(c.title)), tag);
        std::vector<ChapterPicture> pictures;
        const std::string text = strip_title_line(chapter_text(c, resources, warnings, pictures), c.title);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece = trim(std::string_view(text).substr(start, end - start));
            start = end + 1;
            if (piece.empty()) continue;
            // A line that is one picture is no text to indent.
            const bool picture = piece.starts_with(PICTURE_OPEN) && piece.ends_with(PICTURE_CLOSE) &&
                                 piece.find(PICTURE_CLOSE) + PICTURE_CLOSE.size() == piece.size();
            out += fmt::format("<p style=\"{}\">{}{}</p>\n", para, t.force_indent && !picture ? "　　" : "",
                               with_pictures(escape_xml(piece), pictures));
        }
    }
    if (out.size() % 2 != 0) out += '\n';
    out += "</body>\n</html>\n";
    for (const auto& p : pending) {
        const std::string digits = fmt::format("{:010}", positions[p.target]);
        out.replace(p.field, digits.size(), digits);
    }
    return out;
}

Result<KindleImage> build_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               const std::optional<KindleCover>& given_cover, const std::vector<EpubImage>& pictures,
                               std::optional<std::uint32_t> time) {
    std::optional<KindleCover> cover;
    if (given_cover && !given_cover->data.empty()) cover = given_cover;
    KindleSettled s = settle_kindle_book(book, chapters.size(), cover, "MOBI");
    KindleResources resources(cover, pictures, s.warnings);

    // The text is held once, as its records: the whole of it goes when they are made.
    std::size_t html_size = 0;
    std::vector<std::string> text;
    {
        const std::string html = build_mobi_html(chapters, t, s.title, s.author, &resources, &s.warnings);
        html_size = html.size();
        text = split_text_records(html);
    }
    if (resources.missing() != 0) s.warnings.push_back(missing_pictures_warning(resources.missing()));
    if (auto converted = resources.conversion_warning()) s.warnings.push_back(std::move(*converted));
    if (text.empty()) text.emplace_back("  ");
    const auto n = static_cast<std::uint32_t>(text.size());
    std::vector<std::string> images = resources.take_records();

    const std::string full_name = full_name_bytes(s.title);
    const std::size_t exth_length = build_exth(book, s.title, s.author, {resources.has_cover(), 0, 0}).size();
    const std::size_t record_count = text.size() + images.size() + 2;
    const std::uint64_t first_text = PALMDB_HEADER_SIZE + 8 * record_count + 248 + exth_length + full_name.size();
    ExthCover exth_cover{resources.has_cover(), 0, 0};
    if (resources.has_cover()) {
        exth_cover.record = n + 1;
        exth_cover.offset = static_cast<std::uint32_t>(first_text + html_size);
    }
    const std::string exth = build_exth(book, s.title, s.author, exth_cover);

    MobiHeader h;
    h.text_records = n;
    if (!images.empty()) h.first_image = n + 1;
    std::vector<std::string> records;
    records.reserve(record_count);
    records.push_back(build_record0(book, h, static_cast<std::uint32_t>(html_size), exth, full_name));
    for (auto& r : text) records.push_back(std::move(r));
    for (auto& r : images) records.push_back(std::move(r));
    records.emplace_back(EOF_RECORD);

    auto image = assemble_palmdb(records, time);
    if (!image) return std::unexpected(std::move(image.error()));
    return KindleImage{std::move(*image), std::move(s.warnings)};
}

Result<KindleWriteResult> write_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, const std::optional<KindleCover>& cover,
                                     const std::vector<EpubImage>& pictures, const std::filesystem::path& target) {
    return write_kindle_file(build_mobi(book, chapters, t, cover, pictures), chapters.size(), target,
                             "无法写入 MOBI 文件：");
}

}  // namespace kordo::core
