#include "epub-core/src/epub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/zip_writer.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/font.hpp"
#include "epub-core/src/image_convert.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace fs = std::filesystem;

namespace {

// The container beside its target: entries go to the file as they come, the
// file is synced and renamed onto the target at the end. Whatever does not
// reach the rename is discarded.
class Container {
public:
    Result<void> open(const fs::path& target) {
        out_ = std::make_unique<ReplacingFile>(target);
        if (auto r = out_->open(); !r) return fail("无法创建 EPUB 临时文件：" + os_error_text(r.error()));
        // Every entry carries the moment the container was opened, as UTC.
        zip_.emplace(out_->fd(), dos_stamp_now());
        return {};
    }

    Result<void> add(const ZipEntry& entry) { return zip_->add(entry); }
    Result<void> add(const std::string& name, std::string_view bytes, bool deflate) {
        return zip_->add(pack_zip_entry(name, bytes, deflate));
    }

    // Writes the directory, syncs the file and renames it onto the target.
    Result<void> finish() {
        if (auto r = zip_->finish(); !r) return fail("打包 EPUB 失败：" + r.error());
        if (auto r = out_->sync(); !r) return fail("同步 EPUB 到磁盘失败：" + os_error_text(r.error()));
        if (auto r = out_->put_in_place(); !r) return fail("写入目标 EPUB 文件失败：" + os_error_text(r.error()));
        return {};
    }

private:
    std::unique_ptr<ReplacingFile> out_;
    std::optional<ZipWriter> zip_;
};

std::string_view file_name_part(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string package_identifier(const EpubBook& book) {
    auto id = trim(book.identifier);
    if (!blank_as_xml(id)) return std::string(id);
    return "urn:uuid:" + new_uuid_v4();
}

// Chapters are read and made a batch at a time: at most this many bytes of
// chapter HTML (past the first chapter) and some chapters per core.
constexpr std::size_t CHAPTER_BATCH_BYTES = 16u << 20;
std::size_t chapters_per_batch() { return std::max<std::size_t>(64, 8 * std::thread::hardware_concurrency()); }

// The chapters of a book a batch at a time, with their texts: from the input
// itself, or read through its `chapter_texts` and held until the next batch.
class ChapterBatches {
public:
    explicit ChapterBatches(const EpubInput& in) : in_(in) {}

    Result<std::span<const EpubChapter>> from(std::size_t first) {
        const std::size_t room = std::min(chapters_per_batch(), in_.chapters.size() - first);
        if (!in_.chapter_texts) {
            std::size_t last = first;
            for (std::size_t bytes = 0; last < first + room && (last == first || bytes < CHAPTER_BATCH_BYTES); ++last) {
                bytes += in_.chapters[last].content_html.size();
            }
            return std::span<const EpubChapter>(in_.chapters).subspan(first, last - first);
        }
        held_.assign(in_.chapters.begin() + static_cast<std::ptrdiff_t>(first),
                     in_.chapters.begin() + static_cast<std::ptrdiff_t>(first + room));
        auto got = in_.chapter_texts(first, held_, CHAPTER_BATCH_BYTES);
        if (!got) return fail(got.error());
        if (*got == 0 || *got > room) return fail("读取章节失败：章节数目不符");
        held_.resize(*got);
        return std::span<const EpubChapter>(held_);
    }

private:
    const EpubInput& in_;
    std::vector<EpubChapter> held_;
};

void metadata_warnings(const EpubInput& in, std::vector<std::string>& warnings) {
    if (blank_as_xml(in.book.title)) warnings.emplace_back("书名为空，EPUB 元数据不完整");
    if (blank_as_xml(in.book.author)) {
        warnings.push_back(fmt::format("作者为空，已写入占位作者「{}」，请到书籍信息里补全作者", "未知作者"));
    }
    if (blank_as_xml(in.book.language)) {
        warnings.push_back(fmt::format("语言为空，已写入默认语言 {}，请到书籍信息里补全语言", "zh-CN"));
    } else if (!epub_language(in.book.language)) {
        warnings.push_back(fmt::format("语言「{}」不是有效的语言标记，已写入默认语言 {}，请到书籍信息里修改语言",
                                       in.book.language, "zh-CN"));
    }
    if (in.chapters.empty()) warnings.emplace_back("没有章节，导出的 EPUB 只有封面页");
}

// Every character the book shows: what an embedded font is shrunk to.
Result<CharSet> book_characters(const EpubInput& in) {
    CharSet chars;
    auto add = [&](std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) chars.insert(next_char(text, pos));
    };
    add(in.book.title);
    add(in.book.author);
    add(in.book.description);
    if (in.book.series_name) add(*in.book.series_name);
    ChapterBatches batches(in);
    for (std::size_t first = 0; first < in.chapters.size();) {
        auto batch = batches.from(first);
        if (!batch) return fail(batch.error());
        for (const auto& ch : *batch) {
            add(ch.title);
            if (!ch.content_text.empty()) add(ch.content_text);
            else add(html_to_text(ch.content_html));
        }
        first += batch->size();
    }
    return chars;
}

// The font step: each named font file is read and handed to the embedding,
// which shrinks and obfuscates it; the summary says what went in.
Result<FontEmbedding> font_step(const EpubInput& in, const EpubWriteOptions& options, std::string_view identifier,
                                std::vector<std::string>& warnings) {
    FontEmbedding embedding;
    auto characters = book_characters(in);
    if (!characters) return fail(characters.error());
    const CharSet& chars = *characters;
    for (const auto& f : options.font_files) {
        if (is_blank(f.family)) {
            warnings.push_back(fmt::format("字体文件 {} 没有 font-family，已跳过", f.path));
            continue;
        }
        auto data = read_file_bytes(f.path);
        if (!data) {
            warnings.push_back(fmt::format("字体文件读取失败，已跳过：{}（{}）", f.path, os_error_text(data.error())));
            continue;
        }
        const fs::path path(f.path);
        std::string ext = path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (ext.empty() || !is_valid_utf8(ext)) ext = "ttf";
        ext = ascii_lower(ext);
        embed_fonts(embedding, warnings,
                    FontSource{std::string(trim(f.family)), std::move(*data), font_media_type(ext), ext, f.face_index},
                    identifier, chars);
    }
    if (embedding.fonts.empty()) {
        warnings.emplace_back("启用了内嵌字体，但没有可用的字体文件");
    } else if (!embedding.notes.empty()) {
        warnings.push_back(fmt::format("已内嵌 {} 个字体（子集化：{}）", embedding.fonts.size(),
                                       fmt::join(embedding.notes, "、")));
    } else {
        warnings.push_back(
            fmt::format("已内嵌 {} 个字体：{}", embedding.fonts.size(), fmt::join(embedding.families, "、")));
    }
    return embedding;
}

// A file name every reader and checker accepts: characters that mean something
// in a URL or that container names may not hold become "_", and it never ends
// in a dot.
std::string safe_file_name(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(name, pos);
        const bool ascii_ok = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
        const bool other_ok = c >= 0xA0 && c != REPLACEMENT_CHAR && !(c >= 0xE000 && c <= 0xF8FF) &&
                              !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE && c < 0xF0000 &&
                              !is_white_space(c);
        if (ascii_ok || other_ok) {
            out.append(name.substr(at, pos - at));
        } else {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty() || out.front() == '.') out.insert(0, "image");
    return out;
}

// The written name of an image: its file name, made safe, and unique in the
// images folder (names that differ only in case count as the same).
std::string unique_image_name(const EpubImage& image, std::size_t index, std::set<std::string>& used) {
    std::string name = safe_file_name(file_name_part(image.name));
    // Readers and checkers tell a picture's format by its extension.
    if (name.find('.') == std::string::npos) {
        const std::string_view content(reinterpret_cast<const char*>(image.data.data()), image.data.size());
        name += "." + clean_asset_ext("", content, image.media_type);
    }
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (std::size_t n = index; used.contains(ascii_lower(name)); ++n) name = fmt::format("{}-{}{}", stem, n, ext);
    used.insert(ascii_lower(name));
    return name;
}

// The attributes of a tag written by sanitize_xhtml, in order: each is
// ` key="value"` with the value escaped, so the next quote ends it.
struct TagAttribute {
    std::string_view key;
    std::string_view value;
    std::size_t begin = 0;  // offset of the space before the key
    std::size_t end = 0;    // offset after the closing quote
};

std::vector<TagAttribute> tag_attributes(std::string_view tag) {
    std::vector<TagAttribute> out;
    std::size_t pos = tag.find(' ');
    while (pos != std::string_view::npos && pos + 1 < tag.size()) {
        const auto eq = tag.find("=\"", pos);
        if (eq == std::string_view::npos) break;
        const auto close = tag.find('"', eq + 2);
        if (close == std::string_view::npos) break;
        out.push_back({tag.substr(pos + 1, eq - pos - 1), tag.substr(eq + 2, close - eq - 2), pos, close + 1});
        pos = close + 1 < tag.size() && tag[close + 1] == ' ' ? close + 1 : std::string_view::npos;
    }
    return out;
}

const TagAttribute* find_attribute(const std::vector<TagAttribute>& attrs, std::string_view key) {
    for (const auto& a : attrs) {
        if (a.key == key) return &a;
    }
    return nullptr;
}

// Calls `f` with each tag of a sanitised body (text never holds a raw "<").
template <class F>
void for_each_tag(std::string_view body, F f) {
    for (std::size_t lt = body.find('<'); lt != std::string_view::npos; lt = body.find('<', lt + 1)) {
        const auto gt = body.find('>', lt);
        if (gt == std::string_view::npos) return;
        f(lt, body.substr(lt, gt + 1 - lt));
    }
}

// The id values of a sanitised body, as written.
void collect_ids(std::string_view body, std::set<std::string>& ids) {
    for_each_tag(body, [&](std::size_t, std::string_view tag) {
        const auto attrs = tag_attributes(tag);
        if (const auto* id = find_attribute(attrs, "id")) ids.emplace(id->value);
    });
}

// References a reader cannot follow make the book invalid: a picture whose
// file is not in the book is left out, and a link that leads nowhere in it
// keeps its text without the link. Pictures must be images of the book or
// embedded image data; links go to an id of the same chapter or to an address
// with a scheme. `missing` counts the pictures left out.
std::string drop_dangling_references(const std::string& body, const std::set<std::string>& image_srcs,
                                     const std::set<std::string>& ids, std::size_t& missing) {
    std::string out;
    out.reserve(body.size());
    std::size_t copied = 0;
    for_each_tag(body, [&](std::size_t at, std::string_view tag) {
        const bool img = tag.starts_with("<img ");
        if (!img && !tag.starts_with("<a ")) return;
        const auto attrs = tag_attributes(tag);
        if (img) {
            const auto* src = find_attribute(attrs, "src");
            if (src && (image_srcs.contains(std::string(src->value)) ||
                        starts_with_ignore_ascii_case(src->value, "data:image/"))) {
                return;
            }
            out.append(body, copied, at - copied);
            copied = at + tag.size();
            ++missing;
            return;
        }
        const auto* href = find_attribute(attrs, "href");
        if (!href) return;
        const std::string_view v = href->value;
        const auto colon = v.find(':');
        const bool has_scheme = colon != std::string_view::npos && v.substr(0, colon).find_first_of("/?#") ==
                                                                        std::string_view::npos;
        if (has_scheme || (v.starts_with('#') && ids.contains(std::string(v.substr(1))))) return;
        out.append(body, copied, at - copied);
        out.append(tag.substr(0, href->begin));
        out.append(tag.substr(href->end));
        copied = at + tag.size();
    });
    out.append(body, copied);
    return out;
}

// The name with its extension (after the last "/") made `ext`; the name
// itself when it has that extension (".jpeg" counts as ".jpg") or none, which
// the writer then takes from the content.
std::string name_with_ext(std::string_view name, std::string_view ext) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
    const std::string now = ascii_lower(name.substr(dot + 1));
    if (now.empty() || now == ext || (ext == "jpg" && now == "jpeg") || (ext == "tif" && now == "tiff")) {
        return std::string(name);
    }
    return std::string(name.substr(0, dot)) + "." + std::string(ext);
}

