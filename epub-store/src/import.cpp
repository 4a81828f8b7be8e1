#include "epub-store/src/import.hpp"


#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::store {

namespace fs = std::filesystem;
using core::fail;

namespace {

// Writes beside the target and renames, so an interrupted write never leaves
// a partial file that a later import would take as already stored; a killed
// import leaves no file behind, or one the next start sweeps away.
core::Result<void> write_new_file(const fs::path& path, std::string_view content) {
    core::ReplacingFile file(path);
    auto r = file.open();
    if (r) r = file.write_all(content);
    if (r) r = file.put_in_place();
    if (!r) return fail(io_error_text(r.error()));
    return {};
}

// A book id names a folder: it must be one plain path segment.
bool is_safe_segment(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string trimmed_or(std::string_view text, std::string_view fallback) {
    auto t = non_empty_trimmed(text);
    return t ? std::move(*t) : std::string(fallback);
}

Book new_book(const core::ImportedDocument& doc, const ImportTarget& target, const std::string& now) {
    const auto& m = doc.meta;
    Book b = new_draft_book(now);
    b.title = target.title ? trimmed_or(*target.title, "") : "";
    if (b.title.empty()) b.title = trimmed_or(m.title, "未命名书籍");
    b.author = core::detect_author(target.author ? std::optional<std::string_view>(*target.author) : std::nullopt,
                                   std::nullopt, std::optional<std::string_view>(m.author));
    b.description = std::string(core::trim(m.description));
    b.language = trimmed_or(m.language, "zh-CN");
    b.identifier = trimmed_or(m.identifier, "urn:uuid:" + core::new_uuid_v4());
    b.isbn = non_empty_trimmed(m.isbn);
    b.publisher = non_empty_trimmed(m.publisher);
    b.pubdate = non_empty_trimmed(m.date);
    b.subject = non_empty_trimmed(m.subject);
    b.rights = non_empty_trimmed(m.rights);
    b.format = "EPUB";
    if (m.series_name && !core::is_blank(*m.series_name)) b.series_name = m.series_name;
    b.series_position = m.series_position;
    return b;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from == to) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

struct ImageRef {
    std::string name;
    std::string rel_path;
};

// What an import put on disk, taken away again when its write fails: the
// book's folder when the import made it, else the files it added.
struct FilesMade {
    std::optional<fs::path> book_folder;
    std::vector<fs::path> files;

    void remove() const {
        std::error_code ec;
        if (book_folder) {
            fs::remove_all(*book_folder, ec);
            return;
        }
        for (const auto& f : files) fs::remove(f, ec);
    }
};

core::Result<ImportSummary> write_document(Connection& conn, const fs::path& books_dir,
                                           const core::ImportedDocument& doc, const ImportTarget& target,
                                           FilesMade& made) {
    const std::string now = core::now_rfc3339();

    Book book;
    if (target.book_id && !target.book_id->empty()) {
        auto loaded = load_book(conn, *target.book_id);
        if (!loaded) return fail("读取书籍失败：" + loaded.error().message);
        if (!*loaded) return fail("目标书籍不存在");
        book = std::move(**loaded);
    } else {
        book = new_book(doc, target, now);
    }

    if (!is_safe_segment(book.id)) return fail("无法创建素材目录：书籍 id 不是合法的文件夹名");
    const fs::path assets_dir = books_dir / book.id / "assets";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(books_dir / book.id, ec))) made.book_folder = books_dir / book.id;
    fs::create_directories(assets_dir, ec);
    if (ec) return fail("无法创建素材目录：" + io_error_text(ec));

    ImportSummary summary;
    summary.warnings = doc.warnings;

    if (auto r = upsert_book_row(conn, book); !r) return fail("写入书籍失败：" + r.error().message);

