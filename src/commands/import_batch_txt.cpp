/*
 * Turns a list of TXT files into one book with a chapter per file, or into one book per file. A
 * preview reads and decodes the files and writes nothing to the store; a commit reads them again
 * from their paths and keeps no state from the preview, so the caller passes back the paths,
 * titles and encodings. Both go through the same decoding, which makes them judge a file's
 * encoding alike under the same choices. In a commit, chapters are first staged out of sight and
 * then published, and publishing must come last because it places the chapters and counts the
 * book's figures.
 */
#include "src/commands/import_batch_txt.hpp"

#include <sys/stat.h>

#include <array>
#include <span>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/cleanup.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/staging.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/commands/import_txt.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::AppResult;
using store::Book;
using store::Chapter;

namespace {

// U+FFFD as its three UTF-8 bytes, the mark a decoder leaves where input bytes made no character.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Counts occurrences that do not overlap, since the search resumes after the whole match. `piece`
// must not be empty: the position would then stand still and the loop would not end.
std::uint64_t count_of(std::string_view text, std::string_view piece) {
    std::uint64_t n = 0;
    for (std::size_t pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + piece.size())) {
        ++n;
    }
    return n;
}

// The file's content, or the reason it cannot be read in the single
// import's words ("文件不存在或已被移动", "没有访问权限 …").
core::Result<std::string> read_txt(const std::string& path) {
    // The size bound is applied by the read itself, and an I/O error is reduced to its reason
    // text, which the preview puts after its own "读取失败：" prefix.
    auto bytes = store::read_picked_file(path, BATCH_TXT_MAX_FILE_BYTES);
    if (!bytes) return core::fail(std::string(store::io_error_reason(bytes.error())));
    return std::move(*bytes);
}

}  // namespace

// A named encoding that decodes the bytes is taken at its word: the result is marked as recognized
// however many replacement characters it holds. A blank name, "auto", or a name the decoder turns
// down falls through to detection, and only that road can set `unrecognized`.
BatchDecoded batch_txt_decode(std::string_view bytes, const std::optional<std::string>& encoding) {
    if (encoding && !core::is_blank(*encoding) && *encoding != "auto") {
        if (auto d = core::decode_text_with_label(bytes, *encoding)) return {std::move(*d), false};
    }
    BatchDecoded out{core::decode_text_auto(bytes), false};
    const std::uint64_t chars = out.decoded.chars;
    // The share of replacement characters among the decoded ones. With 1000 characters, 20
    // replacements give 0.02 and still pass, while 21 give 0.021 and fail. Text with no characters
    // counts as 1.0, which avoids dividing by zero and makes an empty file unrecognized under
    // detection.
    const float ratio = chars == 0 ? 1.0f
                                   : static_cast<float>(count_of(out.decoded.text, REPLACEMENT)) /
                                         static_cast<float>(chars);
    // Binary data and guesses at low confidence are the single import's
    // warnings; here such a file is left out unless an encoding is chosen for it.
    out.unrecognized = ratio > 0.02f || core::decode_warning(out.decoded).has_value();
    return out;
}

// Line ends are made uniform first so that both tools work on one form. A tool that returns an
// error leaves the text as the step before it made it, so cleaning cannot fail a file. Blank lines
// are touched only for "collapse" (the tool's flag is true) and "remove" (false); another value
// keeps them.
std::string batch_txt_clean(std::string_view text, bool fix_wrap, std::string_view blank_lines) {
    std::string out = core::normalize_newlines(text);
    if (fix_wrap) {
        if (auto r = core::apply_tool(out, core::FixWrap{})) out = std::move(r->text);
    }
    if (blank_lines == "collapse" || blank_lines == "remove") {
        if (auto r = core::apply_tool(out, core::RemoveBlankLines{blank_lines == "collapse"})) out = std::move(r->text);
    }
    return out;
}

// ---------------------------------------------------------------- preview