// The pictures written as PNG, by the name of their format.
struct Conversions {
    std::size_t count = 0;
    std::set<std::string_view> formats;
};

// What the book holds of a picture: its content's own type and extension,
// and bytes when they are not the picture's own. WebP, AVIF and BMP are no
// core media types of EPUB 3.2: readers need not show them and checkers
// refuse them, so such a picture is written as a PNG.
struct CorePicture {
    std::string_view media_type;
    std::string_view extension;
    std::optional<std::vector<std::uint8_t>> converted;
};

// None leaves the picture out, with a warning: a picture that does not read
// (one stored before pictures were checked on the way in) or that cannot be
// converted.
std::optional<CorePicture> core_picture(const std::vector<std::uint8_t>& data, std::string_view name,
                                        Conversions& conversions, std::vector<std::string>& warnings) {
    auto checked = safe_picture(as_text(data));
    if (!checked) {
        warnings.push_back(image_skipped(name, checked.error()));
        return std::nullopt;
    }
    // An SVG is written as made harmless, whatever the library held.
    if (checked->rewritten) {
        const std::string& svg = *checked->rewritten;
        return CorePicture{checked->kind.mime, checked->kind.ext, std::vector<std::uint8_t>(svg.begin(), svg.end())};
    }
    const std::string_view format = convertible_picture_format(data);
    if (format.empty()) return CorePicture{checked->kind.mime, checked->kind.ext, std::nullopt};
    auto png = picture_to_png(data);
    if (!png) {
        warnings.push_back(fmt::format("图片「{}」无法转换为 PNG（{}），已略过", name, png.error()));
        return std::nullopt;
    }
    ++conversions.count;
    conversions.formats.insert(format);
    return CorePicture{"image/png", "png", std::move(*png)};
}

