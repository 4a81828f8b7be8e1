/*
 * Exports recognised text and its images as a Word package whose XML parts are assembled as
 * strings. export_ocr_docx takes the result from the in-memory slot or rebuilds it from the page
 * checkpoints, then hands title, text and images to write_ocr_docx. That function adds the parts
 * to a DocxZip one after another, images before the document body, because the body refers to them
 * by number. A line holding an image marker becomes a picture when its name is known; other
 * non-blank lines become text paragraphs. The first error ends the export and is returned with the
 * step it came from.
 */
#include "src/commands/ocr/ocr_docx.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <map>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/base/zip_writer.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_pipeline.hpp"
#include "src/commands/ocr/ocr_png.hpp"

namespace kordo::app {

namespace {

constexpr std::string_view XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view NS_WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view NS_PIC = "http://schemas.openxmlformats.org/drawingml/2006/picture";

// What a marker needs to become a drawing: the image's number, counted from 1, and its width and
// height in EMU. The number also serves as relationship id and media file number, so all three
// must come from the same count.
struct Picture {
    std::size_t n;
    std::uint64_t cx, cy;
};

// The r, wp, a and pic prefixes are not declared here, so the result is valid only inside the
// w:document element that write_ocr_docx opens. Number 3 embeds rId3, which must exist in
// word/_rels/document.xml.rels. The size goes in twice, for the inline frame and for the picture's
// own shape. The name needs no escaping, being "Image " and digits.
std::string picture_paragraph(const Picture& p) {
    const std::string name = fmt::format("Image {}", p.n);
    return fmt::format(
        "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
        "<wp:extent cx=\"{cx}\" cy=\"{cy}\"/><wp:docPr id=\"{n}\" name=\"{name}\"/>"
        "<a:graphic><a:graphicData uri=\"{pic}\"><pic:pic>"
        "<pic:nvPicPr><pic:cNvPr id=\"{n}\" name=\"{name}\"/><pic:cNvPicPr/></pic:nvPicPr>"
        "<pic:blipFill><a:blip r:embed=\"rId{n}\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
        "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"{cx}\" cy=\"{cy}\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
        "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>",
        fmt::arg("cx", p.cx), fmt::arg("cy", p.cy), fmt::arg("n", p.n), fmt::arg("name", name),
        fmt::arg("pic", NS_PIC));
}

// The Word file beside its target, put in place once complete.
class DocxZip {
public:
    core::Result<void> open(const std::filesystem::path& path) {
        out_ = std::make_unique<core::ReplacingFile>(path);
        if (auto r = out_->open(); !r) return core::fail(core::os_error_text(r.error()));
        // The zip writer works on the descriptor out_ owns, so out_ has to be open first and
        // outlive it; the order of the two fields destroys zip_ before out_.
        zip_.emplace(out_->fd(), core::dos_stamp_now());
        return {};
    }
    core::Result<void> add(const std::string& name, const std::string& bytes) {
        return zip_->add(core::pack_zip_entry(name, bytes, true));
    }
    // The archive is completed, then synced, and only then put in place. An error in either
    // earlier step returns before put_in_place, so a half-written archive does not take the
    // target's name.
    core::Result<void> finish() {
        if (auto r = zip_->finish(); !r) return r;
        if (auto r = out_->sync(); !r) return core::fail(core::os_error_text(r.error()));
        if (auto r = out_->put_in_place(); !r) return core::fail(core::os_error_text(r.error()));
        return {};
    }

private:
    std::unique_ptr<core::ReplacingFile> out_;
    std::optional<core::ZipWriter> zip_;
};

// Returns the image name from a line that is nothing but a marker. The prefix takes 12 characters
// and the closing brackets 2, hence 14: "[[KORDO_IMG:a.png]]" has 19, so 5 are taken from position
// 12, giving "a.png".
std::optional<std::string> parse_marker(std::string_view line) {
    if (line.size() < 14 || !line.starts_with("[[KORDO_IMG:") || !line.ends_with("]]")) return std::nullopt;
    return std::string(line.substr(12, line.size() - 14));
}

// Letters and digits pass with their case kept, up to 10 of them; "jpeg" stays, while "tar.gz" and
// an empty extension become "bin".
std::string store_safe_ext(std::string_view ext) {
    if (ext.empty() || ext.size() > 10) return "bin";
    for (char c : ext) {
        // The cast matters because isalnum is undefined for negative values, which a byte above
        // 0x7F can be as a plain char.
        if (!std::isalnum(static_cast<unsigned char>(c))) return "bin";
    }
    return std::string(ext);
}

}  // namespace

// Serves both element text and quoted attribute values, so quotes are escaped too. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string escape_docx_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // XML 1.0 forbids these control characters even in escaped form, so they are dropped. The
        // comparison uses the unsigned value; a signed char would make bytes from 0x80 up negative
        // and drop them as well.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> docx_picture_size(const core::ImportedImage& image) {
    if (core::equals_ignore_ascii_case(image.ext, "png")) {
        if (auto size = png_header_size(image.bytes)) {
            // A zero width or height counts as 1, which keeps the divisions below defined.
            const double w = std::max<double>(size->first, 1), h = std::max<double>(size->second, 1);
            // The smaller ratio fits both sides and keeps the proportions. For 1000 × 2000 pixels
            // the ratios are 5029.2 and 3429, giving 3429000 × 6858000. Small pictures are
            // enlarged the same way: 100 × 100 becomes 5029200 × 5029200.
            const double s = std::min(5029200.0 / w, 6858000.0 / h);
            return {static_cast<std::uint64_t>(std::round(w * s)), static_cast<std::uint64_t>(std::round(h * s))};
        }
    }
    // Also reached by an image named png whose header yields no size.
    return {4572000, 3429000};
}