namespace {

// The last path component without its last extension, trimmed; "未命名"
// when the path has no usable name.
std::string base_title(std::string_view path) {
    auto stem = path_file_stem(path);
    if (!stem) return "未命名";
    return std::string(core::trim(*stem));
}

// Gives 0 when the file cannot be examined. That alone is no error in the preview, which learns of
// an unreadable file from the read that follows.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Splits by the default rule and stops at the first part that has a heading, so one heading
// anywhere in the text is enough. The text is taken by value so that a caller done with it can
// move it in and spare a copy.
bool has_heading(std::string text) {
    for (const auto& c : core::split_text_chapters(std::move(text), default_split_rule())) {
        if (c.has_heading) return true;
    }
    return false;
}

}  // namespace

// An unreadable or unrecognized file becomes an item with an error and does not fail the preview;
// only too many paths do, before a file is opened. Items keep the order of `paths`, one for each
// path.
AppResult<BatchTxtPreview> batch_txt_preview(const std::vector<std::string>& paths,
                                             const std::map<std::string, std::string>& encoding_overrides,
                                             const std::optional<std::string>& global_encoding,
                                             const std::optional<std::string>& mode) {
    if (paths.size() > BATCH_TXT_MAX_FILES) return store::app_fail("limit", "单次最多导入 200 个 TXT 文件");
    BatchTxtPreview p;
    // Only "separate" has a meaning of its own later on. A missing mode becomes "merge", and other
    // values are counted like a merge but handed back as given.
    p.mode = mode.value_or("merge");
    std::unordered_map<std::string, std::uint64_t> seen_titles;
    std::uint64_t importable = 0;
    for (const std::string& path : paths) {
        BatchTxtPreviewItem item;
        item.source_path = path;
        item.file_name = path_file_name(path).value_or("未命名.txt");
        // A file's title: the one a TXT this program exported names in its
        // head, else the file's name; numbered where it repeats one before.
        const auto number = [&](const std::string& title) {
            const std::uint64_t n = ++seen_titles[title];
            item.chapter_title = n == 1 ? title : fmt::format("{} ({})", title, n);
        };
        item.bytes = file_size(path);

        auto bytes = read_txt(path);
        if (!bytes) {
            number(base_title(path));
            item.status = "encoding-error";
            item.error_code = "READ_FAILED";
            item.error = "读取失败：" + bytes.error();
            p.items.push_back(std::move(item));
            continue;
        }
        // An override for this path replaces the global choice altogether. With a global "GB18030"
        // and an override of "auto", this one file goes back to detection.
        std::optional<std::string> encoding = global_encoding;
        if (auto it = encoding_overrides.find(path); it != encoding_overrides.end()) encoding = it->second;
        BatchDecoded d = batch_txt_decode(*bytes, encoding);
        // Swapping with an empty string gives the memory back at once, where clear() could keep
        // it. The raw bytes would otherwise stay beside the decoded text through the splitting
        // below.
        std::string().swap(*bytes);
        // Taking the head also removes it from the decoded text, so the word count and the search
        // for headings below see the body alone. Unrecognized text is not searched for a head, and
        // its title comes from the file name.
        const auto head = d.unrecognized ? std::nullopt : take_txt_export_head(d.decoded.text);
        number(head && !core::is_blank(head->title) ? std::string(core::trim(head->title)) : base_title(path));
        item.encoding_label = d.decoded.label;
        item.encoding_confidence = d.decoded.confidence;
        item.words = core::count_words(d.decoded.text);
        // The label from the failed guess is overwritten and `encoding` stays unset, so no guess
        // is offered as a usable choice. The words counted above stay on the item but do not reach
        // the total, and the file does not count as importable.
        if (d.unrecognized) {
            item.encoding_label = "编码未知";
            item.status = "encoding-error";
            item.error_code = "ENCODING_UNRECOGNIZED";
            item.error = "已尝试 UTF-8 / GB18030 / UTF-16 LE，仍无法解码";
            // The warning needs the file name, so it is built before the item is moved into the
            // list.
            p.warnings.push_back("「" + item.file_name + "」文本编码无法识别");
            p.items.push_back(std::move(item));
            continue;
        }
        item.encoding = d.decoded.encoding;
        // The decoded text is moved away here and must not be read afterwards; the words and the
        // encoding are taken from `d` before this.
        if (has_heading(std::move(d.decoded.text))) {
            item.status = "ready";
        } else {
            // This is a remark and not a refusal: the file still adds to the words and to the
            // importable count, and a commit brings it in as one chapter.
            item.status = "no-chapters";
            item.error_code = "NO_CHAPTER_MATCH";
            item.error = "未识别章节，将整本书作为单章节";
            p.warnings.push_back("「" + item.file_name + "」未识别章节，将整本书作为单章节");
        }
        p.total_words += item.words;
        ++importable;
        p.items.push_back(std::move(item));
    }
    // For three importable files this gives 3 in "separate" mode and 1 otherwise; with none it
    // gives 0 in both.
    p.estimated_books = p.mode == "separate" ? importable : (importable > 0 ? 1 : 0);
    // The suggested title is that of the first file listed, even one that could not be read. Being
    // first, it carries no number.
    if (!p.items.empty()) p.book_title = p.items.front().chapter_title;
    return p;
}

