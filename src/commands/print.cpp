// Printing a finished export (the book itself when it can be found, else the
// PDF file) and the printer list.

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-pdf/src/printing.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/commands/export_pdf.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
using store::AppResult;
using store::Connection;
using store::DbResult;

namespace {

// The book of the newest export at exactly this path; none on any failure.
std::optional<std::string> book_of_export(AppState& state, std::string_view path) {
    // The result has two layers: the outer one fails when the query can't run, the inner one is
    // empty when no export has this path.
    auto found = with_db(state, [&](Connection& c) -> DbResult<std::optional<std::string>> {
        return c.query_row<std::string>(
            "SELECT book_id FROM exports WHERE path = ?1 ORDER BY created_at DESC LIMIT 1",
            [](const store::Statement& s) { return s.text(0); }, path);
    });
    // Both cases end as "no book", so a failed lookup doesn't stop the print: the caller goes on
    // to treat the path as a file.
    if (!found || !*found) return std::nullopt;
    return std::move(**found);
}

// Goes by the name alone and never opens the file. "a.PDF" passes, while a file called just ".pdf"
// does not, since std::filesystem sees no extension in it.
bool is_pdf_name(const fs::path& path) {
    const std::string ext = path.extension().string();
    return core::ascii_lower(ext) == ".pdf";
}

// Tries the book first, rendered afresh to HTML from the store, and falls back to the file at
// `path` only when no book can be loaded. The text returned on success names what was sent and the
// printer.
AppResult<std::string> run_print_book(AppState& state, std::string_view path, const std::optional<std::string>& given,
                                      const pdf::PrintOptionsInput& options) {
    std::optional<std::string> book_id;
    // A given id wins over the export record, and a blank one counts as not given. If the given id
    // turns out to be unknown, the record is not tried as a second chance.
    if (given && !core::is_blank(*given)) book_id = *given;
    else book_id = book_of_export(state, path);
    const std::string printer = pdf::printer_label(options);

    std::optional<LoadedBook> loaded;
    if (book_id) {
        auto l = load_for_export(state, *book_id, true);
        // Only "not_found" may fall through to the file. Any other error ends the command, so a
        // store that can't be read is not mistaken for a deleted book.
        if (l) loaded = std::move(*l);
        else if (l.error().code != "not_found") return std::unexpected(std::move(l.error()));
    }
    // Reached with no id at all, or with an id whose book is gone.
    if (!loaded) {
        const fs::path file{std::string(path)};
        if (!is_pdf_name(file)) {
            return store::app_fail("validation",
                                   "找不到该导出记录对应的原书内容，且该文件不是 PDF；请重新生成后再打印。");
        }
        if (auto r = pdf::spawn_file_print(file, options); !r) {
            return std::unexpected(store::new_app_error_owned("export", std::move(r.error())));
        }
        std::string name = file.filename().string();
        if (name.empty() || !core::is_valid_utf8(name)) name = std::string(path);
        return fmt::format("已发送 {} 到打印机：{}", name, printer);
    }
    // The pictures and the chapter count must be taken before the chapters are moved out of
    // `loaded` below; a count read afterwards could no longer be relied on for the message.
    const PrintPictures pictures = print_pictures_of(state, *loaded);
    const std::size_t chapters = loaded->chapters.size();
    const std::string title = loaded->book.title;
    std::string html = pdf::build_print_html(epub_book_of(loaded->book), epub_chapters_of(std::move(loaded->chapters)),
                                             loaded->book.typography, pictures.cover, pdf::print_layout_of(options),
                                             pictures.images);
    // The HTML is handed over for good, but the title is passed without a move because the success
    // message still needs it.
    if (auto r = pdf::spawn_html_print(std::move(html), title, options); !r) {
        return std::unexpected(store::new_app_error_owned("export", std::move(r.error())));
    }
    return fmt::format("已发送《{}》（{} 章）到打印机：{}", title, chapters, printer);
}

void write_printer(core::json::Writer& w, const pdf::PrinterInfo& p) {
    w.begin_object().member("name", p.name).member("isDefault", p.is_default).member("status", p.status).end_object();
}

// Initialising this constant is what runs the registrations, at program start-up; its value is not
// read here.
const bool registered = [] {
    register_command({"print_book", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("path"));
                          // May be absent, in which case the book is looked up by path.
                          KORDO_ARG(book_id, args.opt_text("bookId"));
                          KORDO_ARG(options, args.record<pdf::PrintOptionsInput>("options", pdf::read_print_options));
                          return Answer::from(run_print_book(state, *path, *book_id, *options),
                                              [](core::json::Writer& w, const std::string& s) { w.value(s); });
                      }});
    register_command({"list_printers", Mode::Async, [](const Args&, AppState&) {
                          auto printers = pdf::list_printers();
                          // Rewraps the plain error under the code "system". The first branch
                          // names the full type so that both branches of the conditional agree on
                          // it.
                          AppResult<std::vector<pdf::PrinterInfo>> r =
                              printers ? AppResult<std::vector<pdf::PrinterInfo>>(std::move(*printers))
                                       : std::unexpected(store::new_app_error_owned("system", std::move(printers.error())));
                          // An empty list is written as [], so having no printers is a success and
                          // not an error.
                          return Answer::from(r, [](core::json::Writer& w, const std::vector<pdf::PrinterInfo>& list) {
                              w.begin_array();
                              for (const auto& p : list) write_printer(w, p);
                              w.end_array();
                          });
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
