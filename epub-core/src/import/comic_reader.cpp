/*
 * Turns the bytes of a ZIP archive or of a single picture into a document with one image and one
 * chapter for each page kept. read_comic gathers Page values, from zip_pages for an archive or
 * straight from its input, and sends both through one loop that checks, numbers and stores them.
 * Names settle which entries are read and in what order; the content alone settles the type and
 * whether a page stays. A page that fails is left out with a warning, while an archive that cannot
 * be opened, exceeds a limit or yields no page fails the import.
 */
#include "epub-core/src/import/comic_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// A candidate page whose content is not yet checked. The name is the cleaned one for an archive
// entry and the path as given for a single picture; read_comic moves the bytes out once the page
// is accepted.
struct Page {
    std::string name;
    std::string bytes;
};

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only, so other letters that differ in case still compare as different.
char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The run of ASCII digits at `pos`, without its leading zeros; `pos` moves past it.
std::string_view digit_run(std::string_view s, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(static_cast<unsigned char>(s[pos]))) ++pos;
    std::string_view run = s.substr(start, pos - start);
    const auto nz = run.find_first_not_of('0');
    // A run of zeros alone gives an empty view, so "0" and "000" count as equal and sort before
    // every other number.
    return nz == std::string_view::npos ? std::string_view() : run.substr(nz);
}

// The archive name with "\" as "/" and every leading "./" removed.
std::string clean_entry_name(std::string_view raw) {
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    // For "././a.jpg" skip goes 0, 2, 4 and "a.jpg" is left. It grows only past two matched
    // characters, so it stays within the name and compare cannot throw.
    std::size_t skip = 0;
    while (name.compare(skip, 2, "./") == 0) skip += 2;
    return name.substr(skip);
}

// The result points into `path`, so the caller has to keep that text alive.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool passed_over(std::string_view raw, std::string_view name) {
    if (raw.ends_with('/') || raw.ends_with('\\')) return true;
    if (name.empty()) return true;
    // Matches anywhere in the path and in any ASCII case. Together with the leading dot test below
    // it drops entries such as "__MACOSX/._page1.jpg", which carry a picture extension without
    // being pages.
    if (ascii_lower(name).find("__macosx") != std::string::npos) return true;
    if (last_component(name).starts_with('.')) return true;
    return !is_comic_image_ext(comic_image_ext(name));
}

Result<std::vector<Page>> zip_pages(std::string_view bytes, std::vector<std::string>& warnings) {
    auto archive = Archive::open(bytes, BOOK_ARCHIVE_LIMITS);
    if (!archive) return fail("不是有效的 ZIP（漫画）文件：" + archive.error());
    std::vector<Page> pages;
    // Kept for the case where no picture can be read: the caller then learns why the first one
    // failed instead of hearing that the archive has no pictures.
    std::optional<std::string> first_failure;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        const ArchiveEntry& entry = archive->entries()[i];
        if (entry.is_dir) continue;
        std::string name = clean_entry_name(entry.name);
        if (passed_over(entry.name, name)) continue;
        auto data = archive->read(i);
        if (!data) {
            // A bomb is refused whole, not stepped over like a damaged page.
            if (archive->limit_error()) return fail("漫画压缩包超出安全限制：" + *archive->limit_error());
            // A page that silently went missing would go unnoticed until read.
            warnings.push_back(fmt::format("漫画图片读取失败，已跳过：{}（{}）", name, data.error()));
            if (!first_failure) first_failure = fmt::format("漫画图片读取失败：{}（{}）", name, data.error());
            continue;
        }
        pages.push_back({std::move(name), std::move(*data)});
    }
    // Sorting comes before the content check, so page numbers later follow this order. Being
    // stable, it leaves names that compare equal, such as "Page1.jpg" and "page1.jpg", in archive
    // order.
    std::stable_sort(pages.begin(), pages.end(),
                     [](const Page& a, const Page& b) { return natural_cmp(a.name, b.name) < 0; });
    if (pages.empty()) return fail(first_failure.value_or("ZIP 里没有找到图片文件"));
    return pages;
}

// The file name without its last extension; a leading dot is no extension.
std::string comic_title(std::string_view path) {
    // A local copy, because last_component returns a view into it; the title is copied out before
    // the copy goes away. "books\vol.1.zip" gives "vol.1", and ".zip" stays ".zip".
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view name = last_component(p);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

}  // namespace

// Walks both names in step, taking a whole digit run at a time where both have one and a single
// character otherwise. For "page2" and "page10" the letters tie, then "2" is shorter than "10" and
// so the smaller.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(static_cast<unsigned char>(a[i])) && is_digit(static_cast<unsigned char>(b[j]))) {
            const std::string_view x = digit_run(a, i);
            const std::string_view y = digit_run(b, j);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. Nothing is converted to an integer, so a run of any length cannot
            // overflow.
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0) return c <=> 0;
            continue;
        }
        const char32_t x = fold(next_char(a, i));
        const char32_t y = fold(next_char(b, j));
        if (x != y) return x <=> y;
    }
    // Reached when a name runs out with no difference found. "page1" and "page01" tie as numbers
    // and are told apart here, 5 characters against 6.
    return char_count(a) <=> char_count(b);
}