std::string chapter_document(const EpubChapter& ch, std::size_t position, const std::string& body,
                             std::uint8_t flavour) {
    const std::string title = escape_xml(chapter_label(ch.title));
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<!DOCTYPE html>\n";
    out += xhtml_root_tag("zh-CN");
    out += "\n<head>\n  <meta charset=\"utf-8\"/>\n";
    out += fmt::format("  <title>{}</title>\n", title);
    out += fmt::format("  <link rel=\"stylesheet\" type=\"text/css\" href=\"{}\"/>\n", "../css/main.css");
    out += "</head>\n<body>\n";
    out += fmt::format("  <section epub:type=\"chapter\" id=\"{}\">\n", escape_xml(ch.id));
    if (flavour == EPUB_FLAVOUR_APPLE) out += fmt::format("    <span id=\"page-{}\"></span>\n", position);
    // A chapter made of pictures alone gets no heading.
    if (!is_picture_only(body) && !blank_as_xml(ch.title)) {
        const char* tag = ch.level == 1 ? "h1" : ch.level == 2 ? "h2" : "h3";
        out += fmt::format("    <{0}>{1}</{0}>\n", tag, title);
    }
    out += body;
    out += "\n  </section>\n</body>\n</html>\n";
    return out;
}

// The whole XHTML file of chapter number `position`; `missing` counts the
// pictures it names that the book does not hold.
std::string chapter_xhtml(const EpubChapter& ch, std::size_t position, const std::vector<ImageItem>& images,
                          const std::set<std::string>& image_srcs, const Typography& style, std::uint8_t flavour,
                          std::size_t& missing) {
    std::string body = rewrite_image_refs(ch.content_html, images);
    body = strip_leading_title_element(body, ch.title);
    body = sanitize_xhtml(body);
    body = strip_title_from_body(body, ch.title);
    std::set<std::string> ids = {escape_xml(ch.id)};
    if (flavour == EPUB_FLAVOUR_APPLE) ids.insert(fmt::format("page-{}", position));
    collect_ids(body, ids);
    body = drop_dangling_references(body, image_srcs, ids, missing);
    if (style.force_indent) body = indent_plain_paragraphs(body);
    return chapter_document(ch, position, body, flavour);
}

}  // namespace

