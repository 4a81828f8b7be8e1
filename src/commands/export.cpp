/*
 * Writes a book out as an EPUB or a plain TXT file and keeps track of what was written. Both runs
 * load the book with load_for_export, let prepare_target vet the destination and make its folder,
 * write the file, and then call record_export, which adds a database row and puts a digest of the
 * path into a list in the user's configuration folder. own_exports later answers from that list.
 * For an EPUB the chapter HTML is not loaded up front: write_epub is given a callback that reads
 * it in batches and checks them against the chapter order read at the start.
 */
#include "src/commands/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/fontlist.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-update/src/apply/files.hpp"
#include "src/app/command.hpp"
#include "src/app/user_config.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::AppResult;
using store::Book;
using store::Chapter;
using store::Connection;
using store::DbResult;
using store::Statement;
using store::with_db;

// Fills the options from a JSON record. visit_record hands over the index of an entry in fields,
// so the case numbers and the array must stay in the same order, and a new field needs both. The
// options start from their defaults, and a record that cannot be read fails as a whole.
core::Result<ExportOptions> read_export_options(const json::Value& v) {
    static constexpr std::array<json::Field, 8> fields = {
        json::Field{"format"},          json::Field{"includeCoverPage"}, json::Field{"includeNcx"},
        json::Field{"vertical"},        json::Field{"allowFontOverride"}, json::Field{"extraCss"},
        json::Field{"embedFonts"},      json::Field{"forceIndent"},
    };
    ExportOptions o;
    auto shape = json::visit_record(v, fields, "struct ExportOptions", [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::read_into(o.format, f);
            case 1: return json::read_into(o.include_cover_page, f);
            case 2: return json::read_into(o.include_ncx, f);
            case 3: return json::read_into(o.vertical, f);
            case 4: return json::read_into(o.allow_font_override, f);
            case 5: return json::read_into(o.extra_css, f);
            case 6: return json::read_into(o.embed_fonts, f);
            default: {
                // Read as an optional so that an unset value stays distinct from false;
                // run_export_epub then falls back to the book's own setting.
                auto b = json::read_opt_bool(f);
                if (!b) return core::Result<void>(std::unexpected(b.error()));
                o.force_indent = *b;
                return core::Result<void>();
            }
        }
    });
    if (!shape) return core::fail(shape.error());
    return o;
}

// An absent format and an unknown one both end as the plain flavour, because an empty optional
// equals no string.
std::uint8_t epub_flavour(const std::optional<std::string>& format) {
    if (format == "epub_apple") return core::EPUB_FLAVOUR_APPLE;
    if (format == "epub_font") return core::EPUB_FLAVOUR_FONT;
    return core::EPUB_FLAVOUR_PLAIN;
}

// The reverse of epub_flavour. run_export_epub records this name and not the caller's text, so an
// unknown format is stored as "epub".
std::string_view epub_format_name(std::uint8_t flavour) {
    switch (flavour) {
        case core::EPUB_FLAVOUR_APPLE: return "epub_apple";
        case core::EPUB_FLAVOUR_FONT: return "epub_font";
        default: return "epub";
    }
}

// Members without a value are left out instead of written as null: a TXT export has no chapters
// member, and warnings appears only when it is set.
json::Value export_result_payload(const ExportResult& r) {
    std::vector<json::Value::Member> members;
    members.emplace_back("bytes", json::Value::make_uint(r.bytes));
    if (r.chapters) members.emplace_back("chapters", json::Value::make_uint(*r.chapters));
    members.emplace_back("path", json::Value::make_string(r.path));
    if (r.warnings) {
        std::vector<json::Value> list;
        for (const auto& w : *r.warnings) list.push_back(json::Value::make_string(w));
        members.emplace_back("warnings", json::Value::make_array(std::move(list)));
    }
    return json::Value::make_object(std::move(members));
}