std::string comic_image_ext(std::string_view path) {
    const std::string_view name = last_component(path);
    const auto dot = name.rfind('.');
    // A leading dot does count here, unlike in comic_title: ".jpg" gives "jpg". For archive
    // entries passed_over has already dropped such names.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    return ascii_lower(name.substr(dot + 1));
}

bool is_comic_image_ext(std::string_view ext) {
    static constexpr std::array<std::string_view, 7> exts = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "avif"};
    const std::string lower = ascii_lower(ext);
    return std::find(exts.begin(), exts.end(), lower) != exts.end();
}

// The result refers to a string literal, so it stays valid after `ext` is gone.
std::string_view comic_image_mime(std::string_view ext) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table = {{
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"avif", "image/avif"},
    }};
    const std::string lower = ascii_lower(ext);
    for (const auto& [e, m] : table) {
        if (e == lower) return m;
    }
    return "application/octet-stream";
}

std::string comic_page_ref(std::string_view name) {
    // Only the part before the first "/" matters: "a:b/c.jpg" becomes "./a:b/c.jpg", while
    // "a/b:c.jpg" stays as it is. With no "/" the whole name is the first part.
    const std::string_view first = name.substr(0, name.find('/'));
    if (first.find(':') == std::string_view::npos) return std::string(name);
    return "./" + std::string(name);
}

std::string comic_page_html(std::string_view name, std::size_t n) {
    return fmt::format("<p><img src=\"{}\" alt=\"第 {} 页\"/></p>", escape_xml(name), n);
}

Result<ImageKind> comic_page_kind(std::string_view content) {
    auto kind = check_image(content);
    if (!kind) return kind;
    // Matched exactly against the extension check_image reports, not one taken from a name. A kind
    // that check_image accepts but this list lacks is refused with its media type as the reason.
    static constexpr std::array<std::string_view, 6> shown = {"png", "jpg", "gif", "webp", "bmp", "avif"};
    if (std::find(shown.begin(), shown.end(), kind->ext) == shown.end()) {
        return fail(fmt::format("{} 不能作为漫画页", kind->mime));
    }
    return kind;
}

std::string comic_page_skipped(std::string_view name, std::string_view reason) {
    return fmt::format("漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：{}（{}）", name, reason);
}

// `name` should already have gone through comic_page_ref, as in read_comic: the body only escapes
// it and adds no "./".
ImportedChapter comic_page_chapter(std::string_view name, std::size_t n) {
    return {fmt::format("第 {} 页", n), comic_page_html(name, n), fmt::format("ch{}", n), std::nullopt, 1};
}

Result<ImportedDocument> read_comic(std::string_view bytes, std::string_view path) {
    ImportedDocument doc;
    std::vector<Page> pages;
    const bool zip = ascii_lower(path).ends_with(".zip");
    if (!zip) {
        if (!is_comic_image_ext(comic_image_ext(path))) return fail("暂不支持的漫画文件类型：" + std::string(path));
        pages.push_back({std::string(path), std::string(bytes)});
    } else {
        auto z = zip_pages(bytes, doc.warnings);
        if (!z) return fail(std::move(z.error()));
        pages = std::move(*z);
    }

    doc.chapters.reserve(pages.size());
    doc.images.reserve(pages.size());
    std::string why;  // a single picture's reason, when it is refused
    for (Page& page : pages) {
        // The content decides the type: a name may say ".jpg" of a PNG, or of
        // something that is no picture at all.
        const auto kind = comic_page_kind(page.bytes);
        if (!kind) {
            doc.warnings.push_back(comic_page_skipped(page.name, kind.error()));
            // Reported only for a single picture. For an archive the final error stays general,
            // since each page may have had its own reason.
            why = kind.error();
            continue;
        }
        ImportedImage img;
        img.ext = std::string(kind->ext);
        img.mime = std::string(kind->mime);
        img.bytes = std::move(page.bytes);
        img.checked = true;
        std::string ref = comic_page_ref(page.name);
        // Numbered by the images kept so far, not by position in `pages`, so a skipped page leaves
        // no gap: if the second of three is refused, the third becomes page 2 with key "ch2". The
        // chapter takes `ref` before it is moved into the image, so both carry the same name.
        doc.chapters.push_back(comic_page_chapter(ref, doc.images.size() + 1));
        img.name = std::move(ref);
        doc.images.push_back(std::move(img));
    }
    if (doc.images.empty()) {
        if (zip) return fail("ZIP 里没有可识别的图片文件");
        return fail(why.empty() ? fmt::format("不是可识别的图片文件：{}", path)
                                : fmt::format("不是可识别的图片文件：{}（{}）", path, why));
    }
    doc.meta.title = comic_title(path);
    doc.meta.author = std::string(FALLBACK_AUTHOR);
    // An index into doc.images, valid because an empty list has already returned above.
    doc.cover = 0;
    return doc;
}

}  // namespace kordo::core