// Every early return leaves before zip.finish(), so the package is put in place only after all
// parts have been added.
core::Result<void> write_ocr_docx(const std::filesystem::path& out, std::string_view title, std::string_view text,
                                  const std::vector<core::ImportedImage>& images) {
    std::error_code ec;
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (out.has_parent_path()) {
        std::filesystem::create_directories(out.parent_path(), ec);
        if (ec) return core::fail("创建输出目录失败：" + ec.message());
    }
    {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return core::fail("创建 Word 文件失败：" + std::string(std::strerror(errno)));
        ::close(fd);
    }
    DocxZip zip;
    if (auto r = zip.open(out); !r) return core::fail("创建 Word 文件失败：" + r.error());

    std::string types = std::string(XML_DECL) +
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
                        "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
                        "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n";
    std::map<std::string, std::string> exts;
    // Lower case makes "PNG" and "png" one entry, as an extension may be declared only once. When
    // two images share an extension, emplace keeps the first one's MIME type.
    for (const auto& img : images) exts.emplace(core::ascii_lower(img.ext), img.mime);
    for (const auto& [ext, mime] : exts) {
        // Both are already declared in the fixed text above.
        if (ext == "rels" || ext == "xml") continue;
        types += fmt::format("  <Default Extension=\"{}\" ContentType=\"{}\"/>\n", escape_docx_xml(ext),
                             escape_docx_xml(mime));
    }
    types += "  <Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
             "</Types>";
    if (auto r = zip.add("[Content_Types].xml", std::move(types)); !r) {
        return core::fail("写入 DOCX Content_Types 失败：" + r.error());
    }
    std::string rels = std::string(XML_DECL) +
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                       "  <Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships/officeDocument\" Target=\"word/document.xml\"/>\n"
                       "</Relationships>";
    if (auto r = zip.add("_rels/.rels", std::move(rels)); !r) return core::fail("写入 DOCX _rels 失败：" + r.error());

    std::string doc_rels = std::string(XML_DECL) +
                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n";
    std::map<std::string, Picture> by_name;
    // One pass stores each image, writes its relationship and records its number by name. The body
    // is built afterwards, so a marker can find any image wherever it stands in the text.
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto& img = images[k];
        const std::size_t n = k + 1;
        const auto [cx, cy] = docx_picture_size(img);
        // The extension goes into a part name: only a plain one is used as given.
        const std::string ext = store_safe_ext(img.ext);
        // The first image gives "media/img_0001.png" and rId1. Relationship targets are relative
        // to word/document.xml, so the "word/" folder is added for the zip entry only. This rId1
        // does not clash with the one in _rels/.rels, since ids count per relationships part.
        const std::string media = fmt::format("media/img_{:04}.{}", n, ext);
        if (auto r = zip.add("word/" + media, img.bytes); !r) return core::fail("写入 DOCX 图片失败：" + r.error());
        doc_rels += fmt::format(
            "  <Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"{}\"/>\n",
            n, media);
        // If two images share a name, the later one wins and every marker of that name shows it.
        by_name[img.name] = Picture{n, cx, cy};
    }
    doc_rels += "</Relationships>";
    if (auto r = zip.add("word/_rels/document.xml.rels", std::move(doc_rels)); !r) {
        return core::fail("写入 DOCX document.xml.rels 失败：" + r.error());
    }

    std::string body = std::string(XML_DECL) +
                       fmt::format("<w:document xmlns:w=\"{}\" xmlns:r=\"{}\" xmlns:wp=\"{}\" xmlns:a=\"{}\" "
                                   "xmlns:pic=\"{}\">\n  <w:body>\n",
                                   NS_W, NS_R, NS_WP, NS_A, NS_PIC);
    const std::string_view t = core::trim(title);
    if (!t.empty()) {
        body += "    <w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">" +
                escape_docx_xml(t) + "</w:t></w:r></w:p>\n";
    }
    std::size_t pos = 0;
    // The bound includes text.size() because a final newline leaves pos there, which gives one
    // last empty line. Without a newline, nl becomes the size and pos passes it, ending the loop.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = core::trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) continue;
        if (auto name = parse_marker(line)) {
            // A marker with an unknown name falls through and is written as ordinary text, so it
            // stays visible in the document.
            if (auto it = by_name.find(*name); it != by_name.end()) {
                body += "    " + picture_paragraph(it->second) + "\n";
                continue;
            }
        }
        body += "    <w:p><w:r><w:t xml:space=\"preserve\">" + escape_docx_xml(line) + "</w:t></w:r></w:p>\n";
    }
    // The section properties must be the last child of the body; left empty, they leave page size
    // and margins to the reader's defaults.
    body += "    <w:sectPr/>\n  </w:body>\n</w:document>";
    if (auto r = zip.add("word/document.xml", std::move(body)); !r) {
        return core::fail("写入 DOCX document.xml 失败：" + r.error());
    }
    if (auto r = zip.finish(); !r) return core::fail("完成 DOCX 打包失败：" + r.error());
    return {};
}

