#include "epub-core/src/import/reader.hpp"

#include <array>
#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/comic_reader.hpp"
#include "epub-core/src/import/docx_reader.hpp"
#include "epub-core/src/import/epub_reader.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/mobi_reader.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split.hpp"

namespace kordo::core {

namespace {

using Reader = Result<ImportedDocument> (*)(std::string_view path, std::string_view bytes);

Result<ImportedDocument> epub_arm(std::string_view, std::string_view bytes) { return read_epub(bytes); }
Result<ImportedDocument> html_arm(std::string_view path, std::string_view bytes) { return read_html(path, bytes); }
Result<ImportedDocument> docx_arm(std::string_view, std::string_view bytes) { return read_docx(bytes); }
Result<ImportedDocument> pdf_arm(std::string_view path, std::string_view bytes) { return read_pdf_text(bytes, path); }
Result<ImportedDocument> mobi_arm(std::string_view path, std::string_view bytes) { return read_mobi(path, bytes); }
Result<ImportedDocument> comic_arm(std::string_view path, std::string_view bytes) { return read_comic(bytes, path); }

struct Arm {
    std::array<std::string_view, 3> endings;  // empty entries match nothing
    Reader read;
};

// First match wins. Each reader is handed the path exactly as received.
constexpr std::array<Arm, 6> ARMS = {{
    {{".epub", "", ""}, epub_arm},
    {{".mobi", ".prc", ".azw3"}, mobi_arm},
    {{".html", ".htm", ".xhtml"}, html_arm},
    {{".docx", "", ""}, docx_arm},
    {{".pdf", "", ""}, pdf_arm},
    {{".zip", "", ""}, comic_arm},
}};

bool ends_with_any(std::string_view lower, const std::array<std::string_view, 3>& endings) {
    for (std::string_view e : endings) {
        if (!e.empty() && lower.ends_with(e)) return true;
    }
    return false;
}

}  // namespace

std::string_view file_extension(std::string_view text) {
    auto dot = text.rfind('.');
    if (dot == std::string_view::npos) return {};
    return text.substr(dot + 1);
}

namespace {

// One import makes no more chapters than one split may: the preview, the
// writer and every export stay bounded whatever the file's structure says.
// Pictures named by their file are read and checked here, so that a
// preview counts and warns of exactly what the commit will store.
Result<ImportedDocument> bounded(Result<ImportedDocument> doc) {
    if (doc) {
        if (auto e = chapter_limit_error(doc->chapters.size())) return fail(std::move(*e));
        drop_unusable_local_images(*doc);
    }
    return doc;
}

}  // namespace

Result<ImportedDocument> import_file(std::string_view path, std::string_view bytes) {
    const std::string lower = ascii_lower(path);
    for (const Arm& arm : ARMS) {
        if (ends_with_any(lower, arm.endings)) return bounded(arm.read(path, bytes));
    }
    // A picture on its own is a one-page comic.
    if (is_comic_image_ext(file_extension(lower))) return read_comic(bytes, path);
    if (lower.ends_with(".doc")) return fail("旧版 .doc 请先在 Word 里另存为 .docx 再导入");
    return fail("暂不支持的文件类型：" + std::string(path));
}

}  // namespace kordo::core
