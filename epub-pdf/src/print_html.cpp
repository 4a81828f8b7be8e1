/*
 * Turns a book into one HTML string for paper, in the order head with style sheet, cover page,
 * contents, chapters. Each chapter body is sanitised first and then passed through a tag scanner
 * that hands every image tag and its decoded src to a callback. That same scanner serves
 * embedding, placeholders and counting, which differ only in the callback. Text from the book is
 * escaped on its way into markup, and reading-style values are narrowed to known words, positive
 * numbers or a rewritten font list before they enter the sheet. No state outlives a call.
 */
#include "epub-pdf/src/print_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::pdf {

namespace {

// Shortest text that reads back as the same float, never in exponent form.
std::string css_number(float v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of("eE") == std::string::npos) return s;
    // Very small or very large values come out of the shortest form with an exponent, so they are
    // written again with nine decimals and the trailing zeros cut: 1e-05 becomes 0.000010000 and
    // then 0.00001.
    s = fmt::format("{:.9f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The zero loop stops at the decimal point, so zeros of the integer part survive; a point left
    // bare is dropped here, which turns "0." into "0".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A page size keyword such as A5 or letter; anything else is A4.
std::string css_page_name(std::string_view paper) {
    // The name goes into the page rule unquoted. Letting through only 1 to 16 ASCII letters and
    // digits keeps spaces, semicolons and braces out of the sheet.
    const bool plain = !paper.empty() && paper.size() <= 16 && std::all_of(paper.begin(), paper.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return plain ? std::string(paper) : "A4";
}

// A positive number or the fallback (NaN counts as not positive).
float positive_or(float v, float fallback) { return (v > 0.0f) ? v : fallback; }

// Trims before escaping. The result is used both as element text and inside the double-quoted alt
// of the cover picture.
std::string esc(std::string_view s) { return core::escape_xml(core::trim(s)); }

// The family list as the EPUB's stylesheet writes it (names quoted and
// escaped where they need it). Here it stands inside a <style> element, where
// "</style" would end the sheet whatever CSS makes of it: every "<" (only ever
// inside a quoted name) is written as a CSS escape.
std::string print_font_family(std::string_view family) {
    if (core::is_blank(family)) return "serif";
    std::string out;
    for (char c : core::css_font_family(family)) {
        // The space after the escape ends it. Without it a following hex digit would join in: a
        // "<" followed by "b" would read as the single escape 3cb.
        if (c == '<') out += "\\3c ";
        else out += c;
    }
    return out;
}

// Tells whether the tag name ends at `pos`: a slash, a ">" or white space must follow. The end of
// the text does not count, so a document cut off right after the name holds no tag there.
bool is_tag_end_char(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    const char c = s[pos];
    if (c == '/' || c == '>') return true;
    std::size_t p = pos;
    return core::is_white_space(core::next_char(s, p));
}

// Compares single bytes with ASCII white space, so the scan of a tag can step bytewise through
// UTF-8: the bytes of a multi-byte character never match.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Character references of an attribute value; unknown ones stay as they are.
std::string decode_refs(std::string_view v) {
    // Decodes in one pass and never looks at its own output again, so "&amp;lt;" yields the text
    // "&lt;" and not "<".
    if (v.find('&') == std::string_view::npos) return std::string(v);
    std::string out;
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] != '&') {
            out += v[i++];
            continue;
        }
        const std::size_t semi = v.find(';', i + 1);
        // A reference may span at most ten characters after the ampersand, semicolon included,
        // enough for "&#x10FFFF;" at nine. A farther semicolon belongs to other text, so the
        // ampersand is kept as it is.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += v[i++];
            continue;
        }
        const std::string_view name = v.substr(i + 1, semi - i - 1);
        std::optional<char32_t> c;
        if (name == "lt") c = U'<';
        else if (name == "gt") c = U'>';
        else if (name == "amp") c = U'&';
        else if (name == "quot") c = U'"';
        else if (name == "apos") c = U'\'';
        else if (name == "nbsp") c = U' ';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t n = 0;
            // The digit limit keeps `n` from overflowing 32 bits: eight decimal digits reach
            // 99999999, and the span check above leaves room for seven hex digits at most.
            bool ok = !digits.empty() && digits.size() <= 8;
            for (char d : digits) {
                int val = -1;
                if (d >= '0' && d <= '9') val = d - '0';
                else if (hex && d >= 'a' && d <= 'f') val = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F') val = d - 'A' + 10;
                if (val < 0) {
                    ok = false;
                    break;
                }
                n = n * (hex ? 16 : 10) + static_cast<std::uint32_t>(val);
            }
            // Surrogates and values above 0x10FFFF are no characters and have no UTF-8 form, so
            // such a reference stays as written.
            if (ok && n <= 0x10FFFF && !(n >= 0xD800 && n <= 0xDFFF)) c = static_cast<char32_t>(n);
        }
        if (!c) {
            // Only the ampersand is copied and the scan goes on right behind it, so a reference
            // inside the rejected stretch is still found: "&foo&lt;" gives "&foo<".
            out += v[i++];
            continue;
        }
        core::append_utf8(out, *c);
        i = semi + 1;
    }
    return out;
}