// Matches a comma-separated family list against the installed fonts, ignoring case. For the list
// "My Serif", serif the first piece becomes "my serif" and the second is dropped as generic, so
// only fonts of the family My Serif come back. Results follow the order of installed, not of the
// list, and each installed entry of a wanted family is returned. A family that is not installed
// adds nothing.
std::vector<core::EpubFontFile> resolve_font_files(std::string_view font_family,
                                                   const std::vector<InstalledFont>& installed) {
    static constexpr std::array<std::string_view, 6> GENERIC = {"serif",   "sans-serif", "monospace",
                                                                "cursive", "fantasy",    "system-ui"};
    std::vector<std::string> wanted;
    std::size_t start = 0;
    // The last piece has no comma after it: comma is set to the size, start becomes one more, and
    // the loop ends. An empty list still runs one round, whose empty piece is skipped.
    while (start <= font_family.size()) {
        std::size_t comma = font_family.find(',', start);
        if (comma == std::string_view::npos) comma = font_family.size();
        auto piece = core::trim_quotes(core::trim(font_family.substr(start, comma - start)));
        start = comma + 1;
        if (piece.empty()) continue;
        std::string name = core::to_lower(core::trim_quotes(core::trim(piece)));
        if (std::find(GENERIC.begin(), GENERIC.end(), name) != GENERIC.end()) continue;
        wanted.push_back(std::move(name));
    }
    std::vector<core::EpubFontFile> out;
    for (const auto& f : installed) {
        if (std::find(wanted.begin(), wanted.end(), core::to_lower(f.family)) != wanted.end()) {
            out.push_back({f.family, f.path, f.face_index});
        }
    }
    return out;
}

// The values are matched by position, so a field added or moved in core::EpubBook has to be added
// or moved here as well; neighbours of the same type could otherwise swap without a compile error.
core::EpubBook epub_book_of(const Book& b) {
    return core::EpubBook{b.title,        b.author,      b.description, b.language,     b.identifier,
                          b.isbn,         b.publisher,   b.pubdate,     b.subject,      b.category,
                          b.rights,       b.source,      b.coverage,    b.relation,     b.format,
                          b.contributor,  b.series_name, b.series_position, b.reading_minutes};
}

std::vector<core::EpubChapter> epub_chapters_of(const std::vector<Chapter>& chapters) {
    // The explicit copy is a temporary, which selects the overload below; the caller's chapters
    // stay whole.
    return epub_chapters_of(std::vector<Chapter>(chapters));
}

// Moves the texts instead of copying them and leaves chapters empty. Whatever else is needed from
// the list, such as its size or the sort numbers, must be taken before the call, as
// run_export_epub does.
std::vector<core::EpubChapter> epub_chapters_of(std::vector<Chapter>&& chapters) {
    std::vector<core::EpubChapter> out;
    out.reserve(chapters.size());
    for (auto& c : chapters) {
        out.push_back({std::move(c.id), std::move(c.parent_id), c.level, std::move(c.title), std::move(c.content_html),
                       std::move(c.content_text)});
    }
    chapters.clear();
    return out;
}

namespace {

// The installed fonts, scanned afresh for every export.
std::vector<InstalledFont> installed_fonts() {
    std::vector<InstalledFont> out;
    for (auto& f : core::scan_system_fonts()) out.push_back({std::move(f.family), std::move(f.path), f.face_index});
    return out;
}

void emit_export_progress(std::string_view task_id, std::string_view phase, std::uint64_t step, std::uint64_t total,
                          std::string_view message) {
    emit_progress(TaskProgress{std::string(task_id), std::string(phase), step, total, std::string(message)});
}

// Column 0 must be rel_path and column 1 mime, as in both queries of load_for_export.
DbResult<AssetRow> asset_row(const Statement& s) {
    auto rel = s.text(0);
    if (!rel) return std::unexpected(rel.error());
    auto mime = s.text(1);
    if (!mime) return std::unexpected(mime.error());
    return AssetRow{std::move(*rel), std::move(*mime)};
}

}  // namespace