store::AppResult<std::string> export_ocr_docx(store::AppState& state, std::string_view source_path,
                                              const std::optional<OcrOptions>& options, std::string_view out_path) {
    // The one answer for a missing fingerprint, absent checkpoint data, zero pages or a single
    // missing page.
    const auto nothing = [] {
        return store::app_fail("validation", "暂无可导出的 OCR 识别结果，请先运行本地 OCR 识别。");
    };
    const OcrIdentity id = ocr_identity(state.root, source_path, options);
    if (!id.fingerprint) return nothing();
    std::string title, text;
    std::vector<core::ImportedImage> images;
    // The remembered text counts only for the same source path, fingerprint, language and layout,
    // so a result made with other options is not exported in its place.
    std::optional<OcrTempText> remembered =
        lock_ocr_temp_slot().find({source_path, *id.fingerprint, id.language, id.layout});
    if (remembered) {
        title = std::move(remembered->title);
        text = std::move(remembered->text);
        images = std::move(remembered->images);
    } else {
        auto meta = read_ocr_checkpoint_meta(*id.entry, source_path, *id.fingerprint, id.language, id.layout);
        if (!meta || meta->total_pages == 0) return nothing();
        std::vector<std::string> pages;
        // All pages must be present; one gap gives up the export instead of writing a shortened
        // document. Images are collected in page order, so their numbers follow it.
        for (std::uint64_t i = 0; i < meta->total_pages; ++i) {
            auto cp = read_page_checkpoint(*id.entry, i);
            if (!cp) return nothing();
            pages.push_back(std::move(cp->text));
            for (auto& img : cp->images) images.push_back(std::move(img));
        }
        const std::filesystem::path p{std::string(source_path)};
        const std::string stem = p.has_filename() ? p.stem().string() : std::string();
        // "/a/scan.pdf" gives "scan". The title goes into XML declared as UTF-8, so a stem that is
        // not valid UTF-8 gets the fixed title, as does an empty one.
        title = !stem.empty() && core::is_valid_utf8(stem) ? stem : "OCR文档";
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // The break keeps a page's last line from joining the next page's first, which could
            // also spoil a marker there. The blank line itself produces no paragraph.
            if (i) text += "\n\n";
            text += pages[i];
        }
    }
    if (auto r = write_ocr_docx(std::string(out_path), title, text, images); !r) {
        return store::app_fail("export", r.error());
    }
    return std::string(out_path);
}

}  // namespace kordo::app