// The src value of one image tag, decoded.
std::optional<std::string> src_of(std::string_view tag) {
    std::size_t from = 0;
    while (true) {
        const std::size_t at = tag.find("src", from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t p = at + 3;
        while (p < tag.size() && is_space_byte(tag[p])) ++p;
        // A hit without an equals sign after it is passed over, and the search resumes behind it.
        // This is how srcset is skipped when it stands before src.
        if (p >= tag.size() || tag[p] != '=') {
            from = at + 3;
            continue;
        }
        ++p;
        while (p < tag.size() && is_space_byte(tag[p])) ++p;
        std::string_view value;
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
            const char q = tag[p];
            const std::size_t close = tag.find(q, p + 1);
            // With no closing quote the value runs to the end of the tag.
            value = tag.substr(p + 1, close == std::string_view::npos ? std::string_view::npos : close - p - 1);
        } else {
            std::size_t e = p;
            while (e < tag.size() && !is_space_byte(tag[e]) && tag[e] != '>') ++e;
            value = tag.substr(p, e - p);
        }
        return decode_refs(value);
    }
}

// Short name of a picture for its placeholder: the last path piece that is not blank, cut at the
// first quote or white space. "img/cover.jpg/" gives "cover.jpg", and "img/my map.png" gives "my".
// The result may be empty.
std::string display_name(std::string_view src) {
    std::string_view last;
    std::size_t start = 0;
    // Running while `start` equals the size also visits the empty piece after a final slash; the
    // step to slash + 1 then ends the loop.
    while (start <= src.size()) {
        std::size_t slash = src.find('/', start);
        if (slash == std::string_view::npos) slash = src.size();
        const std::string_view piece = src.substr(start, slash - start);
        if (!core::is_blank(piece)) last = piece;
        start = slash + 1;
    }
    std::string_view name = core::trim(last);
    std::size_t cut = 0;
    while (cut < name.size()) {
        std::size_t next = cut;
        const char32_t c = core::next_char(name, next);
        if (c == U'"' || c == U'\'' || core::is_white_space(c)) break;
        cut = next;
    }
    return std::string(core::trim(name.substr(0, cut)));
}

}  // namespace

// `pos` must not exceed the size of `html`, or substr throws. The match is case-sensitive, so the
// HTML needs lower-case tag names.
bool is_img_tag_at(std::string_view html, std::size_t pos) {
    return html.substr(pos, 4) == "<img" && is_tag_end_char(html, pos + 4);
}

namespace {

// A missing src and one that leaves no display name give the same nameless placeholder. The name
// was decoded by src_of, so it has to be escaped again before it goes into the markup.
std::string placeholder_of(const std::optional<std::string>& src) {
    const std::string name = src ? display_name(*src) : std::string();
    if (name.empty()) return "<span class=\"img-placeholder\">[图片]</span>";
    return "<span class=\"img-placeholder\">[图片：" + core::escape_xml(name) + "]</span>";
}

// Copies the HTML with every image tag replaced by what `replace` makes of
// the tag and its decoded src.
template <class Replace>
std::string rewrite_images(std::string_view html, Replace replace) {
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t at = html.find("<img", pos);
        if (at == std::string_view::npos) break;
        if (!is_img_tag_at(html, at)) {
            // For a longer tag name such as "<imgx" the text up to the next "<" is copied as it
            // is. That always moves `pos` past `at`, so the loop cannot stall on the same hit.
            const std::size_t next = html.find('<', at + 1);
            const std::size_t end = next == std::string_view::npos ? html.size() : next;
            out.append(html.substr(pos, end - pos));
            pos = end;
            continue;
        }
        out.append(html.substr(pos, at - pos));
        const std::size_t close = html.find('>', at);
        if (close == std::string_view::npos) {
            // A tag that is never closed is copied unchanged with all that follows, and `replace`
            // is not called for it.
            out.append(html.substr(at));
            return out;
        }
        // The tag ends at the first ">" after its start, so callers have to pass HTML in which
        // attribute values do not hold a bare ">".
        const std::string_view tag = html.substr(at, close - at + 1);
        out += replace(tag, src_of(tag));
        pos = close + 1;
    }
    if (pos < html.size()) out.append(html.substr(pos));
    return out;
}

