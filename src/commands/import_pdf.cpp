/*
 * Checks whether a PDF can be imported as text and registers the PDF commands. The check reads the
 * file, analyses its bytes and answers with the findings as JSON. Preview and commit do no PDF
 * work here: they pass the path and the kind "pdf" to the shared document import, and commit adds
 * the options, the application state and a task scope.
 */
#include "src/commands/import_pdf.hpp"

#include <utility>

#include "epub-store/src/files.hpp"
#include "src/app/command.hpp"
#include "src/commands/import_doc.hpp"

namespace kordo::app {

store::AppResult<core::PdfAnalysis> import_pdf_check(std::string_view source_path) {
    auto bytes = store::read_picked_file(source_path, MAX_IMPORT_SOURCE_BYTES, "");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto analysis = core::analyse_pdf(*bytes);
    if (!analysis) return std::unexpected(store::new_app_error_owned("import", std::move(analysis.error())));
    // The function returns another type than the local result, so without the move the analysis
    // would be copied out of it.
    return std::move(*analysis);
}

void write_pdf_check(core::json::Writer& w, const core::PdfAnalysis& a) {
    w.begin_object();
    w.member("pageCount", a.page_count);
    w.member("textPages", a.text_pages);
    w.member("charCount", a.char_count);
    w.member("imageCount", a.image_count);
    w.member("hasTextLayer", a.has_text_layer);
    w.member("isScanned", a.is_scanned);
    w.member("encrypted", a.encrypted);
    w.member("pageWidth", a.page_width);
    w.member("pageHeight", a.page_height);
    w.member("isLongStrip", a.is_long_strip);
    w.member("sampleText", a.sample_text);
    w.member("message", a.message);
    w.end_object();
}

namespace {

// The constant exists for its initialiser: running the lambda during static initialisation is what
// registers the commands.
const bool registered = [] {
    register_command({"import_pdf_check", Mode::Async, [](const Args& args, AppState&) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          return Answer::from(import_pdf_check(*path), write_pdf_check);
                      }});
    register_command({"import_pdf_preview", Mode::Async, [](const Args& args, AppState&) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          return respond_import_preview(run_import_preview(*path, "pdf"));
                      }});
    register_command({"import_pdf_commit", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("sourcePath"));
                          // Options and task id are read before the task scope is made, so a
                          // malformed argument ends the call with no task begun.
                          KORDO_ARG(options, arg_import_options(args));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          // The import borrows this scope by pointer; as a local of the handler it
                          // outlives the whole run.
                          TaskScope task(*task_id);
                          return respond_task_result(run_import_commit(*path, *options, state, "pdf", &task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
