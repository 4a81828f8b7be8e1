// The OCR commands of the front end: engine status, installation and
// removal, the cache check, the PDF-OCR preview and commit, and the DOCX export.

#include <fmt/format.h>

#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "src/app/command.hpp"
#include "src/commands/import_doc.hpp"
#include "src/commands/import_options.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_docx.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_pipeline.hpp"
#include "src/commands/ocr/ocr_render.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace {

// A path ending in a slash has no last component, and a name on disk need not be UTF-8; both get
// the fixed name, so the preview has a readable one to show.
std::string preview_file_name(std::string_view source_path) {
    const fs::path p{std::string(source_path)};
    const std::string name = p.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return "扫描电子书.pdf";
    return name;
}

// Looks for a result already held in the temp slot before it runs the pipeline. What it finds is
// copied from, not moved out, because import_pdf_ocr_commit looks up the same slot with the same
// key.
store::AppResult<ImportPreview> import_pdf_ocr_preview(store::AppState& state, const std::string& source_path,
                                                       const std::optional<OcrOptions>& options,
                                                       const std::optional<core::SplitRule>& rule, bool force_rerun,
                                                       const TaskScope& task) {
    // The held text and the cached pages must both go: with either left, the steps below could
    // answer with the earlier recognition instead of a new one.
    if (force_rerun) {
        clear_ocr_temp_text();
        const OcrIdentity id = ocr_identity(state.root, source_path, options);
        // Removed only as the cache's own folder, never where a link leads.
        if (id.entry) remove_stored_quietly(state.root, *id.entry);
    }
    std::optional<core::ImportedDocument> doc;
    const OcrIdentity id = ocr_identity(state.root, source_path, options);
    // Without a fingerprint there is no key to look up, so an unreadable source goes straight to
    // the pipeline, which reports the error. The block also ends the slot's life before the
    // pipeline starts, so it is not held during a long run.
    if (id.fingerprint) {
        auto slot = lock_ocr_temp_slot();
        // The key holds the path, the file state and the normalised options, but not the split
        // rule. A preview with another rule thus reuses the recognised text and only splits it
        // anew.
        if (auto t = slot.find({source_path, *id.fingerprint, id.language, id.layout})) {
            doc = core::ocr_text_to_document(read_ocr_temp_text(*t), t->title, t->notes, rule, t->images, t->set_apart);
        }
    }
    if (!doc) {
        auto ran = run_ocr_pipeline(task.id(), source_path, options, rule, state, task.token());
        if (!ran) return std::unexpected(std::move(ran.error()));
        doc = std::move(*ran);
    }
    return build_import_preview(source_path, preview_file_name(source_path), "pdf", *doc);
}

// The first page rendered alone, as the book's cover; nothing when it cannot be made.
void add_first_page_cover(store::AppState& state, const std::string& source_path, core::ImportedDocument& doc) {
    // A cover the document already has is kept, and nothing is rendered.
    if (doc.cover) return;
    // The fresh UUID gives each call a folder of its own, so two imports at once do not mix or
    // remove each other's page.
    const fs::path folder = state.root / fmt::format("pdf-cover-{}", core::new_uuid_v4());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return;
    auto pages = render_pdf_pages(source_path, folder, 1, std::nullopt);
    std::optional<std::string> bytes;
    // The picture must be in memory before the next line removes its folder. The removal also
    // comes before the checks for failure, so a failed rendering leaves no folder behind.
    if (pages && !pages->empty()) bytes = read_whole_file(pages->front());
    remove_stored_quietly(state.root, folder);
    if (!bytes || bytes->empty()) return;
    doc.images.push_back({"pdf-cover.png", "image/png", "png", std::move(*bytes), std::nullopt});
    // The cover is a position in `images`, so it is taken after the push: with three pictures
    // before, the new one is at index 3.
    doc.cover = doc.images.size() - 1;
}