std::string container_xml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
           "  <rootfiles>\n"
           "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
           "  </rootfiles>\n"
           "</container>\n";
}

std::string missing_pictures_warning(std::size_t count) {
    return fmt::format("正文中有 {} 处图片在书中找不到，已略过。", count);
}

std::string chapter_href(std::size_t position) { return fmt::format("text/chapter-{:04}.xhtml", position); }

std::string rewrite_image_refs(std::string html, const std::vector<ImageItem>& images) {
    for (const auto& img : images) {
        const std::string_view source_file = file_name_part(img.source_name);
        const std::string_view href_file = file_name_part(img.href);
        for (char q : {'"', '\''}) {
            const std::string to = fmt::format("src={0}../{1}{0}", q, img.href);
            replace_all(html, fmt::format("src={0}{1}{0}", q, img.source_name), to);
            if (source_file != href_file) replace_all(html, fmt::format("src={0}{1}{0}", q, source_file), to);
        }
    }
    return html;
}

std::string font_media_type(std::string_view extension) {
    const std::string ext = ascii_lower(trim_start_char(trim(extension), U'.'));
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "otf") return "font/otf";
    return "font/ttf";
}

Result<EpubWriteResult> write_epub(const EpubInput& in, const EpubWriteOptions& options, const fs::path& target) {
    return write_epub(in, options, target, EpubWriteControl{});
}