// `sourcePath`, `chapterTitle`, `mode` and `bookTitle` are spelled as the commit options read
// them, so a caller can pass these values back under the same keys.
void write_batch_txt_preview(json::Writer& w, const BatchTxtPreview& p) {
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& i : p.items) {
        w.begin_object();
        w.member("sourcePath", i.source_path);
        w.member("fileName", i.file_name);
        w.member("bytes", i.bytes);
        w.member("encoding", i.encoding);
        w.member("encodingLabel", i.encoding_label);
        w.member("encodingConfidence", i.encoding_confidence);
        w.member("words", i.words);
        w.member("status", i.status);
        w.member("errorCode", i.error_code);
        w.member("error", i.error);
        w.member("chapterTitle", i.chapter_title);
        w.end_object();
    }
    w.end_array();
    w.member("mode", p.mode);
    w.member("bookTitle", p.book_title);
    w.member("totalWords", p.total_words);
    w.member("estimatedBooks", p.estimated_books);
    w.key("warnings").begin_array();
    for (const auto& t : p.warnings) w.value(t);
    w.end_array();
    w.end_object();
}

// ---------------------------------------------------------------- commit options

namespace {

// The first `required` fields must be there: in the array form, that many
// values at least.
core::Result<void> required_present(const json::RecordShape& shape, const std::vector<bool>& seen,
                                    std::span<const json::Field> fields, std::size_t required,
                                    std::string_view expected) {
    // An array gives its fields by position, so a short one is reported by its length: one value
    // where two are required fails with a length of 1, not with the name of the missing field.
    if (shape.from_array && shape.array_len < required) {
        return core::fail(json::invalid_length(shape.array_len, expected));
    }
    // Checks by index, so the required fields must stand first in the field table.
    for (std::size_t i = 0; i < required; ++i) {
        if (!seen[i]) return core::fail(json::missing_field(fields[i].name));
    }
    return {};
}

// The index given to the callback is the field's place in the table, so the table and the switch
// must keep the same order. The path and the title are required; without the other two, the item
// keeps the struct's defaults.
core::Result<BatchTxtCommitItem> read_item(const json::Value& v) {
    static constexpr std::array<json::Field, 4> fields = {json::Field{"sourcePath"}, json::Field{"chapterTitle"},
                                                         json::Field{"encodingOverride"}, json::Field{"included"}};
    BatchTxtCommitItem item;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct BatchTxtCommitItem",
        [&](std::size_t i, const json::Value& f) {
            switch (i) {
                case 0: return json::read_into(item.source_path, f);
                case 1: return json::read_into(item.chapter_title, f);
                case 2: return json::read_into(item.encoding_override, f);
                default: return json::read_into(item.included, f);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto r = required_present(*shape, seen, fields, 2, "struct BatchTxtCommitItem with 4 elements"); !r) {
        return core::fail(r.error());
    }
    return item;
}

}  // namespace

// Only `items` is required, which is why it stands first in the table; the rest keep the struct's
// defaults when left out. The order of the table and of the switch must match here too.
core::Result<BatchTxtCommitOptions> read_batch_txt_commit_options(const json::Value& v) {
    static constexpr std::array<json::Field, 9> fields = {
        json::Field{"items"},      json::Field{"mode"},           json::Field{"bookId"},
        json::Field{"createBook"}, json::Field{"bookTitle"},      json::Field{"author"},
        json::Field{"globalEncoding"}, json::Field{"fixWrap"},    json::Field{"blankLines"}};
    BatchTxtCommitOptions o;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct BatchTxtCommitOptions",
        [&](std::size_t i, const json::Value& f) -> core::Result<void> {
            switch (i) {
                case 0: {
                    if (!f.is_array()) return core::fail(json::invalid_type(f, "a sequence"));
                    // The first bad item fails the whole record, so a commit does not start with
                    // part of the list.
                    for (const auto& e : f.array) {
                        auto item = read_item(e);
                        if (!item) return core::fail(item.error());
                        o.items.push_back(std::move(*item));
                    }
                    return {};
                }
                case 1: return json::read_into(o.mode, f);
                case 2: return json::read_into(o.book_id, f);
                case 3: return json::read_into(o.create_book, f);
                case 4: return json::read_into(o.book_title, f);
                case 5: return json::read_into(o.author, f);
                case 6: return json::read_into(o.global_encoding, f);
                case 7: return json::read_into(o.fix_wrap, f);
                default: return json::read_into(o.blank_lines, f);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto r = required_present(*shape, seen, fields, 1, "struct BatchTxtCommitOptions with 9 elements"); !r) {
        return core::fail(r.error());
    }
    return o;
}

// ---------------------------------------------------------------- commit

namespace {

// What one file gives to a commit. The head is kept apart from the text because its author and
// description belong to the book, not to the chapter.
struct Converted {
    std::string text;  // cleaned, without the head of a TXT this program exported
    bool is_traditional = false;
    std::optional<TxtExportHead> head;
};

// Read, decoded and cleaned, or none for a file to skip.
std::optional<Converted> convert(const BatchTxtCommitItem& item, const BatchTxtCommitOptions& o) {
    // An unreadable file and an unrecognized encoding both give none, so the caller can tell that
    // a file was skipped but not why.
    auto bytes = read_txt(item.source_path);
    if (!bytes) return std::nullopt;
    // The item's own encoding wins over the global one whenever it is set, even to "auto" or a
    // blank, which then means detection.
    BatchDecoded d = batch_txt_decode(*bytes, item.encoding_override ? item.encoding_override : o.global_encoding);
    if (d.unrecognized) return std::nullopt;
    std::string().swap(*bytes);
    // The head is taken from the text as decoded, before cleaning can join or drop the lines it is
    // made of.
    auto head = take_txt_export_head(d.decoded.text);
    return Converted{batch_txt_clean(d.decoded.text, o.fix_wrap, o.blank_lines), d.decoded.is_traditional,
                     std::move(head)};
}

// Builds a level 1 chapter without its place in the book: `sort_no` is set later, by stage_book.
Chapter new_chapter(std::string_view book_id, std::string title, std::string_view text, const std::string& now) {
    // Uses the title, so it must run before the title is moved into the chapter below.
    core::ParagraphHtml para = core::text_to_paragraph_html(text, title);
    Chapter c;
    c.id = core::new_uuid_v4();
    c.book_id = std::string(book_id);
    c.level = 1;
    c.title = std::move(title);
    c.content_html = std::move(para.html);
    c.content_text = std::move(para.text);
    // The word count and the checksum are taken from the cleaned text passed in, not from the
    // paragraph text stored in `content_text`.
    c.word_count = static_cast<std::int64_t>(core::count_words(text));
    c.checksum = core::sha256_hex(text);
    c.created_at = now;
    c.updated_at = now;
    return c;
}

// The draft supplies the id that callers read from the result; the identifier is made from a
// second random UUID and does not match that id.
Book new_batch_book(std::string title, std::string author, const std::string& now) {
    Book b = store::new_draft_book(now);
    b.title = std::move(title);
    b.author = std::move(author);
    b.identifier = "urn:uuid:" + core::new_uuid_v4();
    return b;
}

// The result points into the string held by `s`, so that string must outlive it.
std::optional<std::string_view> present(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Stages a new book (when given) or chapters for an existing one, in short
// steps that no listing shows until the book is published.
AppResult<store::StagedImport> stage_book(store::DbLender& db, store::AppState& state, const Book* new_book,
                                          std::string_view book_id, std::vector<Chapter>& chapters,
                                          std::stop_token stop) {
    // Stands in for the book that `begin` takes by reference when chapters go to an existing one;
    // the id passed beside it then names the target. For a new book no id is passed.
    Book placeholder;
    auto staged = store::StagedImport::begin(db, state.books_dir, new_book ? *new_book : placeholder,
                                             new_book ? std::nullopt : std::optional<std::string>(book_id),
                                             std::move(stop));
    if (!staged) return std::unexpected(store::staged_error(std::move(staged.error())));
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        // Numbers the staged chapters 1, 2, 3 in list order and writes this into the caller's
        // vector. These are places within the batch only; the base from publish_book puts them
        // behind what the book already has.
        chapters[k].sort_no = static_cast<std::int64_t>(k) + 1;
        if (auto r = staged->add_chapter(chapters[k]); !r) return std::unexpected(store::staged_error(std::move(r.error())));
    }
    return std::move(*staged);
}

// The last, short step: the chapters follow the book's last one, the figures
// are counted and the book shows.
AppResult<void> publish_book(store::StagedImport& staged, const Book* new_book) {
    // Both steps hold references to `staged` and `new_book`, which is sound because they are used
    // within the publish call below, while both are alive.
    store::PublishSteps steps;
    steps.sort_base = [&](store::Connection& conn) -> core::Result<std::int64_t> {
        // The target is looked up again at publishing time, because it may have gone since the
        // import began. A book that is itself still pending does not count as a target.
        auto exists = conn.query_row<std::int64_t>("SELECT 1 FROM books WHERE id = ?1 AND import_pending = 0",
                                                   [](const store::Statement& s) { return s.int64(0); },
                                                   staged.final_id());
        if (!exists) return core::fail(std::move(exists.error().message));
        if (!*exists) return core::fail("目标书籍不存在");
        // Gives the highest number among the shown chapters, or 0 for a book without any. With a
        // last chapter at 12, the batch's chapters 1 and 2 belong at 13 and 14.
        auto last = conn.query_row<std::int64_t>(
            "SELECT COALESCE(MAX(sort_no), 0) FROM chapters WHERE book_id = ?1 AND " +
                std::string(store::SHOWN_CHAPTER),
            [](const store::Statement& s) { return s.int64(0); }, staged.final_id());
        if (!last) return core::fail(std::move(last.error().message));
        return last->value_or(0);
    };
    steps.finish = [&](store::Connection& conn) -> core::Result<void> {
        // A new book holds nothing but the staged chapters, so the totals gathered while staging
        // are its figures. An existing book has earlier chapters too, and its figures are counted
        // afresh.
        if (new_book) {
            if (auto r = store::set_book_stats(conn, staged.final_id(), staged.words(), staged.reading_words()); !r) {
                return core::fail(std::move(r.error().message));
            }
        } else if (auto r = store::refresh_book_stats(conn, staged.final_id()); !r) {
            return core::fail(std::move(r.error().message));
        }
        return {};
    };
    if (auto r = staged.publish(steps); !r) return std::unexpected(store::staged_error(std::move(r.error())));
    return {};
}

// In a merge `book_ids` is filled even when no file could be imported, so `chapters` is what tells
// whether something was written. `skipped` holds the titles as the caller sent them.
struct Outcome {
    std::vector<std::string> book_ids;
    std::string book_title;
    std::uint64_t chapters = 0;
    std::int64_t words = 0;
    std::vector<std::string> skipped;
};

// Converts every file before the store is written to, so a stop during the loop leaves nothing
// behind. `included` must not be empty, since its first title is the fallback for the book's.
AppResult<Outcome> commit_merge(store::AppState& state, const BatchTxtCommitOptions& o,
                                const std::vector<const BatchTxtCommitItem*>& included, const std::string& task_id,
                                std::stop_token stop) {
    Outcome out;
    const std::string merge_title = o.book_title && !core::is_blank(*o.book_title)
                                        ? std::string(core::trim(*o.book_title))
                                        : included.front()->chapter_title;
    std::optional<Book> book;
    std::string book_id;
    // A wish for a new book wins over a given book id, and a missing id also leads to a new book.
    if (o.create_book || !o.book_id) {
        Book b = new_batch_book(merge_title, core::detect_author(present(o.author), std::nullopt, std::nullopt),
                                core::now_rfc3339());
        // The merged book starts without a template; commit_separate keeps what the draft brings.
        b.template_id.reset();
        book_id = b.id;
        out.book_title = merge_title;
        book = std::move(b);
    } else {
        book_id = *o.book_id;
        auto loaded = store::with_db(state, [&](store::Connection& c) { return store::load_book(c, book_id); });
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // A book that is not found is not refused at this point; only the title to report falls
        // back to the merge title.
        out.book_title = *loaded ? (*loaded)->title : merge_title;
    }

    std::vector<Chapter> chapters;
    bool took_head = false;
    const std::uint64_t total = included.size();
    for (std::size_t i = 0; i < included.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(store::staged_error(std::string(store::IMPORT_CANCELLED)));
        const BatchTxtCommitItem& item = *included[i];
        // Counts places in the list, skipped files included. If the second of three files is
        // skipped, an untitled third one is still called "第 3 章".
        const std::uint64_t n = i + 1;
        auto converted = convert(item, o);
        if (!converted) {
            out.skipped.push_back(item.chapter_title);
            continue;
        }
        std::string title = core::is_blank(item.chapter_title) ? fmt::format("第 {} 章", n)
                                                               : std::string(core::trim(item.chapter_title));
        // A new book takes its author (where none was typed) and description
        // from the head of the first file that has one.
        if (book && converted->head && !took_head) {
            took_head = true;
            book->author = core::detect_author(typed_or_head_author(o.author, converted->head), std::nullopt,
                                               std::nullopt);
            book->description = converted->head->description;
        }
        chapters.push_back(new_chapter(book_id, std::move(title), converted->text, core::now_rfc3339()));
        out.words += chapters.back().word_count;
        // Sent only for converted files, so the number can jump past a skipped one, and the last
        // report can stay below the total.
        emit_progress({task_id, "import", n, total, fmt::format("已解析第 {} / {} 章", n, total)});
    }
    out.chapters = chapters.size();
    out.book_ids.push_back(book_id);
    // Nothing is written when no file could be imported: no empty book is left.
    if (chapters.empty()) return out;

    store::StateLender db(state);
    // Staging waits until the loop is over, because the author and description a head may bring
    // are part of the book handed over here.
    auto staged = stage_book(db, state, book ? &*book : nullptr, book_id, chapters, std::move(stop));
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (auto r = publish_book(*staged, book ? &*book : nullptr); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Stages each file as a book of its own and publishes only after the loop has gone through the
// whole list. A stop or an error in that loop therefore returns before a book is published.
AppResult<Outcome> commit_separate(store::AppState& state, const BatchTxtCommitOptions& o,
                                   const std::vector<const BatchTxtCommitItem*>& included, const std::string& task_id,
                                   std::stop_token stop) {
    Outcome out;
    store::StateLender db(state);
    std::vector<store::StagedImport> staged;
    std::vector<Book> books;  // beside `staged`, at stable addresses once all are made
    staged.reserve(included.size());
    books.reserve(included.size());
    const std::uint64_t total = included.size();
    for (std::size_t i = 0; i < included.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(store::staged_error(std::string(store::IMPORT_CANCELLED)));
        const BatchTxtCommitItem& item = *included[i];
        const std::uint64_t n = i + 1;
        auto converted = convert(item, o);
        if (!converted) {
            out.skipped.push_back(item.chapter_title);
            continue;
        }
        std::string title =
            core::is_blank(item.chapter_title) ? std::string("未命名书籍") : std::string(core::trim(item.chapter_title));
        const std::string now = core::now_rfc3339();
        // The text itself is offered for finding the author here, since one file is one book; a
        // merge passes no text.
        Book book = new_batch_book(
            title, core::detect_author(typed_or_head_author(o.author, converted->head), converted->text, std::nullopt),
            now);
        if (converted->head) book.description = converted->head->description;
        book.language = converted->is_traditional ? "zh-TW" : "zh-CN";
        std::vector<Chapter> chapters{new_chapter(book.id, title, converted->text, now)};

        // Every book stays hidden until all are written: the batch is all or nothing.
        auto one = stage_book(db, state, &book, book.id, chapters, stop);
        if (!one) return std::unexpected(std::move(one.error()));
        // `staged` and `books` grow together and a skipped file enters neither, so index k means
        // the same book in both when publishing.
        staged.push_back(std::move(*one));
        books.push_back(std::move(book));
        out.book_ids.push_back(books.back().id);
        // Overwritten by each imported file, so the title reported is that of the last one: with
        // A, B and a skipped C it is B.
        out.book_title = title;
        ++out.chapters;
        out.words += chapters.front().word_count;
        emit_progress({task_id, "import", n, total, fmt::format("已导入 {} / {}", n, total)});
    }
    for (std::size_t k = 0; k < staged.size(); ++k) {
        if (auto r = publish_book(staged[k], &books[k]); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
}

json::Value text_list(const std::vector<std::string>& texts) {
    std::vector<json::Value> out;
    for (const auto& t : texts) out.push_back(json::Value::make_string(t));
    return json::Value::make_array(std::move(out));
}

}  // namespace

// Without a task the commit makes its own id and uses an empty stop token, which never reports a
// stop.
AppResult<TaskResult> batch_txt_commit(store::AppState& state, const BatchTxtCommitOptions& options,
                                       const TaskScope* task) {
    const std::string task_id = task ? task->id() : new_task_id();
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    std::vector<const BatchTxtCommitItem*> included;
    for (const auto& item : options.items) {
        // Points into `options.items`, which stays unchanged for the length of the call.
        if (item.included) included.push_back(&item);
    }
    // Both commit functions rely on this check; a merge reads the first item without looking.
    if (included.empty()) return store::app_fail("empty", "没有可导入的 TXT 文件");
    const bool separate = options.mode == "separate";

    auto outcome = separate ? commit_separate(state, options, included, task_id, stop)
                            : commit_merge(state, options, included, task_id, stop);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // A separate run that skipped every file has no ids, while a merge still has one and shows the
    // same case by zero chapters. Past this point the payload can read the first id.
    if (outcome->book_ids.empty() || outcome->chapters == 0) {
        return store::app_fail("ENCODING_UNRECOGNIZED", "所选文件编码无法识别或读取失败，请指定编码后重试");
    }

    TaskResult result;
    result.task_id = task_id;
    result.message = separate ? fmt::format("已导入 {} 本书籍（{} 字）", outcome->book_ids.size(), outcome->words)
                              : fmt::format("已合并写入 {} 章（{} 字）", outcome->chapters, outcome->words);
    result.payload = json::Value::make_object({
        {"bookId", json::Value::make_string(outcome->book_ids.front())},
        {"bookIds", text_list(outcome->book_ids)},
        {"bookTitle", json::Value::make_string(outcome->book_title)},
        {"booksCount", json::Value::make_uint(outcome->book_ids.size())},
        {"chapters", json::Value::make_uint(outcome->chapters)},
        {"skipped", text_list(outcome->skipped)},
        {"words", json::Value::make_uint(static_cast<std::uint64_t>(outcome->words))},
    });
    // Sent only on success; the error paths above return without it.
    emit_task_done(result);
    return result;
}

// ---------------------------------------------------------------- commands

namespace {

// The work is in the initializer, which registers both commands while the program's static objects
// are set up.
const bool registered = [] {
    register_command({"batch_txt_preview", Mode::Async, [](const Args& args, AppState&) {
                          auto paths = args.text_list("paths");
                          if (!paths) return Answer::arg_error(paths.error());
                          auto overrides = args.opt_text_map("encodingOverrides");
                          if (!overrides) return Answer::arg_error(overrides.error());
                          auto global = args.opt_text("globalEncoding");
                          if (!global) return Answer::arg_error(global.error());
                          auto mode = args.opt_text("mode");
                          if (!mode) return Answer::arg_error(mode.error());
                          // Overrides left out by the caller become an empty map, so the global
                          // encoding applies to every file.
                          return Answer::from(batch_txt_preview(*paths, overrides->value_or(std::map<std::string, std::string>{}), *global, *mode),
                                              write_batch_txt_preview);
                      }});
    register_command({"batch_txt_commit", Mode::Async, [](const Args& args, AppState& state) {
                          auto options = args.record<BatchTxtCommitOptions>("options", read_batch_txt_commit_options);
                          if (!options) return Answer::arg_error(options.error());
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          // Made only once the options have been read, so a malformed request
                          // starts no task. It must live until the commit returns, because the
                          // commit takes its id and stop token from it.
                          TaskScope task(*task_id);
                          return respond_task_result(batch_txt_commit(state, *options, &task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