// Looks at the first 11 characters, the length of the prefix, and ignores ASCII case. A shorter
// src simply fails to match.
bool is_embedded_image(std::string_view src) {
    return core::ascii_lower(src.substr(0, 11)) == "data:image/";
}

// The MIME type is trimmed and escaped because the URL lands in a quoted attribute; base64 text
// has no character that needs it. The fallback applies when the type is blank: PNG for chapter
// pictures, JPEG for the cover.
std::string data_url(const PrintCover& picture, std::string_view fallback_mime) {
    std::string mime(core::trim(picture.mime));
    if (mime.empty()) mime = fallback_mime;
    return "data:" + core::escape_xml(mime) + ";base64," + core::base64_encode(std::span<const std::uint8_t>(picture.bytes));
}

}  // namespace

// Ignores the src's kind, so embedded pictures are replaced too, unlike in embed_chapter_images.
std::string replace_images_with_placeholders(std::string_view html) {
    return rewrite_images(html, [](std::string_view, const std::optional<std::string>& src) { return placeholder_of(src); });
}

// Looks pictures up by the decoded src, exactly as spelled, so the keys of `images` must be free
// of character references. An entry without bytes is treated like an absent one.
std::string embed_chapter_images(std::string_view html, const PrintImages& images) {
    return rewrite_images(html, [&](std::string_view tag, const std::optional<std::string>& src) {
        if (src && is_embedded_image(*src)) return std::string(tag);
        if (src) {
            if (auto it = images.find(*src); it != images.end() && !it->second.bytes.empty()) {
                return "<img src=\"" + data_url(it->second, "image/png") + "\" alt=\"\"/>";
            }
        }
        return placeholder_of(src);
    });
}

// Takes the raw chapter body and sanitises it itself, as build_print_html does, so both see the
// same tags. The rewritten text is thrown away; only the callback's counting matters.
ImageCounts count_images(std::string_view content_html, const PrintImages& images) {
    ImageCounts n;
    rewrite_images(core::sanitize_xhtml(content_html), [&](std::string_view, const std::optional<std::string>& src) {
        const bool found = src && (is_embedded_image(*src) || images.contains(*src));
        ++(found ? n.shown : n.missing);
        return std::string();
    });
    return n;
}