Result<EpubWriteResult> write_epub(const EpubInput& in, const EpubWriteOptions& options, const fs::path& target,
                                   const EpubWriteControl& control) {
    EpubWriteResult result;
    result.path = target.string();
    auto& warnings = result.warnings;

    metadata_warnings(in, warnings);
    const std::string identifier = package_identifier(in.book);

    Typography style = in.typography;
    if (options.vertical) style.vertical = true;
    if (options.force_indent) style.force_indent = true;

    std::vector<EmbeddedFont> fonts;
    if (options.flavour == EPUB_FLAVOUR_FONT || options.embed_fonts) {
        auto embedding = font_step(in, options, identifier, warnings);
        if (!embedding) return fail(embedding.error());
        fonts = std::move(embedding->fonts);
    }

    std::string extra;
    for (const auto& f : fonts) extra += f.font_face;
    if (!is_blank(options.extra_css)) {
        BookCss own = css_within_book(options.extra_css, STYLE_SHEET_DEPTH);
        if (own.outside != 0) warnings.push_back(outside_css_warning(own.outside));
        if (!extra.empty()) extra += '\n';
        extra += own.css;
    }
    std::string css = build_main_css(style, extra);

    Container zip;
    if (auto r = zip.open(target); !r) return fail(r.error());

    static constexpr std::string_view MIMETYPE = "application/epub+zip";
    if (auto r = zip.add("mimetype", MIMETYPE, false); !r) {
        return fail("写入 mimetype 失败：" + r.error());
    }
    auto write_entry = [&](const std::string& name, const std::string& text) -> Result<void> {
        if (auto r = zip.add(name, text, true); !r) return fail(fmt::format("写入 {} 失败：{}", name, r.error()));
        return {};
    };
    if (auto r = write_entry("META-INF/container.xml", container_xml()); !r) return fail(r.error());
    result.entries = 3;

    Conversions conversions;
    std::optional<EpubCover> converted_cover;
    const EpubCover* cover = in.cover ? &*in.cover : nullptr;
    if (cover) {
        auto picture = core_picture(cover->data, "封面", conversions, warnings);
        if (!picture) {
            cover = nullptr;
        } else if (picture->converted || cover->media_type != picture->media_type ||
                   name_with_ext("cover." + cover->extension, picture->extension) != "cover." + cover->extension ||
                   cover->extension.empty()) {
            converted_cover = EpubCover{picture->converted ? std::move(*picture->converted) : cover->data,
                                        std::string(picture->media_type), std::string(picture->extension), cover->name};
            cover = &*converted_cover;
        }
    }
    std::optional<CoverImageItem> cover_image;
    if (cover) {
        cover_image = CoverImageItem{"OEBPS/images/cover." + cover->extension, cover->media_type};
        if (auto r = zip.add(cover_image->path, as_text(cover->data), true); !r) {
            return fail("写入封面失败：" + r.error());
        }
        ++result.entries;
    }
    if (auto r = write_entry("OEBPS/css/main.css", std::move(css)); !r) return fail(r.error());
    for (const auto& f : fonts) {
        if (auto r = zip.add("OEBPS/fonts/" + f.file_name, as_text(f.bytes), true); !r) {
            return fail(fmt::format("写入字体 {} 失败：{}", f.file_name, r.error()));
        }
        ++result.entries;
    }
    if (std::any_of(fonts.begin(), fonts.end(), [](const EmbeddedFont& f) { return f.obfuscated; })) {
        if (auto r = write_entry("META-INF/encryption.xml", build_encryption_xml(fonts)); !r) return fail(r.error());
        ++result.entries;
    }

    std::vector<ImageItem> images;
    std::set<std::string> used;
    // The cover sits in the same folder; an image of the same name must not
    // take its entry.
    if (cover_image) used.insert(ascii_lower(file_name_part(cover_image->path)));
    std::set<std::string> image_srcs;
    std::vector<const EpubImage*> sources;  // what each of `images` is written from
    std::deque<EpubImage> converted;
    for (std::size_t i = 0; i < in.images.size(); ++i) {
        const EpubImage* img = &in.images[i];
        if (img->data.empty()) continue;
        auto picture = core_picture(img->data, img->name, conversions, warnings);
        if (!picture) continue;
        // A picture is written under the extension and type of what it is.
        if (std::string name = name_with_ext(img->name, picture->extension);
            picture->converted || img->media_type != picture->media_type || name != img->name) {
            img = &converted.emplace_back(EpubImage{std::move(name), std::string(picture->media_type),
                                                    picture->converted ? std::move(*picture->converted) : img->data});
        }
        const std::string name = unique_image_name(*img, i, used);
        image_srcs.insert(escape_xml("../images/" + name));
        images.push_back(ImageItem{"images/" + name, img->media_type, in.images[i].name});
        sources.push_back(img);
    }
    if (conversions.count != 0) {
        const std::string formats = fmt::format("{}", fmt::join(conversions.formats, "、"));
        warnings.push_back(fmt::format("{} 张 {} 图片已转换为 PNG（EPUB 阅读器不一定能显示 {}）", conversions.count,
                                       formats, formats));
    }
    // A chapter may show the cover itself (an imported cover page): that
    // picture is the cover's entry.
    std::vector<ImageItem> chapter_images = images;
    if (cover_image && !cover->name.empty()) {
        const std::string href = cover_image->path.substr(std::string_view("OEBPS/").size());
        chapter_images.push_back(ImageItem{href, cover_image->media_type, cover->name});
        image_srcs.insert(escape_xml("../" + href));
    }
    // Pictures are compressed on every core, a batch of about IMAGE_BATCH
    // bytes at a time, so that only one batch is held twice in memory.
    static constexpr std::size_t IMAGE_BATCH = 64u << 20;
    for (std::size_t first = 0; first < images.size();) {
        std::size_t last = first;
        for (std::size_t bytes = 0; last < images.size() && (last == first || bytes < IMAGE_BATCH); ++last) {
            bytes += sources[last]->data.size();
        }
        std::vector<ZipEntry> packed(last - first);
        ThreadPool::global().for_each_index(
            packed.size(),
            [&](std::size_t k) {
                packed[k] = pack_zip_entry("OEBPS/" + images[first + k].href, as_text(sources[first + k]->data), true);
            },
            std::thread::hardware_concurrency());
        for (const auto& entry : packed) {
            if (auto r = zip.add(entry); !r) {
                return fail(fmt::format("写入素材 {} 失败：{}", file_name_part(entry.name), r.error()));
            }
            ++result.entries;
        }
        first = last;
    }

    // Chapters are read, made and compressed on every core a batch at a time,
    // and each batch goes to the container as soon as it is done: only one
    // batch's texts and files are held. Each chapter depends on its own input
    // alone, so the container is the same however the batches fall. The
    // words are counted on the way, in order, as if the texts were joined by
    // line breaks.
    std::vector<TocEntry> toc;
    std::size_t missing_total = 0;
    WordCounter counter;
    const bool count_words = in.book.reading_minutes < 1;
    ChapterBatches batches(in);
    for (std::size_t first = 0; first < in.chapters.size();) {
        auto batch = batches.from(first);
        if (!batch) return fail(batch.error());
        const std::span<const EpubChapter> chapters = *batch;
        std::vector<ZipEntry> documents(chapters.size());
        std::vector<std::size_t> missing(chapters.size(), 0);
        std::vector<std::string> texts(count_words ? chapters.size() : 0);
        ThreadPool::global().for_each_index(
            documents.size(),
            [&](std::size_t k) {
                if (control.stop.stop_requested()) return;
                const std::size_t i = first + k;
                if (count_words) texts[k] = html_to_text(chapters[k].content_html);
                documents[k] = pack_zip_entry(
                    "OEBPS/" + chapter_href(i + 1),
                    chapter_xhtml(chapters[k], i + 1, chapter_images, image_srcs, style, options.flavour, missing[k]),
                    true);
                if (control.chapter_done) control.chapter_done();
            },
            std::thread::hardware_concurrency());
        if (control.stop.stop_requested()) return fail(std::string(EPUB_STOPPED));
        missing_total = std::accumulate(missing.begin(), missing.end(), missing_total);
        for (std::size_t k = 0; k < documents.size(); ++k) {
            const std::size_t n = first + k + 1;
            if (count_words) {
                if (n > 1) counter.add("\n");
                counter.add(texts[k]);
            }
            const auto& ch = in.chapters[n - 1];
            const std::string href = chapter_href(n);
            if (auto r = zip.add(documents[k]); !r) return fail(fmt::format("写入 OEBPS/{} 失败：{}", href, r.error()));
            documents[k] = {};
            ++result.entries;
            ++result.chapters;
            toc.push_back(TocEntry{ch.id, href, chapter_label(ch.title), ch.parent_id, ch.level < 2 ? 1 : ch.level});
        }
        first += chapters.size();
    }
    const std::int64_t minutes =
        count_words ? std::max<std::int64_t>(1, static_cast<std::int64_t>((counter.count() + 399) / 400))
                    : in.book.reading_minutes;
    if (missing_total != 0) warnings.push_back(missing_pictures_warning(missing_total));

    std::optional<CoverPageItem> cover_page;
    if (options.include_cover_page && cover_image) {
        const std::string page = build_cover_xhtml(in.book.title, in.book.author, in.book.description,
                                                   in.book.language, "../images/cover." + cover->extension);
        if (auto r = write_entry("OEBPS/text/cover.xhtml", page); !r) return fail(r.error());
        ++result.entries;
        cover_page = CoverPageItem{"text/cover.xhtml", "封面页"};
    }
    if (toc.empty() && !cover_page) {
        // A package needs one page to read: a book without chapters and
        // without a cover page gets a title page.
        const std::string page =
            build_cover_xhtml(in.book.title, in.book.author, in.book.description, in.book.language, "");
        if (auto r = write_entry("OEBPS/" + std::string(TITLE_PAGE_HREF), page); !r) return fail(r.error());
        ++result.entries;
        cover_page = CoverPageItem{std::string(TITLE_PAGE_HREF), "书名页"};
    }
    if (auto r = write_entry("OEBPS/nav.xhtml", build_nav_xhtml(toc, cover_page, options.flavour)); !r) {
        return fail(r.error());
    }
    ++result.entries;
    if (options.include_ncx) {
        if (auto r = write_entry("OEBPS/toc.ncx", build_toc_ncx(in.book, toc, cover_page, identifier)); !r) {
            return fail(r.error());
        }
        ++result.entries;
    }
    const PackageParts parts{toc, cover_image, cover_page, images, fonts, options, identifier, minutes};
    if (auto r = write_entry("OEBPS/content.opf", build_content_opf(in.book, parts)); !r) return fail(r.error());
    ++result.entries;

    // The last moment a stop leaves nothing behind: finishing puts the file in place.
    if (control.stop.stop_requested()) return fail(std::string(EPUB_STOPPED));
    if (auto r = zip.finish(); !r) return fail(r.error());

    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    result.bytes = ec ? 0 : size;
    return result;
}

}  // namespace kordo::core
