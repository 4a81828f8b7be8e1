/*
 * Turns a stored book into an AZW3 or a MOBI file and registers a command for each. Both exports
 * run through one template that loads the book, reads its picture files, prepares the target,
 * calls a writer passed in as a lambda and records the finished file. The lambdas differ only in
 * the core writer they call and in the style they hand it. The writer consumes the loaded
 * chapters, so whatever is reported afterwards comes from the writer's own result.
 */
#include "src/commands/export_kindle.hpp"

#include <fmt/format.h>

#include "epub-core/src/azw3.hpp"
#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/mobi.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
using store::AppResult;
using store::Connection;
using store::DbResult;

// An option acts only when it is true: a vertical book stays vertical when `vertical` is false,
// and an unset `force_indent` counts as false, so neither can switch off what the book has set.
core::Typography azw3_typography(const core::Typography& book, const ExportOptions& options) {
    core::Typography t = book;
    if (options.vertical) t.vertical = true;
    if (options.force_indent.value_or(false)) t.force_indent = true;
    return t;
}

namespace {

// Both views point at string literals in the calls below, so the struct owns no text and can be
// copied freely.
struct KindleFormat {
    std::string_view name;   // the exports row's format
    std::string_view label;  // as the message shows it
};

// Loads the book and its cover, runs the writer and records the export. The
// writer may take the loaded chapters: nothing reads them after it.
template <class Write>
AppResult<TaskResult> run_kindle_export(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                        KindleFormat format, const TaskScope& task, Write write) {
    const std::string& task_id = task.id();
    auto loaded = load_for_export(state, book_id, true);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::optional<core::KindleCover> cover;
    if (loaded->cover) {
        // A cover that cannot be read is left out without a word.
        if (auto bytes = read_book_file(state, loaded->book.id, loaded->cover->rel_path)) {
            // Only the bytes are moved; the type and path are copied, because `loaded` still goes
            // to the writer as a whole.
            cover = core::KindleCover{std::move(*bytes), loaded->cover->mime, loaded->cover->rel_path};
        }
    }
    std::vector<core::EpubImage> pictures;
    for (const auto& row : loaded->images) {
        if (auto bytes = read_book_file(state, loaded->book.id, row.rel_path)) {
            // An image that cannot be read is skipped like the cover, so the writer may get fewer
            // pictures than the book has rows.
            pictures.push_back({row.rel_path, row.mime, std::move(*bytes)});
        }
    }

    const fs::path target{std::string(out_path)};
    // Comes before the writer because it may refuse the target, and a refusal here means nothing
    // has been written.
    if (auto r = prepare_target(state, target); !r) return std::unexpected(std::move(r.error()));
    // The Kindle writers run in one piece: a cancel is honoured until they start.
    if (task.cancelled()) return std::unexpected(cancelled_error());
    auto written = write(*loaded, cover, pictures, target);
    if (!written) return std::unexpected(store::new_app_error_owned("export", std::move(written.error())));

    // Reached only after the writer has succeeded, so a failed export leaves no record. A failure
    // to record is answered as the failure of the export.
    if (auto r = record_export(state, book_id, format.name, out_path, written->bytes); !r)
        return std::unexpected(std::move(r.error()));

    TaskResult result;
    result.task_id = task_id;
    result.message = fmt::format("已生成 {}（{} 章）", format.label, written->chapters);
    // The message above has already read the chapter count, and only the warnings are moved out of
    // `written`; the path is copied.
    result.payload = export_result_payload(
        ExportResult{written->bytes, written->chapters, written->path, std::move(written->warnings)});
    return result;
}

}  // namespace

AppResult<TaskResult> run_export_azw3(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                      const std::optional<ExportOptions>& given, const TaskScope& task) {
    // Without options the defaults apply: not vertical, no forced indent and empty extra CSS,
    // which leaves the book's own style unchanged.
    const ExportOptions options = given.value_or(ExportOptions{});
    return run_kindle_export(
        state, book_id, out_path, {"azw3", "AZW3"}, task,
        [&](LoadedBook& b, const std::optional<core::KindleCover>& cover,
            const std::vector<core::EpubImage>& pictures, const fs::path& target) {
            // The book's CSS goes first, so that of two equally specific rules the one from the
            // options wins. The newline keeps the last line of one from running into the first
            // line of the other.
            const std::string css = b.book.extra_css + "\n" + options.extra_css;
            return core::write_azw3(epub_book_of(b.book), epub_chapters_of(std::move(b.chapters)),
                                    azw3_typography(b.book.typography, options), css, cover, pictures, target);
        });
}

AppResult<TaskResult> run_export_mobi(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                      const TaskScope& task) {
    return run_kindle_export(
        state, book_id, out_path, {"mobi", "MOBI"}, task,
        [&](LoadedBook& b, const std::optional<core::KindleCover>& cover,
            const std::vector<core::EpubImage>& pictures, const fs::path& target) {
            // MOBI takes the book's typography as it is and gets no CSS at all, which is why its
            // command reads no options.
            return core::write_mobi(epub_book_of(b.book), epub_chapters_of(std::move(b.chapters)), b.book.typography, cover,
                                    pictures, target);
        });
}

namespace {

// The lambda runs while the program's static objects are being initialised; the constant exists
// only to give it a place to run.
const bool registered = [] {
    register_command({"export_azw3", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(book_id, args.text("bookId"));
                          KORDO_ARG(out_path, args.text("outPath"));
                          KORDO_ARG(options, args.opt_record<ExportOptions>("options", read_export_options));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(run_export_azw3(state, *book_id, *out_path, *options, task));
                      }});
    register_command({"export_mobi", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(book_id, args.text("bookId"));
                          KORDO_ARG(out_path, args.text("outPath"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(run_export_mobi(state, *book_id, *out_path, task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
