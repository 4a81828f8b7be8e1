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
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/staging.hpp"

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

// Every src="name" and src='name' of a stored picture pointed at its stored
// path, in one pass over the body whatever the number of pictures: a name
// written as markup (with "&", quotes or angle brackets escaped) is the same
// picture. The first picture of a name wins.
std::string point_at_stored(std::string_view html, const std::unordered_map<std::string, std::string>& paths) {
    if (paths.empty()) return std::string(html);
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = html.find("src=", pos)) != std::string_view::npos) {
        const std::size_t open = pos + 4;
        pos = open;
        if (open >= html.size() || (html[open] != '"' && html[open] != '\'')) continue;
        const char quote = html[open];
        const std::size_t close = html.find(quote, open + 1);
        if (close == std::string_view::npos) break;
        auto it = paths.find(std::string(html.substr(open + 1, close - open - 1)));
        if (it != paths.end()) {
            out.append(html.substr(copied, open + 1 - copied));
            out.append(it->second);
            copied = close;
        }
        pos = close + 1;
    }
    out.append(html.substr(copied));
    return out;
}

// Where a written chapter went: its id, parent and depth in the tree.
struct Placed {
    std::string id;
    std::optional<std::string> parent_id;
    std::int64_t depth = 1;
};

// A step's message with what failed in front, unless the import was cancelled.
core::Result<void> with_lead(std::string_view lead, core::Result<void> r) {
    if (!r && r.error() != IMPORT_CANCELLED) r = fail(std::string(lead) + r.error());
    return r;
}

// One row per stored picture, written a step at a time.
struct PendingAsset {
    std::string sha;
    std::string rel_path;
    std::string mime;
    std::int64_t bytes = 0;
    bool is_cover = false;
};

core::Result<void> write_assets(StagedImport& staged, std::vector<PendingAsset>& pending,
                                std::optional<std::string>& cover_id) {
    if (pending.empty()) return {};
    auto r = staged.step([&](Connection& conn) -> core::Result<void> {
        for (const PendingAsset& a : pending) {
            auto ins = conn.execute(
                "INSERT OR IGNORE INTO assets (id, book_id, kind, rel_path, mime, bytes, sha256, alt_text, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8)",
                core::new_uuid_v4(), staged.staged_id(), a.is_cover ? "cover" : "image", a.rel_path, a.mime,
                a.bytes, a.sha, core::now_rfc3339());
            if (!ins) return fail("写入素材记录失败：" + ins.error().message);
            if (!a.is_cover) continue;
            auto id = conn.query_row<std::string>("SELECT id FROM assets WHERE book_id = ?1 AND sha256 = ?2",
                                                  [](const Statement& s) { return s.text(0); }, staged.staged_id(),
                                                  a.sha);
            if (!id) return fail("读取素材记录失败：" + id.error().message);
            if (*id && !(*id)->empty()) cover_id = **id;
        }
        return {};
    });
    pending.clear();
    return r;
}