// Gives nothing both when book_file yields no path and when the read fails. run_export_epub takes
// that as a picture to leave out, so one unreadable file does not stop an export.
std::optional<std::vector<std::uint8_t>> read_book_file(const store::AppState& state, std::string_view book_id,
                                                        std::string_view rel_path) {
    auto path = store::book_file(state, book_id, rel_path);
    if (!path) return std::nullopt;
    auto bytes = store::read_book_bytes(state.books_dir, *path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Loads everything in a single with_db call. A missing book comes out of it as an empty optional
// and not as a database error, so that it can be answered as "not_found" at the end.
AppResult<LoadedBook> load_for_export(store::AppState& state, std::string_view book_id, bool with_images,
                                      bool with_texts) {
    auto loaded = with_db(state, [&](Connection& c) -> DbResult<std::optional<LoadedBook>> {
        auto book = store::load_book(c, book_id);
        if (!book) return std::unexpected(book.error());
        if (!*book) return std::optional<LoadedBook>{};
        // The books are made from the HTML alone and the TXT from the plain
        // text alone: the other stays in the library.
        const std::string_view texts = !with_texts ? "'', ''" : with_images ? "content_html, ''" : "'', content_text";
        // The '' placeholders keep the columns in the places chapter_from_row reads them from.
        // Sorting by sort_no and then id gives a fixed order even for equal numbers, and
        // chapter_texts_from depends on that same order.
        auto chapters = c.query<Chapter>("SELECT id, book_id, parent_id, level, sort_no, title, " + std::string(texts) +
                                             ", word_count, checksum, created_at, updated_at FROM chapters "
                                             "WHERE book_id = ?1 AND " +
                                             std::string(store::SHOWN_CHAPTER) + " ORDER BY sort_no ASC, id ASC",
                                         store::chapter_from_row, book_id);
        if (!chapters) return std::unexpected(chapters.error());
        // From here on the book is read through out, since the local book has been moved from.
        LoadedBook out{std::move(**book), std::move(*chapters), std::nullopt, {}};
        if (out.book.cover_asset_id) {
            // A cover that cannot be looked up is simply left out.
            auto cover = c.query_row<AssetRow>("SELECT rel_path, mime FROM assets WHERE id = ?1", asset_row,
                                               *out.book.cover_asset_id);
            if (cover) out.cover = std::move(*cover);
        }
        if (!with_images) return std::optional<LoadedBook>(std::move(out));
        auto images = c.query<AssetRow>(
            "SELECT rel_path, mime FROM assets WHERE book_id = ?1 AND kind = 'image' ORDER BY created_at ASC",
            asset_row, book_id);
        // Unlike the cover's lookup, a failed image query fails the whole load.
        if (!images) return std::unexpected(images.error());
        out.images = std::move(*images);
        return std::optional<LoadedBook>(std::move(out));
    });
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return store::app_fail("not_found", "书籍不存在");
    return std::move(**loaded);
}

AppResult<void> create_parent_folders(const fs::path& target) {
    // A bare file name has no folder to make. Folders that already exist are no error to
    // create_directories.
    if (!target.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    return {};
}

namespace {

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical follows links in the part of the path that exists and tidies the rest as
    // text, so a target not yet written can be resolved. If that fails, the next line settles for
    // the absolute path, normalised as text only.
    fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) out = fs::absolute(p, ec).lexically_normal();
    return out;
}

// True when `path` is `folder` or lies below it (both resolved).
bool lies_within(const fs::path& folder, const fs::path& path) {
    // Compares whole path components, so "/data" does not contain "/database". A folder written
    // with a trailing slash ends in an empty component, which the next line also accepts as the
    // end of the folder.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

}  // namespace

// An export never writes over the program's own files: a target there could
// replace the library itself (library.db) or a book's files. The exports
// folder is the one place inside made for exports (the export page offers it
// and the LAN share lists it). Links are followed, so another name for a
// refused file is refused too.
AppResult<void> refuse_data_folder(const store::AppState& state, const fs::path& target) {
    // A target named inside the data folder (its exports folder) is reached
    // there only: a link put at a folder's name on the way since the start,
    // by whoever writes the data folder, would take the file elsewhere.
    std::error_code ec;
    // Both paths are compared here as written, without following links; the resolved comparison
    // comes afterwards.
    const fs::path root = fs::absolute(state.root, ec).lexically_normal();
    const fs::path named = fs::absolute(target, ec).lexically_normal();
    if (lies_within(root, named) && named.has_parent_path()) {
        if (auto link = core::link_below(root, named.parent_path().lexically_relative(root))) {
            return store::app_fail("validation", fmt::format("{} 是指向别处的符号链接：导出不经数据文件夹里的链接写到别处，请选择其他位置",
                                                             core::to_valid_utf8(link->string())));
        }
    }
    // The resolved form catches a target that is named outside the data folder but leads into it
    // through a link.
    const fs::path where = resolved(target);
    if (!lies_within(resolved(state.root), where)) return {};
    const fs::path exports = resolved(state.exports_dir);
    // The exports folder itself is refused, since the target has to be something below it.
    if (lies_within(exports, where) && where != exports) return {};
    return store::app_fail("validation", "不能导出到程序的数据文件夹内，请选择其他位置");
}

namespace {

// A digest per line; a longer file was not written here.
constexpr std::size_t MAX_OWN_EXPORTS_FILE = MAX_OWN_EXPORTS * 80;

// The key is derived from the library's root, which ties the list to that library.
std::string own_exports_name(const store::AppState& state) {
    return fmt::format("exports-{}.txt", library_scope_key(state.root));
}

// Hashes the text of the path, not the content of the file. Another spelling of the same path
// gives another digest, so a lookup must use the string record_export was given, which is also
// what it stores in the exports table.
std::string path_digest(std::string_view path) { return core::sha256_hex(path); }

}  // namespace

bool OwnExports::holds(std::string_view path) const {
    return std::find(digests.begin(), digests.end(), path_digest(path)) != digests.end();
}

namespace {

// The list as the open configuration folder holds it.
OwnExports own_exports_at(const update::Folder& dir, const store::AppState& state) {
    OwnExports out;
    auto text = update::read_own_file_at(dir, own_exports_name(state), MAX_OWN_EXPORTS_FILE);
    // An error and an absent file both give an empty list, so exports are then merely not marked
    // as made here.
    if (!text || !*text) return out;
    // Takes at most MAX_OWN_EXPORTS entries from the top, where record_export puts the newest.
    // Blank lines are skipped, and a last line without a newline still counts.
    for (std::string_view rest = **text; !rest.empty() && out.digests.size() < MAX_OWN_EXPORTS;) {
        const auto nl = rest.find('\n');
        const std::string_view line = core::trim(rest.substr(0, nl));
        if (!line.empty()) out.digests.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

OwnExports own_exports(const store::AppState& state) {
    auto dir = open_user_config(state.root, false);
    // With no configuration folder to read, the list is empty and holds answers false for every
    // path.
    if (!dir || !*dir) return {};
    return own_exports_at(**dir, state);
}

// Called once the file is in place. A database error goes back to the caller, while the outcome of
// updating the digest list is dropped. With converted set, the book's status changes in the same
// with_db call as the insert.
AppResult<void> record_export(store::AppState& state, std::string_view book_id, std::string_view format,
                              std::string_view out_path, std::uint64_t bytes, bool converted) {
    const std::string now = core::now_rfc3339();
    auto recorded = with_db(state, [&](Connection& c) -> DbResult<void> {
        auto ins = c.execute(
            "INSERT INTO exports (id, book_id, format, path, bytes, status, options_json, created_at)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, 'done', '{}', ?6)",
            core::new_uuid_v4(), book_id, format, out_path, static_cast<std::int64_t>(bytes), now);
        if (!ins) return std::unexpected(ins.error());
        if (!converted) return {};
        auto upd = c.execute("UPDATE books SET status = 'converted', updated_at = ?2 WHERE id = ?1", book_id, now);
        if (!upd) return std::unexpected(upd.error());
        return {};
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // The file is there and recorded: a list that cannot be kept only costs
    // the push page its offer of this file.
    // Read and replaced under the folder's lock: another process's export
    // meanwhile stays in the list.
    const std::string digest = path_digest(out_path);
    (void)change_user_config(state.root, [&](const update::Folder& dir) -> core::Result<void> {
        OwnExports own = own_exports_at(dir, state);
        // Removing the digest first moves a repeated export to the front without listing it twice.
        // With the newest in front, the resize drops the oldest.
        std::erase(own.digests, digest);
        own.digests.insert(own.digests.begin(), digest);
        if (own.digests.size() > MAX_OWN_EXPORTS) own.digests.resize(MAX_OWN_EXPORTS);
        std::string text;
        for (const auto& d : own.digests) text += d + "\n";
        (void)update::write_whole_at(dir, own_exports_name(state), text);
        return {};
    });
    return {};
}

// Checks the target and makes its folder.
AppResult<void> prepare_target(const store::AppState& state, const fs::path& target) {
    // The check comes first, so a refused target leaves no new folders behind.
    if (auto r = refuse_data_folder(state, target); !r) return r;
    return create_parent_folders(target);
}
namespace {

// Looks at the file name alone, so dots in folder names do not count, and takes what follows the
// last dot: "img/cover.png" gives "png". A name without a dot or with invalid UTF-8 gives "jpg".
std::string extension_of(std::string_view rel_path) {
    const std::string name = fs::path(std::string(rel_path)).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !core::is_valid_utf8(name)) return "jpg";
    return name.substr(dot + 1);
}

}  // namespace

namespace {

// The HTML of the chapters `order` names from `first` on, into `room`, read
// in the order the export lists them; a chapter removed or moved since the
// list was read stops the export.
core::Result<std::size_t> chapter_texts_from(store::AppState& state, const std::string& book_id,
                                             const std::vector<std::pair<std::int64_t, std::string>>& order,
                                             std::size_t first, std::span<core::EpubChapter> room,
                                             std::size_t max_bytes) {
    auto read = with_db(state, [&](Connection& c) -> DbResult<std::optional<std::size_t>> {
        // The pair comparison starts at the named chapter and includes it: from (5, "b") on, (5,
        // "a") is skipped while (5, "b"), (5, "c") and (6, "a") are taken. first must be a valid
        // index into order; it is used here without a check.
        auto st = c.prepare("SELECT id, content_html FROM chapters WHERE book_id = ?1 AND (sort_no, id) >= (?2, ?3) AND " +
                            std::string(store::SHOWN_CHAPTER) + " ORDER BY sort_no ASC, id ASC LIMIT ?4");
        if (!st) return std::unexpected(st.error());
        st->bind_all(book_id, order[first].first, order[first].second, static_cast<std::int64_t>(room.size()));
        std::size_t n = 0;
        // The first chapter is taken whatever its size, so one longer than max_bytes still gets
        // through. With max_bytes 100 and texts of 60, 50 and 10 bytes, two are read: the sum is
        // 60 before the second and 110 before the third.
        for (std::size_t bytes = 0; n < room.size() && (n == 0 || bytes < max_bytes); ++n) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto id = st->text(0);
            if (!id) return std::unexpected(id.error());
            // The ids in room come from the list read at the start, so a chapter added, removed or
            // moved in between shows up as a different id at this place.
            if (*id != room[n].id) return std::optional<std::size_t>{};
            auto html = st->text(1);
            if (!html) return std::unexpected(html.error());
            bytes += html->size();
            room[n].content_html = std::move(*html);
        }
        // No row at or after the named chapter means it is gone. The empty optional keeps this
        // apart from a database error, and each gets its own message below.
        if (n == 0) return std::optional<std::size_t>{};
        return std::optional<std::size_t>(n);
    });
    if (!read) return core::fail("读取章节失败：" + read.error().message);
    if (!*read) return core::fail(std::string("导出期间书的章节有了变动，请重新导出"));
    return **read;
}

}  // namespace

// Prepares the input, vets the target, writes the file and records it, in that order. The database
// is entered anew for each batch of chapter texts, so the library may change while the book is
// packed; chapter_texts_from then ends the export instead of mixing two states.
AppResult<TaskResult> run_export_epub(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                      const std::optional<ExportOptions>& given, const TaskScope& task) {
    const std::string& task_id = task.id();
    const ExportOptions options = given.value_or(ExportOptions{});
    const std::uint8_t flavour = epub_flavour(options.format);
    // The chapters' texts are read as they are packed, a batch at a time.
    auto loaded = load_for_export(state, book_id, true, false);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Book& book = loaded->book;
    // One scale for the whole task: preparing, each chapter, writing.
    const std::uint64_t steps = loaded->chapters.size() + 2;
    emit_export_progress(task_id, "render", 0, steps, "准备章节");

    core::EpubInput input;
    input.book = epub_book_of(book);
    std::vector<std::pair<std::int64_t, std::string>> order;  // each chapter's (sort_no, id)
    order.reserve(loaded->chapters.size());
    // Must run before the next statement, which empties the list.
    for (const Chapter& c : loaded->chapters) order.emplace_back(c.sort_no, c.id);
    input.chapters = epub_chapters_of(std::move(loaded->chapters));
    // order is captured by reference and has to outlive write_epub, as a local of this function
    // does. The id is copied into a string of its own because book_id is only a view.
    input.chapter_texts = [&state, &order, id = std::string(book_id)](
                              std::size_t first, std::span<core::EpubChapter> room,
                              std::size_t max_bytes) -> core::Result<std::size_t> {
        return chapter_texts_from(state, id, order, first, room, max_bytes);
    };
    if (loaded->cover) {
        if (auto bytes = read_book_file(state, book.id, loaded->cover->rel_path)) {
            input.cover = core::EpubCover{std::move(*bytes), loaded->cover->mime, extension_of(loaded->cover->rel_path),
                                          loaded->cover->rel_path};
        }
    }
    for (auto& row : loaded->images) {
        if (auto bytes = read_book_file(state, book.id, row.rel_path)) {
            input.images.push_back({row.rel_path, row.mime, std::move(*bytes)});
        }
    }
    // Stops before the font scan and before the target's folder is made.
    if (task.cancelled()) return std::unexpected(cancelled_error());

    // The font flavour embeds fonts even when the option is off; the system's fonts are scanned
    // only if this is true.
    const bool fonts = options.embed_fonts || flavour == core::EPUB_FLAVOUR_FONT;
    core::EpubWriteOptions write;
    // The options' CSS comes last, so at equal specificity its rules win over the book's.
    write.extra_css = book.extra_css + "\n" + options.extra_css;
    if (fonts) write.font_files = resolve_font_files(book.typography.font_family, installed_fonts());
    write.include_cover_page = options.include_cover_page;
    write.include_ncx = options.include_ncx;
    write.vertical = options.vertical;
    write.allow_font_override = options.allow_font_override;
    write.embed_fonts = fonts;
    write.force_indent = options.force_indent.value_or(book.typography.force_indent);
    write.flavour = flavour;
    input.typography = book.typography;
    input.typography.force_indent = book.typography.force_indent || write.force_indent;

    const fs::path target{std::string(out_path)};
    if (auto r = prepare_target(state, target); !r) return std::unexpected(std::move(r.error()));
    // Chapters are counted as they are made, the bulk of the work.
    StepProgress packing(task_id, "pack", input.chapters.size(), "生成章节", 1, 1);
    packing.report(0);
    // The token is handed over along with the progress callback, which counts one chapter further
    // at each call.
    auto written = core::write_epub(input, write, target, {task.token(), [&] { packing.advance(); }});
    // Tested before the plain error, so a write that failed after a cancellation is answered as
    // cancelled and not as a failed export.
    if (!written && task.cancelled()) return std::unexpected(cancelled_error());
    if (!written) return std::unexpected(store::new_app_error_owned("export", std::move(written.error())));
    emit_export_progress(task_id, "write", steps, steps, "写入文件");

    // The file has been written by now; if recording it fails, the task answers with that error
    // and the file stays where it is.
    if (auto r = record_export(state, book_id, epub_format_name(flavour), out_path, written->bytes, true); !r)
        return std::unexpected(std::move(r.error()));

    TaskResult result;
    result.task_id = task_id;
    result.message = fmt::format("已生成 {}", book.title);
    result.payload = export_result_payload(
        ExportResult{written->bytes, written->chapters, written->path, std::move(written->warnings)});
    return result;
}

// Puts the book's title, author and description in front, the last two only when they are not
// blank. Each chapter follows as its title, its text and an empty line. The title is written here
// for every chapter, which is why the text goes through strip_title_line first.
std::string build_txt_export(const Book& book, const std::vector<Chapter>& chapters) {
    std::string out;
    out += "『书名:" + book.title + "』\n";
    if (!core::is_blank(book.author)) out += "『作者:" + book.author + "』\n";
    if (!core::is_blank(book.description)) out += "『内容简介:\n" + book.description + "』\n";
    out += "------章节内容开始-------\n";
    std::size_t size = out.size();
    // Each chapter adds 3 bytes of newlines, one after the title and two after the text: a 5-byte
    // title and 100 bytes of text count as 108. Reserving the sum spares a long book repeated
    // regrowth of the string.
    for (const auto& c : chapters) size += c.title.size() + c.content_text.size() + 3;
    out.reserve(size);
    for (const auto& c : chapters) {
        out += c.title;
        out += '\n';
        out += core::strip_title_line(c.content_text, c.title);
        out += "\n\n";
    }
    return out;
}

AppResult<TaskResult> run_export_txt(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                     const TaskScope& task) {
    const std::string& task_id = task.id();
    auto loaded = load_for_export(state, book_id, false);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // A TXT holds words alone: the pictures the chapters show are said to
    // stay behind, not dropped without a word.
    auto pictures = with_db(state, [&](Connection& c) {
        // Counts the "<img" marks in SQL, since the chapters loaded for a TXT carry no HTML.
        // Removing each mark shortens the text by 4 characters, so two pictures give 8 / 4 = 2.
        // SUM over no rows is NULL, which COALESCE turns into 0.
        return c.query_row<std::int64_t>(
            "SELECT COALESCE(SUM((length(content_html) - length(replace(content_html, '<img', ''))) / 4), 0) "
            "FROM chapters WHERE book_id = ?1 AND instr(content_html, '<img') > 0 AND " +
                std::string(store::SHOWN_CHAPTER),
            [](const Statement& s) { return s.int64(0); }, book_id);
    });
    if (!pictures) return std::unexpected(std::move(pictures.error()));
    std::vector<std::string> warnings;
    if (const std::int64_t n = pictures->value_or(0); n > 0) {
        warnings.push_back(fmt::format("TXT 只保存文字：正文中的 {} 张图片未导出", n));
    }
    const std::string text = build_txt_export(loaded->book, loaded->chapters);
    // The last point to stop: after it the folder is made and the file written.
    if (task.cancelled()) return std::unexpected(cancelled_error());

    const fs::path target{std::string(out_path)};
    if (auto r = prepare_target(state, target); !r) return std::unexpected(std::move(r.error()));
    // Like the EPUB: a failed export never destroys an earlier file of that name.
    if (auto r = core::replace_file(target, text); !r) return std::unexpected(store::from_io_error(r.error()));
    const std::uint64_t bytes = text.size();

    if (auto r = record_export(state, book_id, "txt", out_path, bytes); !r) return std::unexpected(std::move(r.error()));

    TaskResult result;
    result.task_id = task_id;
    // The chapters are still there to count, because build_txt_export only reads them.
    result.message = fmt::format("已导出 {} 章", loaded->chapters.size());
    // An empty list is passed as an unset value, so the payload then has no warnings member.
    result.payload = export_result_payload(ExportResult{bytes, std::nullopt, std::string(out_path),
                                                        warnings.empty() ? std::nullopt : std::optional(std::move(warnings))});
    return result;
}

namespace {

// A missing bookId or outPath is answered before a TaskScope exists, so such a call starts no
// task. The scope is a local of the command body and therefore lasts for the whole run, which
// takes its id and cancellation from it.
const bool registered = [] {
    register_command({"export_epub", Mode::Async, [](const Args& args, AppState& state) {
                          auto book_id = args.text("bookId");
                          if (!book_id) return Answer::arg_error(book_id.error());
                          auto out_path = args.text("outPath");
                          if (!out_path) return Answer::arg_error(out_path.error());
                          auto options = args.opt_record<ExportOptions>("options", read_export_options);
                          if (!options) return Answer::arg_error(options.error());
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(run_export_epub(state, *book_id, *out_path, *options, task));
                      }});
    register_command({"export_txt", Mode::Async, [](const Args& args, AppState& state) {
                          auto book_id = args.text("bookId");
                          if (!book_id) return Answer::arg_error(book_id.error());
                          auto out_path = args.text("outPath");
                          if (!out_path) return Answer::arg_error(out_path.error());
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(run_export_txt(state, *book_id, *out_path, task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