    std::vector<ImageRef> refs;
    std::optional<std::string> cover_id;
    for (std::size_t i = 0; i < doc.images.size(); ++i) {
        const core::ImportedImage& img = doc.images[i];
        std::string read;
        std::string_view content = img.bytes;
        if (content.empty()) {
            if (!img.origin) continue;
            // Only a picture inside the imported file's folder, of bounded size.
            const std::string root =
                img.origin_root ? *img.origin_root : fs::path(*img.origin).parent_path().string();
            auto r = core::read_file_inside(root, *img.origin);
            if (r && !r->empty() && core::sniff_image_ext(*r).empty()) r = core::fail("不是可识别的图片格式");
            if (!r) {
                summary.warnings.push_back("图片读取失败：" + *img.origin + "（" + r.error() + "）");
                continue;
            }
            read = std::move(*r);
            content = read;
            if (content.empty()) continue;
        }

        const std::string sha = core::sha256_hex(content);
        const std::string file_name = core::asset_file_name(content, img.ext, img.mime);
        const std::string rel_path = "assets/" + file_name;
        const fs::path file = assets_dir / file_name;
        if (!fs::exists(fs::symlink_status(file, ec))) {
            if (auto w = write_new_file(file, content); !w) return fail("写入素材失败：" + w.error());
            made.files.push_back(file);
        }

        const bool is_cover = doc.cover && *doc.cover == i;
        auto ins = conn.execute(
            "INSERT OR IGNORE INTO assets (id, book_id, kind, rel_path, mime, bytes, sha256, alt_text, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8)",
            core::new_uuid_v4(), book.id, is_cover ? "cover" : "image", rel_path, img.mime,
            static_cast<std::int64_t>(content.size()), sha, core::now_rfc3339());
        if (!ins) return fail("写入素材记录失败：" + ins.error().message);
        auto id = conn.query_row<std::string>("SELECT id FROM assets WHERE book_id = ?1 AND sha256 = ?2",
                                              [](const Statement& s) { return s.text(0); }, book.id, sha);
        if (!id) return fail("读取素材记录失败：" + id.error().message);
        std::string asset_id = id->value_or("");
        if (is_cover && !asset_id.empty()) cover_id = asset_id;
        refs.push_back({img.name, rel_path});
        ++summary.images;
    }

    auto existing = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM chapters WHERE book_id = ?1",
                                                 [](const Statement& s) { return s.int64(0); }, book.id);
    if (!existing) return fail("读取章节失败：" + existing.error().message);
    const std::int64_t n = existing->value_or(0);

    std::unordered_map<std::string, std::string> ids_by_key;
    for (std::size_t i = 0; i < doc.chapters.size(); ++i) {
        const core::ImportedChapter& ch = doc.chapters[i];
        std::string html = core::strip_leading_title_element(ch.html, ch.title);
        for (const auto& ref : refs) {
            replace_all(html, "src=\"" + ref.name + "\"", "src=\"" + ref.rel_path + "\"");
            replace_all(html, "src='" + ref.name + "'", "src='" + ref.rel_path + "'");
            // Bodies written as markup carry a name with "&", quotes or angle
            // brackets escaped; it is the same picture.
            if (const std::string escaped = core::escape_xml(ref.name); escaped != ref.name) {
                replace_all(html, "src=\"" + escaped + "\"", "src=\"" + ref.rel_path + "\"");
            }
        }
        Chapter row;
        row.id = core::new_uuid_v4();
        row.book_id = book.id;
        row.content_text = core::html_to_text(html);
        row.word_count = static_cast<std::int64_t>(core::count_words(row.content_text));
        row.checksum = core::sha256_hex(html);
        row.content_html = std::move(html);
        row.title = ch.title;
        ids_by_key[ch.key] = row.id;
        // A chapter never nests under itself, whatever its parent link says.
        if (ch.parent_key && *ch.parent_key != ch.key) {
            if (auto it = ids_by_key.find(*ch.parent_key); it != ids_by_key.end()) row.parent_id = it->second;
        }
        row.level = row.parent_id ? std::max<std::int64_t>(ch.level, 2) : 1;
        row.sort_no = n + static_cast<std::int64_t>(i) + 1;
        row.created_at = now;
        row.updated_at = now;
        if (auto r = upsert_chapter_row(conn, row); !r) return fail("写入章节失败：" + r.error().message);
    }

    if (cover_id) {
        book.cover_asset_id = cover_id;
        book.thumbnail_asset_id = cover_id;
    }
    book.updated_at = core::now_rfc3339();
    if (auto r = upsert_book_row(conn, book); !r) return fail("写入书籍失败：" + r.error().message);

    auto words = refresh_book_stats(conn, book.id);
    if (!words) return fail("统计字数失败：" + words.error().message);

    summary.book = std::move(book);
    summary.chapters = doc.chapters.size();
    summary.words = *words;
    return summary;
}

}  // namespace

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    std::string_view t = core::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

core::Result<ImportSummary> import_document(Connection& conn, const fs::path& books_dir,
                                            const core::ImportedDocument& doc, const ImportTarget& target) {
    bool began = false;
    bool body_ok = false;
    FilesMade made;
    auto result = with_savepoint(conn, "import_doc", [&]() -> core::Result<ImportSummary> {
        began = true;
        auto r = write_document(conn, books_dir, doc, target, made);
        body_ok = r.has_value();
        return r;
    });
    if (result) return result;
    made.remove();
    if (!began) return fail("开启导入事务失败：" + result.error());
    if (body_ok) return fail("提交导入事务失败：" + result.error());
    return result;
}

}  // namespace kordo::store