std::string build_print_html(const core::EpubBook& book, const std::vector<core::EpubChapter>& chapters,
                             const core::Typography& t, const std::optional<PrintCover>& cover,
                             const PrintLayout& layout, const PrintImages& images) {
    std::string out;
    out.reserve(16 * 1024);
    const std::string title = esc(book.title);

    // print_font_family and the list of alignments below keep the reading style's free text from
    // breaking the sheet; an unknown alignment becomes justify.
    const std::string family = print_font_family(t.font_family);
    std::string align = core::ascii_lower(core::trim(t.text_align));
    if (align != "left" && align != "right" && align != "center") align = "justify";

    out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\"/>\n";
    out += "<title>" + title + "</title>\n<style>\n";
    // Doubled braces stand for one literal brace in the strings that go through fmt::format.
    // Strings appended directly use single ones.
    out += fmt::format("@page {{ size: {} {}; margin: 18mm 16mm; }}\n", css_page_name(layout.paper),
                       layout.landscape ? "landscape" : "portrait");
    out += "html { color-scheme: light dark; -webkit-print-color-adjust: exact; print-color-adjust: exact; }\n";
    // A zero, negative or NaN font size falls back to 16px and such a line height to 1.8. The
    // paddings and the indent below fall back to 0.
    out += fmt::format(
        "body {{ margin: 0; padding: 0; font-family: {}; font-size: {}px; line-height: {}; text-align: {}; color: "
        "#1c1c1c; background: #ffffff; overflow-wrap: break-word; word-break: break-word; }}\n",
        family, css_number(positive_or(t.font_size, 16.0f)), css_number(positive_or(t.line_height, 1.8f)), align);
    out += fmt::format(".chapter {{ page-break-before: always; break-before: page; padding: {}em {}em {}em {}em; }}\n",
                       css_number(positive_or(t.margin_top, 0.0f)), css_number(positive_or(t.margin_right, 0.0f)),
                       css_number(positive_or(t.margin_bottom, 0.0f)), css_number(positive_or(t.margin_left, 0.0f)));
    out += ".chapter h1 { font-size: 1.55em; line-height: 1.4; text-indent: 0; text-align: center; margin: 0 0 1.2em 0; "
           "page-break-after: avoid; break-after: avoid; }\n";
    out += fmt::format(".chapter p {{ text-indent: {}em; margin: 0 0 0.45em 0; orphans: 2; widows: 2; }}\n",
                       css_number(positive_or(t.indent_em, 0.0f)));
    out += ".chapter h2, .chapter h3, .chapter h4 { text-indent: 0; text-align: left; page-break-after: avoid; "
           "break-after: avoid; }\n"
           ".chapter blockquote { margin: 0.6em 2em; text-indent: 0; }\n"
           ".chapter pre { white-space: pre-wrap; text-indent: 0; }\n"
           ".chapter img { display: block; max-width: 100%; max-height: 90vh; height: auto; margin: 0.6em auto; "
           "object-fit: contain; page-break-inside: avoid; break-inside: avoid; }\n"
           ".img-placeholder { color: #8a8a8a; font-size: 0.85em; text-indent: 0; }\n"
           ".cover-page { page-break-after: always; break-after: page; display: flex; flex-direction: column; "
           "align-items: center; justify-content: center; text-align: center; min-height: 88vh; }\n"
           ".cover-page img { max-width: 70%; max-height: 55vh; object-fit: contain; }\n"
           ".cover-title { font-size: 2em; line-height: 1.3; text-indent: 0; margin: 1.2em 0 0.4em 0; }\n"
           ".cover-author { font-size: 1.15em; font-weight: normal; text-indent: 0; margin: 0; }\n"
           ".cover-intro { text-indent: 0; margin: 1.6em auto 0 auto; max-width: 78%; font-size: 0.95em; }\n"
           ".toc { page-break-after: always; break-after: page; }\n"
           ".toc h1 { font-size: 1.6em; text-indent: 0; text-align: center; margin: 0 0 1em 0; }\n"
           ".toc ol { list-style: none; padding-left: 0; margin: 0; }\n"
           ".toc li { text-indent: 0; margin: 0.3em 0; }\n";
    // This has to follow the base rules: with equal specificity the later rule wins, which is how
    // the centred chapter heading becomes start-aligned. The dark colours below rely on the same
    // order.
    if (t.vertical) out += "body { writing-mode: vertical-rl; }\n.chapter h1 { text-align: start; }\n";
    if (t.dark_mode) {
        out += "@media (prefers-color-scheme: dark) {\n  body { color: #e6e6e6; background: #141414; }\n"
               "  .img-placeholder { color: #9a9a9a; }\n}\n";
    }
    out += "</style>\n</head>\n<body>\n";

    out += "<section class=\"cover-page\">\n";
    if (cover && !cover->bytes.empty()) {
        out += "  <img src=\"" + data_url(*cover, "image/jpeg") + "\" alt=\"" + title + "\"/>\n";
    }
    if (!title.empty()) out += "  <h1 class=\"cover-title\">" + title + "</h1>\n";
    if (!core::is_blank(book.author)) out += "  <h2 class=\"cover-author\">" + esc(book.author) + "</h2>\n";
    std::string_view desc = book.description;
    // Each line of the description that is not blank becomes its own paragraph, with LF and CRLF
    // both accepted: "A\r\n\r\nB" gives two.
    while (!desc.empty()) {
        std::size_t lf = desc.find('\n');
        std::string_view line = desc.substr(0, lf);
        desc = lf == std::string_view::npos ? std::string_view() : desc.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!core::is_blank(line)) out += "  <p class=\"cover-intro\">" + esc(line) + "</p>\n";
    }
    out += "</section>\n";

    if (!chapters.empty()) {
        out += "<section class=\"toc\">\n  <h1>目录</h1>\n  <ol>\n";
        for (const auto& c : chapters) {
            // A chapter without a title gets no entry in the contents, yet its section is still
            // printed below.
            if (!core::is_blank(c.title)) out += "    <li>" + esc(c.title) + "</li>\n";
        }
        out += "  </ol>\n</section>\n";
    }
    for (const auto& c : chapters) {
        // Sanitising comes first because both the picture-only test and the image scan work on
        // this result.
        const std::string body = core::sanitize_xhtml(c.content_html);
        out += "<section class=\"chapter\">\n";
        // A page of pictures (a comic page) is shown without its heading,
        // which would push the picture onto a page of its own.
        if (!core::is_blank(c.title) && !core::is_picture_only(body)) out += "  <h1>" + esc(c.title) + "</h1>\n";
        out += "  <div class=\"chapter-body\">\n";
        out += embed_chapter_images(body, images);
        out += "\n  </div>\n</section>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace kordo::pdf
