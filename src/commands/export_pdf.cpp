#include "src/commands/export_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/text.hpp"
#include "epub-pdf/src/engine.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
using store::AppResult;
using store::Connection;
using store::DbResult;

namespace {

// A picture as the picture check reads it: its type from its content (never
// the name or the stored type), an SVG as made harmless. None for a file that
// is no picture, with the reason in `skipped`.
std::optional<pdf::PrintCover> checked_picture(const store::AppState& state, const LoadedBook& loaded,
                                               const AssetRow& row, std::string_view name,
                                               std::vector<std::string>* skipped) {
    auto bytes = read_book_file(state, loaded.book.id, row.rel_path);
    if (!bytes || bytes->empty()) return std::nullopt;
    auto checked = core::safe_picture(core::as_text(*bytes));
    if (!checked) {
        if (skipped != nullptr) skipped->push_back(core::image_skipped(name, checked.error()));
        return std::nullopt;
    }
    if (checked->rewritten) bytes->assign(checked->rewritten->begin(), checked->rewritten->end());
    return pdf::PrintCover{std::string(checked->kind.mime), std::move(*bytes)};
}

}  // namespace

PrintPictures print_pictures_of(const store::AppState& state, const LoadedBook& loaded,
                                std::vector<std::string>* skipped) {
    PrintPictures out;
    // The cover is read and checked once: a chapter that shows it as well
    // takes the same picture (a refused cover is warned about as the cover).
    if (loaded.cover) {
        out.cover = checked_picture(state, loaded, *loaded.cover, "封面", skipped);
        if (out.cover) out.images.emplace(loaded.cover->rel_path, *out.cover);
    }
    std::set<std::string, std::less<>> refused;
    for (const AssetRow& row : loaded.images) {
        if (out.images.contains(row.rel_path) || refused.contains(row.rel_path)) continue;
        const std::string name = fs::path(row.rel_path).filename().string();
        auto picture = checked_picture(state, loaded, row, name, skipped);
        if (!picture) {
            refused.insert(row.rel_path);
            continue;
        }
        out.images.emplace(row.rel_path, std::move(*picture));
    }
    return out;
}

AppResult<TaskResult> run_export_pdf(store::AppState& state, std::string_view book_id, std::string_view out_path,
                                     const TaskScope& task) {
    const std::string& task_id = task.id();
    // A scale fine enough for the bar to move while the browser lays the book out.
    constexpr std::uint64_t STEPS = 100;
    constexpr std::uint64_t PRINT_FROM = 10;
    constexpr std::uint64_t PRINT_SPAN = 80;
    emit_progress({task_id, "render", 0, STEPS, "准备章节"});
    auto loaded = load_for_export(state, book_id, true);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<std::string> skipped;
    const PrintPictures pictures = print_pictures_of(state, *loaded, &skipped);
    const std::size_t chapter_count = loaded->chapters.size();

    const fs::path target{std::string(out_path)};
    if (auto r = prepare_target(state, target); !r) return std::unexpected(std::move(r.error()));
    // The browser lays out and prints the whole book in one call, which tells
    // nothing of its pages: the bar moves with the time taken against the time
    // a book of this size is given, slowing as it nears the end, and the
    // message counts the seconds.
    const pdf::PdfExportControl control{
        task.token(),
        [&] { emit_progress({task_id, "print", PRINT_FROM, STEPS, fmt::format("排版并打印 {} 章", chapter_count)}); },
        [&](pdf::Clock::duration elapsed, pdf::Clock::duration expected) {
            const double e = std::chrono::duration<double>(elapsed).count();
            const double x = std::max(1.0, std::chrono::duration<double>(expected).count());
            const auto current = PRINT_FROM + static_cast<std::uint64_t>(static_cast<double>(PRINT_SPAN) * e / (e + x));
            emit_progress({task_id, "print", current, STEPS,
                           fmt::format("排版并打印 {} 章（已用 {} 秒）", chapter_count,
                                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())});
        }};
    auto written = pdf::export_pdf_file(epub_book_of(loaded->book), epub_chapters_of(std::move(loaded->chapters)),
                                        loaded->book.typography, pictures.cover, pictures.images, target,
                                        control);
    if (!written && task.cancelled()) return std::unexpected(cancelled_error());
    if (!written) return std::unexpected(store::new_app_error_owned("export", std::move(written.error())));
    emit_progress({task_id, "write", STEPS, STEPS, "写入文件"});

    if (auto r = record_export(state, book_id, "pdf", out_path, written->bytes); !r)
        return std::unexpected(std::move(r.error()));

    TaskResult result;
    result.task_id = task_id;
    // A PDF without the book's layout and pictures is no plain success.
    result.message = written->text_only ? fmt::format("已生成只含文字的 PDF（{} 章）：浏览器未能排版，详见提示", chapter_count)
                                        : fmt::format("已生成 PDF（{} 章）", chapter_count);
    skipped.insert(skipped.end(), written->warnings.begin(), written->warnings.end());
    result.payload =
        export_result_payload(ExportResult{written->bytes, std::nullopt, std::move(written->path), std::move(skipped)});
    return result;
}

namespace {

const bool registered = [] {
    register_command({"export_pdf", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(book_id, args.text("bookId"));
                          KORDO_ARG(out_path, args.text("outPath"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(run_export_pdf(state, *book_id, *out_path, task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