// Uses the result a preview left in the slot when the path, file state and options are still the
// same, else runs the pipeline itself. Either way the document then gets its cover and goes to
// commit_imported_document.
store::AppResult<TaskResult> import_pdf_ocr_commit(store::AppState& state, const std::string& source_path,
                                                   const ImportOptions& options,
                                                   const std::optional<OcrOptions>& ocr_options,
                                                   const TaskScope& task) {
    const std::string& task_id = task.id();
    const std::optional<core::SplitRule>& rule = options.rule;
    std::optional<core::ImportedDocument> doc;
    const OcrIdentity id = ocr_identity(state.root, source_path, ocr_options);
    if (id.fingerprint) {
        auto slot = lock_ocr_temp_slot();
        if (auto t = slot.take({source_path, *id.fingerprint, id.language, id.layout})) {
            // The text is read first, because the next line deletes the file that holds it. The
            // commit uses the result up, so its notes and pictures are moved instead of copied.
            std::string text = read_ocr_temp_text(*t);
            remove_quietly(t->temp_path);
            doc = core::ocr_text_to_document(text, t->title, std::move(t->notes), rule, std::move(t->images),
                                             std::move(t->set_apart));
        }
    }
    if (!doc) {
        auto ran = run_ocr_pipeline(task_id, source_path, ocr_options, rule, state, task.token());
        if (!ran) return std::unexpected(std::move(ran.error()));
        // Reached only when the run succeeded; the document in `ran` now carries the result, so
        // the held text is dropped. After a failed run the return above skips this.
        clear_ocr_temp_text();
        doc = std::move(*ran);
    }
    // Making the cover takes no stop token, so a cancel is checked before that work begins; the
    // commit after it gets the token again.
    if (task.cancelled()) return std::unexpected(cancelled_error());
    add_first_page_cover(state, source_path, *doc);
    return commit_imported_document(task_id, *doc, options, state, "pdf", task.token());
}

// The status query, the removal and both installations answer with the same record, so the front
// end can refresh its view from any of them.
Answer status_answer(const store::AppResult<OcrEngineStatus>& r) { return Answer::from(r, write_ocr_engine_status); }

// The value is not used: initialising it runs the lambda, which registers the commands along with
// the program's other static objects. Nothing outside this unit can name it, so if the unit sits
// in a static library the linker must be told to keep it.
const bool registered = [] {
    register_command({"get_ocr_status", Mode::Async, [](const Args&, AppState& state) {
                          return status_answer(ocr_engine_status(state));
                      }});
    register_command({"remove_ocr_engine", Mode::Async, [](const Args&, AppState& state) {
                          return status_answer(remove_ocr_engine(state));
                      }});
    register_command({"install_ocr_engine_local", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("zipPath"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          // The scope must live until the handler returns, since the call below
                          // works with its token.
                          TaskScope task(*task_id);
                          return status_answer(install_ocr_engine_local(state, *path, task.token()));
                      }});
    register_command({"install_ocr_engine", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(url, args.opt_text("url"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return status_answer(install_ocr_engine(state, *url, task.id(), task.token()));
                      }});
    register_command({"check_ocr_cache", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          KORDO_ARG(options, arg_ocr_options(args));
                          // The check has no failure of its own, so its status is wrapped as a
                          // successful result to fit Answer::from.
                          return Answer::from(store::AppResult<OcrCacheStatus>(check_ocr_cache(state.root, *path, *options)),
                                              write_ocr_cache_status);
                      }});
    register_command({"import_pdf_ocr_preview", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          KORDO_ARG(options, arg_ocr_options(args));
                          KORDO_ARG(rule, args.opt_record<core::SplitRule>("splitRule", core::read_split_rule));
                          KORDO_ARG(force, args.opt_boolean("forceRerun"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          // `force` holds an optional, and a call without "forceRerun" counts as
                          // false, so cached work is kept unless the caller asks otherwise.
                          return respond_import_preview(
                              import_pdf_ocr_preview(state, *path, *options, *rule, force->value_or(false), task));
                      }});
    register_command({"import_pdf_ocr_commit", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          // The split rule comes inside the import options here, not as the
                          // separate "splitRule" argument the preview takes. For the same chapters
                          // as in the preview, the caller must send the same rule in both.
                          KORDO_ARG(options, arg_import_options(args));
                          KORDO_ARG(ocr, arg_ocr_options(args));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(import_pdf_ocr_commit(state, *path, *options, *ocr, task));
                      }});
    // Takes no "taskId" and passes no stop token on, unlike the preview and the commit. The answer
    // is a single JSON string.
    register_command({"export_ocr_docx", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          KORDO_ARG(options, arg_ocr_options(args));
                          KORDO_ARG(out, args.text("outPath"));
                          return Answer::from(export_ocr_docx(state, *path, *options, *out),
                                              [](core::json::Writer& w, const std::string& s) { w.value(s); });
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