core::Result<ImportSummary> write_document(DbLender& db, const fs::path& books_dir,
                                           const core::ImportedDocument& doc, const ImportTarget& target,
                                           std::stop_token stop) {
    const std::string now = core::now_rfc3339();

    Book book;
    std::optional<std::string> target_id;
    if (target.book_id && !target.book_id->empty()) {
        std::optional<Book> found;
        auto loaded = db.write([&](Connection& conn) -> core::Result<void> {
            auto b = load_book(conn, *target.book_id);
            if (!b) return fail("读取书籍失败：" + b.error().message);
            found = std::move(*b);
            return {};
        });
        if (!loaded) return fail(std::move(loaded.error()));
        if (!found) return fail("目标书籍不存在");
        book = std::move(*found);
        target_id = book.id;
        if (!is_safe_segment(book.id)) return fail("无法创建素材目录：书籍 id 不是合法的文件夹名");
    } else {
        book = new_book(doc, target, now);
    }

    auto begun = StagedImport::begin(db, books_dir, book, target_id, stop);
    if (!begun) return fail("写入书籍失败：" + begun.error());
    StagedImport& staged = *begun;
    const fs::path assets_dir = staged.assets_dir();
    // Pictures go into the book's own folder only, never through a link that
    // whoever wrote the data folder put there.
    if (link_in_books(books_dir, fs::path(staged.final_id()) / "assets"))
        return fail("无法写入素材目录：书籍文件夹中有指向别处的符号链接");
    std::error_code ec;
    fs::create_directories(assets_dir, ec);
    if (ec) return fail("无法创建素材目录：" + io_error_text(ec));

    ImportSummary summary;
    summary.warnings = doc.warnings;

    std::unordered_map<std::string, std::string> paths;
    std::optional<std::string> cover_id;
    std::optional<std::string> cover_sha;
    std::vector<PendingAsset> pending;
    for (std::size_t i = 0; i < doc.images.size(); ++i) {
        const core::ImportedImage& img = doc.images[i];
        std::string read;
        const bool local = img.bytes.empty();
        if (local) {
            if (!img.origin) continue;
            // Only a picture inside the imported file's folder, of bounded size.
            auto r = core::read_local_image(img);
            if (!r) {
                summary.warnings.push_back("图片读取失败：" + *img.origin + "（" + r.error() + "）");
                continue;
            }
            read = std::move(*r);
            if (read.empty()) {
                summary.warnings.push_back("图片读取失败：" + *img.origin + "（文件是空的）");
                continue;
            }
        }
        // Whatever the reader made of it, only a picture that reads as one
        // goes into the book, an SVG only as written again harmless.
        const std::string_view as_given = local ? std::string_view(read) : std::string_view(img.bytes);
        // A picture the reader checked as it stands keeps that verdict.
        auto checked = !local && img.checked
                           ? core::Result<core::SafePicture>(core::SafePicture{{img.ext, img.mime}, std::nullopt})
                           : core::safe_picture(as_given);
        if (!checked) {
            summary.warnings.push_back(!local ? core::image_skipped(img.name, checked.error())
                                              : "图片读取失败：" + *img.origin + "（" + checked.error() + "）");
            continue;
        }
        const std::string_view content = checked->rewritten ? std::string_view(*checked->rewritten) : as_given;
        // Stored and exported as what it is, whatever its name or the
        // document said: readers and checkers go by the extension and type.
        const std::string mime(checked->kind.mime);

        const std::string sha = core::sha256_hex(content);
        const std::string file_name = core::asset_file_name(content, checked->kind.ext, mime);
        const std::string rel_path = "assets/" + file_name;
        const fs::path file = assets_dir / file_name;
        if (!fs::exists(fs::symlink_status(file, ec))) {
            if (auto w = write_new_file(file, content); !w) return fail("写入素材失败：" + w.error());
            if (staged.into_existing()) staged.note_file(file);
        }

        const bool is_cover = doc.cover && *doc.cover == i;
        if (is_cover) cover_sha = sha;
        pending.push_back({sha, rel_path, mime, static_cast<std::int64_t>(content.size()), is_cover});
        if (pending.size() >= IMPORT_STEP_ROWS) {
            if (auto r = write_assets(staged, pending, cover_id); !r) return fail(std::move(r.error()));
        }
        paths.emplace(img.name, rel_path);
        if (const std::string escaped = core::escape_xml(img.name); escaped != img.name) {
            paths.emplace(escaped, rel_path);
        }
        ++summary.images;
    }
    if (auto r = write_assets(staged, pending, cover_id); !r) return fail(std::move(r.error()));

    std::unordered_map<std::string, Placed> placed_by_key;
    for (std::size_t i = 0; i < doc.chapters.size(); ++i) {
        const core::ImportedChapter& ch = doc.chapters[i];
        Chapter row;
        const std::string html = core::strip_leading_title_element(ch.html, ch.title);
        row.content_html = point_at_stored(html, paths);
        row.id = core::new_uuid_v4();
        row.content_text = core::html_to_text(row.content_html);
        row.word_count = static_cast<std::int64_t>(core::count_words(row.content_text));
        row.checksum = core::sha256_hex(row.content_html);
        row.title = ch.title;
        Placed place{row.id, std::nullopt, 1};
        // A chapter never nests under itself, whatever its parent link says;
        // one that would nest too deep becomes its parent's sibling.
        if (ch.parent_key && *ch.parent_key != ch.key) {
            if (auto it = placed_by_key.find(*ch.parent_key); it != placed_by_key.end()) {
                const Placed& parent = it->second;
                if (parent.depth < core::MAX_CHAPTER_DEPTH) {
                    place.parent_id = parent.id;
                    place.depth = parent.depth + 1;
                } else {
                    place.parent_id = parent.parent_id;
                    place.depth = parent.depth;
                }
            }
        }
        row.parent_id = place.parent_id;
        placed_by_key[ch.key] = std::move(place);
        row.level = row.parent_id ? std::clamp<std::int64_t>(ch.level, 2, core::MAX_CHAPTER_DEPTH) : 1;
        row.sort_no = static_cast<std::int64_t>(i) + 1;
        row.created_at = now;
        row.updated_at = now;
        if (auto r = with_lead("写入章节失败：", staged.add_chapter(std::move(row))); !r) {
            return fail(std::move(r.error()));
        }
    }

    if (auto r = with_lead("写入章节失败：", staged.flush()); !r) return fail(std::move(r.error()));

    // The last, short step: the chapters join the book and it shows.
    std::int64_t words = 0;
    PublishSteps steps;
    steps.sort_base = [&](Connection& conn) -> core::Result<std::int64_t> {
        // The target as it is now: changes made while the import ran are kept.
        auto current = load_book(conn, book.id);
        if (!current) return fail("读取书籍失败：" + current.error().message);
        if (!*current) return fail("目标书籍不存在");
        book = std::move(**current);
        auto existing = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM chapters WHERE book_id = ?1 AND " +
                                                         std::string(SHOWN_CHAPTER),
                                                     [](const Statement& s) { return s.int64(0); }, book.id);
        if (!existing) return fail("读取章节失败：" + existing.error().message);
        return existing->value_or(0);
    };
    steps.finish = [&](Connection& conn) -> core::Result<void> {
        if (staged.into_existing() && cover_sha) {
            // The book may have held this content already: its row is the cover.
            auto id = conn.query_row<std::string>("SELECT id FROM assets WHERE book_id = ?1 AND sha256 = ?2",
                                                  [](const Statement& s) { return s.text(0); }, book.id, *cover_sha);
            if (!id) return fail("读取素材记录失败：" + id.error().message);
            cover_id = id->value_or("");
            if (cover_id->empty()) cover_id.reset();
        }
        if (cover_id) {
            book.cover_asset_id = cover_id;
            book.thumbnail_asset_id = cover_id;
        }
        book.updated_at = core::now_rfc3339();
        if (auto r = upsert_book_row(conn, book); !r) return fail("写入书籍失败：" + r.error().message);
        if (staged.into_existing()) {
            auto w = refresh_book_stats(conn, book.id);
            if (!w) return fail("统计字数失败：" + w.error().message);
            words = *w;
        } else {
            // Counted while the chapters were written: the book holds no others.
            if (auto r = set_book_stats(conn, book.id, staged.words(), staged.reading_words()); !r) {
                return fail("统计字数失败：" + r.error().message);
            }
            words = staged.words();
        }
        return {};
    };
    if (auto r = staged.publish(steps); !r) return fail(std::move(r.error()));

    summary.book = std::move(book);
    summary.chapters = doc.chapters.size();
    summary.words = words;
    return summary;
}

}  // namespace

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    std::string_view t = core::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

core::Result<ImportSummary> import_document(DbLender& db, const fs::path& books_dir,
                                            const core::ImportedDocument& doc, const ImportTarget& target,
                                            std::stop_token stop) {
    return write_document(db, books_dir, doc, target, std::move(stop));
}

core::Result<ImportSummary> import_document(Connection& conn, const fs::path& books_dir,
                                            const core::ImportedDocument& doc, const ImportTarget& target) {
    DirectLender db(conn);
    return write_document(db, books_dir, doc, target, {});
}

}  // namespace kordo::store
