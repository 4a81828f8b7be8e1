/*
 * Turns one picked document file into either a preview or a stored book, and registers a preview
 * and a commit command for each document kind. Both paths start at load_import_source and parse
 * the file for themselves; the commit reuses nothing from an earlier preview. A preview ends as
 * JSON built from the parsed document, without touching the store. A commit goes on through the
 * check for doubts, the check for a cancel and the store's writer, reporting progress under one
 * task id, and answers with the writer's own counts.
 */
#include "src/commands/import_doc.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/import.hpp"
#include "epub-store/src/staging.hpp"
#include "src/commands/import_txt.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// The first `n` characters of a text, or all of it.
std::string first_chars(std::string_view s, std::size_t n) {
    // next_char moves pos past one whole character, so the cut never splits a multi-byte one:
    // "第一章" with n = 2 stops at byte 6 of 9. The size test ends the loop early for a text shorter
    // than n, and an empty text gives an empty string.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) core::next_char(s, pos);
    return std::string(s.substr(0, pos));
}

// The view borrows the string inside `s`, so the optional passed in must outlive every use of the
// result.
std::optional<std::string_view> present(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

store::AppResult<LoadedSource> load_import_source(std::string_view source_path) {
    const std::string path(source_path);
    auto bytes = store::read_picked_file(path, MAX_IMPORT_SOURCE_BYTES);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto doc = core::import_file(path, *bytes);
    // A reader fails with a bare message, which gets its code here; a failed read above already
    // carries an AppError and is passed on unchanged.
    if (!doc) return std::unexpected(store::new_app_error_owned("parse", std::move(doc.error())));
    // A document that names no title is called by its file, as a text file is.
    if (core::is_blank(doc->meta.title)) doc->meta.title = path_file_stem(path).value_or("");
    return LoadedSource{std::move(*doc), path_file_name(path).value_or("未命名")};
}

ImportPreview build_import_preview(std::string_view source_path, std::string_view file_name, std::string_view kind,
                                   const core::ImportedDocument& doc) {
    ImportPreview p;
    p.source_path = std::string(source_path);
    p.file_name = std::string(file_name);
    p.kind = std::string(kind);
    const core::ImportedMeta& m = doc.meta;
    p.title = m.title;
    p.author = m.author;
    p.language = m.language;
    p.description = m.description;
    p.publisher = m.publisher;
    p.date = m.date;
    p.isbn = m.isbn;
    p.chapters.reserve(doc.chapters.size());
    for (const auto& c : doc.chapters) {
        // Words are counted over the chapter's whole text, while only its first
        // IMPORT_PREVIEW_CHARS characters are kept as the excerpt. Two chapters of 1200 and 300
        // words thus add 1500 to total_words, however short their excerpts are.
        const std::string text = core::html_to_text(c.html);
        ImportPreviewChapter entry{c.title, core::count_words(text), first_chars(text, IMPORT_PREVIEW_CHARS),
                                   c.level};
        p.total_words += entry.chars;
        p.chapters.push_back(std::move(entry));
    }
    p.chapter_count = doc.chapters.size();
    p.images = doc.images.size();
    p.warnings = doc.warnings;
    p.doubts = doc.doubts;
    return p;
}

void write_import_preview(json::Writer& w, const ImportPreview& p) {
    w.begin_object();
    w.member("sourcePath", p.source_path);
    w.member("fileName", p.file_name);
    w.member("kind", p.kind);
    w.member("title", p.title);
    w.member("author", p.author);
    w.member("language", p.language);
    w.member("description", p.description);
    w.member("publisher", p.publisher);
    w.member("date", p.date);
    w.member("isbn", p.isbn);
    w.member("chapterCount", p.chapter_count);
    w.member("totalWords", p.total_words);
    w.member("images", p.images);
    w.key("chapters");
    write_preview_chapters(w, p.chapters);
    w.key("warnings").begin_array();
    for (const auto& t : p.warnings) w.value(t);
    w.end_array();
    // What the commit asks the user to confirm, as one text; null when nothing.
    w.key("doubt");
    if (p.doubts.empty()) {
        w.null();
    } else {
        // Two doubts "a" and "b" become one string with a line break between them, the same
        // joining that run_import_commit uses when it refuses the file.
        w.value(fmt::format("{}", fmt::join(p.doubts, "\n")));
    }
    w.end_object();
}

Answer respond_import_preview(const store::AppResult<ImportPreview>& outcome) {
    return Answer::from(outcome, write_import_preview);
}

store::AppResult<ImportPreview> run_import_preview(std::string_view source_path, std::string_view kind) {
    auto loaded = load_import_source(source_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return build_import_preview(source_path, loaded->file_name, kind, loaded->doc);
}

// The writer reports failures as plain text, so a cancel is recognised only by exact equality with
// store::IMPORT_CANCELLED. A cancel message with anything added to it would be answered as
// "import".
store::AppError import_failure(std::string message) {
    if (message == store::IMPORT_CANCELLED) return store::new_app_error_owned("cancelled", std::move(message));
    return store::new_app_error_owned("import", std::move(message));
}

store::AppResult<TaskResult> commit_imported_document(const std::string& task_id, const core::ImportedDocument& doc,
                                                      const ImportOptions& options, store::AppState& state,
                                                      std::string_view kind, std::stop_token stop) {
    emit_progress_step(task_id, "parse", 1,
                       fmt::format("解析到 {} 章、{} 张图片", doc.chapters.size(), doc.images.size()));

    store::ImportTarget target;
    // A title given in the options wins unless it is blank: "  " falls through to the document's
    // own title. The option is handed on as typed, while the document's title goes through
    // non_empty_trimmed.
    if (options.book_title && !core::is_blank(*options.book_title)) {
        target.title = options.book_title;
    } else {
        target.title = store::non_empty_trimmed(doc.meta.title);
    }
    target.author = core::detect_author(present(options.author), std::nullopt, doc.meta.author);
    if (auto id = options.target_book_id()) target.book_id = std::string(*id);
    target.append = options.append;

    // The writer takes the database lock step by step, never for the whole import.
    store::StateLender db(state);
    auto written = store::import_document(db, state.books_dir, doc, target, stop);
    if (!written) {
        // Tested before the general failure, since a poisoned connection has its own error and
        // would otherwise be answered as a plain "import" failure.
        if (state.conn.is_poisoned()) return std::unexpected(store::poisoned_lock_error());
        return std::unexpected(import_failure(std::move(written.error())));
    }

    // Sent after import_document has returned successfully, so step 2 means the book is written. A
    // failed or cancelled import returns above and never reports it.
    emit_progress_step(task_id, "write", 2, "写入数据库");
    TaskResult result;
    result.task_id = task_id;
    // A comic's chapters are its pages, pictures without words.
    result.message = kind == "comic" ? fmt::format("已导入 {} 页（{} 张图片）", written->chapters, written->images)
                                     : fmt::format("已导入 {} 章（{} 字）", written->chapters, written->words);
    // The id, title and counts come from what the writer stored, not from `doc`, so they can
    // differ from the parsed chapters and images.
    result.payload = json::Value::make_object({
        {"bookId", json::Value::make_string(written->book.id)},
        {"bookTitle", json::Value::make_string(written->book.title)},
        {"chapters", json::Value::make_uint(written->chapters)},
        {"images", json::Value::make_uint(written->images)},
        {"kind", json::Value::make_string(std::string(kind))},
        {"words", json::Value::make_int(written->words)},
    });
    // What was left out (pictures that are none, unreadable files) is said
    // with the result too: the commit may differ from what the preview saw.
    if (!written->warnings.empty()) {
        // The key is added only when there is something to say; whoever reads the payload must
        // take a missing "warnings" as none.
        std::vector<json::Value> warnings;
        for (const std::string& w : written->warnings) warnings.push_back(json::Value::make_string(w));
        result.payload.object.emplace_back("warnings", json::Value::make_array(std::move(warnings)));
    }
    return result;
}

store::AppResult<TaskResult> run_import_commit(std::string_view source_path, const ImportOptions& options,
                                               store::AppState& state, std::string_view kind,
                                               const TaskScope* task, bool import_anyway) {
    const std::string task_id = task ? task->id() : new_task_id();
    // A default-constructed stop_token has no stop source behind it, so stop_requested() stays
    // false and an import without a task runs to its end.
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    emit_progress_step(task_id, "read", 0, "读取文件");
    auto loaded = load_import_source(source_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // As a text file's import: a file read doubtfully is imported only once
    // the user has seen why.
    if (!loaded->doc.doubts.empty() && !import_anyway) {
        return store::app_fail("low_confidence", fmt::format("{}确认仍要导入时，请选择“仍要导入”。",
                                                             fmt::join(loaded->doc.doubts, "\n")));
    }
    // Loading takes no stop token, so a cancel made while the file is read or parsed is first
    // noticed here, before any writing. Going through import_failure gives it the same "cancelled"
    // code as a cancel during the write.
    if (stop.stop_requested()) return std::unexpected(import_failure(std::string(store::IMPORT_CANCELLED)));
    return commit_imported_document(task_id, loaded->doc, options, state, kind, stop);
}

namespace {

// The reader is chosen by the file's extension; the kind only labels the
// preview and the result.
void register_document_kind(std::string_view kind) {
    // The handlers run long after this call, so each captures its own copy of the string rather
    // than the caller's view.
    const std::string k(kind);
    register_command({"import_" + k + "_preview", Mode::Async, [k](const Args& args, AppState&) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          return respond_import_preview(run_import_preview(*path, k));
                      }});
    register_command({"import_" + k + "_commit", Mode::Async, [k](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          KORDO_ARG(options, arg_import_options(args));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          KORDO_ARG(anyway, args.opt_boolean("importAnyway"));
                          // Lives until the handler returns, which covers the whole import that
                          // uses its address for the task id and the stop token.
                          TaskScope task(*task_id);
                          // A call without importAnyway counts as false, so a doubtful file is
                          // refused until the caller sends true.
                          return respond_task_result(
                              run_import_commit(*path, *options, state, k, &task, anyway->value_or(false)));
                      }});
}

// The constant exists for its initialiser, which runs during static initialisation and registers
// the commands without a call from elsewhere. Each kind yields two names, "html" giving
// import_html_preview and import_html_commit. "comic" must keep this spelling, because
// commit_imported_document compares against it to word the result in pages.
const bool registered = [] {
    for (std::string_view kind : {"html", "epub", "docx", "mobi", "comic"}) register_document_kind(kind);
    return true;
}();

}  // namespace

}  // namespace kordo::app
