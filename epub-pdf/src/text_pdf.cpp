/*
 * Builds a text-only PDF of a book by hand, with no browser. Text is broken into lines by
 * estimated character widths and placed on pages through `Layout`, whose `y` cursor the caller
 * moves down after each line. The PDF objects are written only once the pages are laid out,
 * because the page tree and the number of the character map depend on the page count. Byte offsets
 * noted while the objects are written become the cross-reference table at the end. Saving to disk
 * is a separate step that builds the bytes in memory first.
 */
#include "epub-pdf/src/text_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::pdf {

namespace {

// Points, with y counted upwards from the bottom edge. The margins hang together: LINE_WIDTH is
// PAGE_W less LEFT on both sides (595.28 - 112), and BOTTOM leaves room for the page number at y
// 28.
constexpr float PAGE_W = 595.28f;
constexpr float PAGE_H = 841.89f;
constexpr float LEFT = 56.0f;
constexpr float LINE_WIDTH = 483.28f;
constexpr float TOP = 781.89f;
constexpr float BOTTOM = 58.0f;

// One line of text; x and y are where its baseline starts.
struct TextItem {
    std::string text;
    float x, y, size;
};
using Page = std::vector<TextItem>;

// Estimated advance as a share of the font size. The font object in `build_text_pdf` declares 1000
// and 500 thousandths for wide and narrow glyphs; 1.02 and 0.52 lie slightly above that.
// Characters beyond ASCII count as wide, so an accented Latin letter does too.
float char_factor(char32_t c) {
    if (c > 0x7F) return 1.02f;
    if (c == U' ') return 0.3f;
    return 0.52f;
}

float text_width(std::string_view s, float size) {
    float w = 0;
    std::size_t p = 0;
    while (p < s.size()) w += char_factor(core::next_char(s, p)) * size;
    return w;
}

float centred_x(std::string_view s, float size) {
    const float x = (PAGE_W - text_width(s, size)) * 0.5f;
    // A text wider than the space between the margins starts at the left margin instead of off the
    // page.
    return x < LEFT ? LEFT : x;
}

// Pages under construction. For flowing text the order is `make_room`, `put`, then lowering `y`:
// `put` draws at the current `y` and does not move it.
class Layout {
public:
    void put(std::string text, float x, float size) { current_.push_back({std::move(text), x, y, size}); }
    // Moves to a fresh page when a line of `step` would fall below the margin.
    void make_room(float step) {
        // For a 19-point step, y = 77 still fits (exactly 58 is left), while y = 76 starts a new
        // page.
        if (y - step < BOTTOM) {
            close_page();
            y = TOP;
        }
    }
    void close_page() {
        // An empty page is not stored, so closing twice in a row adds no blank page. `y` stays as
        // it was; a caller who closes a page directly must reset it.
        if (!current_.empty()) pages.push_back(std::move(current_));
        current_.clear();
    }
    float y = TOP;
    std::vector<Page> pages;

private:
    Page current_;
};

}  // namespace

// Fills lines character by character, so a Latin word may be split anywhere. Empty text gives no
// lines; a newline ends a line even when that line is empty, but a final newline adds nothing
// after it.
std::vector<PdfLine> wrap_pdf_lines(std::string_view text, float size, float first_indent) {
    std::vector<PdfLine> lines;
    std::string current;
    float width = 0;
    // Must be read before the line is pushed: it yields the first indent only while `lines` is
    // still empty.
    auto indent = [&] { return lines.empty() ? first_indent : 0.0f; };
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t start = p;
        const char32_t c = core::next_char(text, p);
        if (c == U'\r') continue;
        if (c == U'\n') {
            lines.push_back({std::move(current), indent()});
            current.clear();
            width = 0;
            continue;
        }
        const float w = char_factor(c) * size;
        // At size 11.5 a wide character takes 11.73 points, so a line indented by 23 holds 39 of
        // them and a later one 41. The check for an empty line lets a character wider than the
        // whole line stand alone rather than push empty lines.
        if (!current.empty() && width + indent() + w > LINE_WIDTH) {
            lines.push_back({std::move(current), indent()});
            current.clear();
            width = 0;
        }
        current.append(text.substr(start, p - start));
        width += w;
    }
    if (!current.empty()) lines.push_back({std::move(current), indent()});
    return lines;
}

std::string pdf_utf16_hex(std::string_view text) {
    std::string out = "<";
    std::size_t p = 0;
    while (p < text.size()) {
        const char32_t c = core::next_char(text, p);
        if (c > 0xFFFF) {
            // Surrogate pair: U+1F600 gives v = 0xF600, hence D83D and DE00.
            const char32_t v = c - 0x10000;
            out += fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += fmt::format("{:04X}", static_cast<unsigned>(c));
        }
    }
    out += ">";
    return out;
}

namespace {

// The font's characters back to text: a reader takes each code written (the
// character's own UTF-16) as that character, also where the font's character
// collection has no glyph for it (a superscript, a Greek letter), which it
// would otherwise read as some other character or not at all. Characters past
// the 16-bit range are said by their spans (`show_text`) instead: readers take
// no four-byte code from this map.
std::string to_unicode_cmap(const std::set<char32_t>& used) {
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::string> codes;
    // The set makes each code appear once, in ascending order.
    for (const char32_t c : used) {
        if (c > 0xFFFF) continue;
        const std::string hex = pdf_utf16_hex(core::to_utf8(c));  // "<...>": the code and its text alike
        codes.push_back(hex + " " + hex + "\n");
    }
    // At most 100 entries a block.
    for (std::size_t i = 0; i < codes.size(); i += 100) {
        // 250 codes give blocks of 100, 100 and 50; the count in the block header must match its
        // entries.
        const std::size_t n = std::min<std::size_t>(100, codes.size() - i);
        out += fmt::format("{} beginbfchar\n", n);
        for (std::size_t k = i; k < i + n; ++k) out += codes[k];
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return out;
}

// The operators that show one line: each character past the 16-bit range
// goes in a span of its own whose actual text names it, so that a reader
// takes it as written.
std::string show_text(std::string_view s) {
    std::string out;
    // `run` marks the start of the 16-bit characters not yet written; `flush` writes them up to
    // `end`, and nothing if there are none.
    std::size_t run = 0, p = 0;
    const auto flush = [&](std::size_t end) {
        if (end > run) out += pdf_utf16_hex(s.substr(run, end - run)) + " Tj ";
    };
    while (p < s.size()) {
        const std::size_t at = p;
        if (core::next_char(s, p) <= 0xFFFF) continue;
        flush(at);
        const std::string hex = pdf_utf16_hex(s.substr(at, p - at));
        // FEFF marks the actual text as big-endian UTF-16, and the substr drops the angle brackets
        // of `hex`. U+1F600 becomes <FEFFD83DDE00> in the span, shown by <D83DDE00>.
        out += fmt::format("/Span << /ActualText <FEFF{}> >> BDC {} Tj EMC ", hex.substr(1, hex.size() - 2), hex);
        run = p;
    }
    flush(s.size());
    // Pieces end in a space that `pop_back` removes; an empty text still needs an operator here,
    // or `pop_back` would run on an empty string.
    if (out.empty()) out = "<> Tj ";
    out.pop_back();
    return out;
}

void collect_chars(std::string_view s, std::set<char32_t>& into) {
    std::size_t p = 0;
    while (p < s.size()) into.insert(core::next_char(s, p));
}

}  // namespace

std::string build_text_pdf(const core::EpubBook& book, const std::vector<core::EpubChapter>& chapters) {
    Layout lay;
    // Title page: never more than one page, however long the title.
    std::string title(core::trim(book.title));
    if (title.empty()) title = "未命名书籍";
    // 0.62 of the page height. The loop below skips `make_room`, which is what keeps the title on
    // a single page.
    lay.y = 521.9718f;
    for (auto& line : wrap_pdf_lines(title, 22.0f, 0.0f)) {
        // Measured before the text is moved into the page.
        const float x = centred_x(line.text, 22.0f);
        lay.put(std::move(line.text), x, 22.0f);
        lay.y -= 32.0f;
    }
    lay.y -= 10.0f;
    const std::string_view author = core::trim(book.author);
    if (!author.empty()) lay.put(std::string(author), centred_x(author, 13.0f), 13.0f);
    lay.close_page();

    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const auto& c = chapters[i];
        // Starts the chapter on a new page. For the first chapter this does nothing, as the title
        // page is already closed.
        lay.close_page();
        lay.y = TOP;
        std::string heading(core::trim(c.title));
        if (heading.empty()) heading = fmt::format("第 {} 章", i + 1);
        for (auto& line : wrap_pdf_lines(heading, 15.5f, 0.0f)) {
            lay.make_room(24.0f);
            lay.put(std::move(line.text), LEFT, 15.5f);
            lay.y -= 24.0f;
        }
        lay.y -= 8.0f;
        // The HTML is converted only when the plain text is blank. `rest` and `piece` are views
        // into `body`, so it must outlive the loop.
        const std::string body = core::is_blank(c.content_text) ? core::html_to_text(c.content_html) : c.content_text;
        std::string_view rest = body;
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            const std::string_view piece = core::trim(rest.substr(0, lf));
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            // Blank lines leave no gap of their own; paragraph spacing comes only from the 4
            // points below.
            if (piece.empty()) continue;
            // The indent of 23 is two characters at size 11.5.
            for (auto& line : wrap_pdf_lines(piece, 11.5f, 23.0f)) {
                lay.make_room(19.0f);
                lay.put(std::move(line.text), LEFT + line.indent, 11.5f);
                lay.y -= 19.0f;
            }
            lay.y -= 4.0f;
        }
    }
    lay.close_page();

    const std::size_t page_count = lay.pages.size();
    std::string out;
    out.reserve(64 * 1024);
    out += "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    // An object's number is its place in the order of calls, so the references written below hold
    // only while that order stays: 1 to 5 are fixed, page k (from 0) is 6 + 2k, its content 7 +
    // 2k. With three pages the character map is 12.
    auto object = [&](std::string_view content) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", offsets.size());
        out += content;
        out += "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t k = 0; k < page_count; ++k) kids += fmt::format("{} 0 R ", 6 + 2 * k);
    object(fmt::format("<< /Type /Pages /Kids [ {}] /Count {} >>", kids, page_count));
    // The character map comes last, after the pages.
    object(fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UTF16-H "
                       "/DescendantFonts [ 4 0 R ] /ToUnicode {} 0 R >>",
                       6 + 2 * page_count));
    object("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) "
           "/Ordering (GB1) /Supplement 4 >> /FontDescriptor 5 0 R /DW 1000 /W [ 1 95 500 ] >>");
    object("<< /Type /FontDescriptor /FontName /STSong-Light /Flags 4 /FontBBox [ -250 -143 600 857 ] /ItalicAngle 0 "
           "/Ascent 857 /Descent -143 /CapHeight 700 /StemV 80 >>");
    // Filled while the pages are written, page numbers included; the character map can be built
    // only after the last page.
    std::set<char32_t> used;
    for (std::size_t k = 0; k < page_count; ++k) {
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 {:.2f} {:.2f} ] /Resources << /Font << /F1 3 "
                           "0 R >> >> /Contents {} 0 R >>",
                           PAGE_W, PAGE_H, 7 + 2 * k));
        std::string content = "BT\n";
        for (const auto& item : lay.pages[k]) {
            collect_chars(item.text, used);
            // Tm sets an absolute position, so a line does not depend on the one before it.
            content += fmt::format("/F1 {:.1f} Tf 1 0 0 1 {:.2f} {:.2f} Tm {}\n", item.size, item.x, item.y,
                                   show_text(item.text));
        }
        const std::string label = fmt::format("- {} -", k + 1);
        content += fmt::format("/F1 9.5 Tf 1 0 0 1 {:.2f} 28.00 Tm {} Tj\n", (PAGE_W - text_width(label, 9.5f)) * 0.5f,
                               pdf_utf16_hex(label));
        collect_chars(label, used);
        content += "ET\n";
        // The length includes the newline that closes `content`, which also puts endstream on a
        // line of its own.
        object(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    }
    const std::string cmap = to_unicode_cmap(used);
    object(fmt::format("<< /Length {} >>\nstream\n{}endstream", cmap.size(), cmap));
    const std::size_t xref = out.size();
    // Entry 0 is the head of the free list, hence one more entry than there are objects. Entries
    // must be exactly 20 bytes, which the space before the newline completes; object 1 starts at
    // byte 15 and gives 0000000015.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
    return out;
}

std::expected<std::uint64_t, std::string> write_text_pdf(const core::EpubBook& book,
                                                         const std::vector<core::EpubChapter>& chapters,
                                                         const std::filesystem::path& out) {
    // A bare file name has no directory to create.
    if (out.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(out.parent_path(), ec);
        if (ec) return std::unexpected("创建输出目录失败：" + core::os_error_text(ec.value()));
    }
    const std::string bytes = build_text_pdf(book, chapters);
    if (auto r = core::replace_file(out, bytes); !r) {
        return std::unexpected("写入 PDF 文件失败：" + core::os_error_text(r.error()));
    }
    return bytes.size();
}

}  // namespace kordo::pdf
