#include "src/commands/ocr/ocr_pipeline.hpp"

#include <sys/stat.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_layout.hpp"
#include "src/commands/ocr/ocr_render.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

// ---------------------------------------------------------------- remembered text

namespace {

std::mutex slot_mutex;
std::optional<OcrTempText>& slot() {
    static std::optional<OcrTempText> value;
    return value;
}

bool matches(const OcrTempText& t, const OcrTempRequest& r) {
    return ocr_meta_matches(t.source_path, t.file_len, t.modified_ms, t.language, t.layout, r.source_path,
                            r.fingerprint, r.language, r.layout);
}

}  // namespace

void remember_ocr_temp_text(std::string_view source_path, std::string_view language, std::string_view layout,
                            std::string_view title, std::string_view text, const std::vector<core::ImportedImage>& images,
                            const std::vector<std::string>& notes, const std::filesystem::path& temp_path,
                            const std::vector<std::string>& set_apart) {
    const auto fp = source_fingerprint(source_path);
    if (!fp) {
        remove_quietly(temp_path);
        return;
    }
    std::lock_guard lock(slot_mutex);
    if (slot()) remove_quietly(slot()->temp_path);
    slot() = OcrTempText{temp_path,          fp->modified_ms,   std::string(source_path), std::string(language),
                         std::string(layout), std::string(title), std::string(text),        images,
                         notes,              fp->file_len,      set_apart};
}

void clear_ocr_temp_text() {
    std::lock_guard lock(slot_mutex);
    if (slot()) remove_quietly(slot()->temp_path);
    slot().reset();
}

OcrTempSlot::OcrTempSlot() : lock_(slot_mutex) {}

std::optional<OcrTempText> OcrTempSlot::find(const OcrTempRequest& r) const {
    if (slot() && matches(*slot(), r)) return *slot();
    return std::nullopt;
}

std::optional<OcrTempText> OcrTempSlot::take(const OcrTempRequest& r) {
    if (!slot() || !matches(*slot(), r)) return std::nullopt;
    std::optional<OcrTempText> out = std::move(slot());
    slot().reset();
    return out;
}

OcrTempSlot lock_ocr_temp_slot() { return OcrTempSlot(); }

std::string read_ocr_temp_text(const OcrTempText& t) {
    auto text = read_whole_file(t.temp_path);
    if (text && core::is_valid_utf8(*text)) return std::move(*text);
    return t.text;
}

// ---------------------------------------------------------------- the run

namespace {

// The characters read, without white space and without the picture marker lines.
std::uint64_t ocr_char_count(std::string_view text) {
    std::uint64_t n = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (core::parse_image_marker(line)) continue;
        for (std::size_t pos = 0; pos < line.size();) {
            if (!core::is_white_space(core::next_char(line, pos))) ++n;
        }
    }
    return n;
}

void emit_ocr_progress(const std::string& task_id, std::string_view phase, std::uint64_t current,
                       std::uint64_t total, std::string message) {
    emit_progress({task_id, std::string(phase), current, total, std::move(message)});
}

void log_ocr_error(const fs::path& log_path, std::string_view message) {
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    std::ofstream out(log_path, std::ios::app | std::ios::binary);
    if (!out) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    out << fmt::format("[{:%Y-%m-%d %H:%M:%S}] {}\n", local, message);
}

// Entry folders last written more than seven days ago go.
void sweep_old_entries(const fs::path& cache) {
    std::error_code ec;
    fs::directory_iterator it(cache, ec), end;
    if (ec) return;
    std::vector<fs::path> old;
    const std::time_t now = std::time(nullptr);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (now - st.st_mtim.tv_sec > 604800) old.push_back(it->path());
    }
    for (const auto& p : old) remove_quietly(p);
}

void sweep_temp_texts(const fs::path& tmp) {
    std::error_code ec;
    fs::directory_iterator it(tmp, ec), end;
    if (ec) return;
    std::vector<fs::path> old;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (core::is_valid_utf8(name) && name.size() >= 4 && name.starts_with("ocr-") && name.ends_with(".txt") &&
            is_plain_file(it->path())) {
            old.push_back(it->path());
        }
    }
    for (const auto& p : old) remove_quietly(p);
}

std::vector<fs::path> reuse_cached_pages(const fs::path& pages, std::uint64_t n) {
    std::vector<fs::path> out;
    for (std::uint64_t i = 1; i <= n; ++i) {
        const fs::path p = pages / fmt::format("page_{:04}.png", i);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) break;
        out.push_back(p);
    }
    return out;
}

std::optional<std::string> file_stem_text(std::string_view source_path) {
    const fs::path p{std::string(source_path)};
    if (!p.has_filename()) return std::nullopt;
    const std::string stem = p.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

}  // namespace

store::AppResult<core::ImportedDocument> run_ocr_pipeline(const std::string& task_id, std::string_view source_path,
                                                          const std::optional<OcrOptions>& options,
                                                          const std::optional<core::SplitRule>& rule,
                                                          store::AppState& state, std::stop_token stop) {
    const fs::path root = state.root;
    const auto exe = find_ocr_engine_exe(ocr_engine_dir(root));
    if (!exe) return store::app_fail("validation", "尚未安装本地 OCR 引擎包，请先点击「一键下载 OCR 引擎包」。");
    if (!is_plain_file(std::string(source_path))) return store::app_fail("validation", "找不到指定的 PDF 文件");

    const auto opts = clone_ocr_options(options);
    const std::string language = normalize_ocr_language(opts);
    const std::string layout = normalize_ocr_layout(opts);
    sweep_temp_texts(ocr_tmp_dir(root));

    const fs::path pdf{std::string(source_path)};
    const RenderProgress progress{task_id, stop};
    std::error_code ec;
    fs::path work;
    fs::path pages_folder;
    std::vector<fs::path> page_paths;
    const auto fp = source_fingerprint(source_path);
    // A run that renders will recognise: its engine starts first and loads its
    // models while the pages render. A failure to start shows when the pages
    // are read; an engine not needed after all ends with this scope.
    std::unique_ptr<OcrEngine> early;
    auto start_early = [&] {
        if (auto e = start_ocr_engine(*exe, language, layout)) early = std::move(*e);
    };
    if (!fp) {
        work = ocr_tmp_dir(root) / core::new_uuid_v4();
        fs::create_directories(work, ec);
        if (ec) return std::unexpected(store::from_io_error(ec));
        emit_ocr_progress(task_id, "render", 0, 1, "正在准备渲染扫描版 PDF 页面…");
        start_early();
        pages_folder = work;
        auto pages = render_pdf_pages(pdf, work, std::nullopt, progress);
        if (!pages || stop.stop_requested()) {
            remove_quietly(work);
            if (stop.stop_requested()) return std::unexpected(cancelled_error());
            return store::app_fail("import", pages.error());
        }
        page_paths = std::move(*pages);
    } else {
        work = ocr_entry_dir(root, ocr_cache_key(source_path, fp->file_len, fp->modified_ms, language, layout));
        pages_folder = work / "pages";
        sweep_old_entries(ocr_cache_dir(root));
        for (const char* sub : {"pages", "results", "images"}) {
            fs::create_directories(work / sub, ec);
            if (ec) return std::unexpected(store::from_io_error(ec));
        }
        const auto meta = read_ocr_checkpoint_meta(work, source_path, *fp, language, layout);
        bool hit = false;
        if (meta) {
            auto cached = reuse_cached_pages(work / "pages", meta->total_pages);
            if (meta->render_done && meta->total_pages != 0 && cached.size() == meta->total_pages) {
                hit = true;
                emit_ocr_progress(task_id, "render", meta->total_pages, meta->total_pages,
                                  fmt::format("已命中本地渲染缓存（共 {} 页），跳过重复渲染…", meta->total_pages));
                page_paths = std::move(cached);
            }
        }
        if (!hit) {
            emit_ocr_progress(task_id, "render", 0, 1, "正在准备渲染扫描版 PDF 页面…");
            start_early();
            auto pages = render_pdf_pages(pdf, work / "pages", std::nullopt, progress);
            if (stop.stop_requested()) {
                // Pages rendered so far are of no use without the meta file that a finished rendering writes.
                remove_quietly(work / "pages");
                return std::unexpected(cancelled_error());
            }
            if (!pages) return store::app_fail("import", pages.error());
            page_paths = std::move(*pages);
            write_ocr_checkpoint_meta(work, source_path, *fp, language, layout, page_paths.size());
        }
    }

    const std::uint64_t n = page_paths.size();
    if (n == 0) return store::app_fail("import", "PDF 中没有可渲染的页面");

    std::vector<std::optional<std::string>> texts(n);
    std::vector<std::vector<core::ImportedImage>> illustrations(n);
    std::vector<OcrPageLayout> layouts(n);
    std::uint64_t done = 0, chars = 0;
    std::vector<std::uint64_t> pending;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (auto cp = read_page_checkpoint(work, i)) {
            chars += ocr_char_count(cp->text);
            texts[i] = std::move(cp->text);
            illustrations[i] = std::move(cp->images);
            layouts[i] = std::move(cp->layout);
            ++done;
        } else {
            pending.push_back(i);
        }
    }
    if (done > 0) {
        emit_ocr_progress(task_id, "ocr", done, n,
                          fmt::format("已从本地断点恢复 {}/{} 页（累计 {} 字），继续识别剩余页面…", done, n, chars));
    } else {
        emit_ocr_progress(task_id, "ocr", 0, n, fmt::format("正在启动本地 OCR 引擎（共 {} 页）…", n));
    }

    if (!pending.empty()) {
        const fs::path log_path = state.logs_dir / "ocr-error.log";
        auto final_failure = [&](std::string_view message) {
            return store::app_fail(
                "import", fmt::format("{}（已完成 {}/{} 页，已保存本地断点，下次可直接继续）", message, done, n));
        };
        // 取消 ends the engine at once, so that a page in the middle of its
        // recognition does not hold the task up; the pages finished before
        // keep their checkpoints, whole.
        std::unique_ptr<OcrEngine> engine;
        std::mutex engine_pid_mutex;
        pid_t engine_pid = -1;
        auto hold = [&](std::unique_ptr<OcrEngine> e) {
            std::lock_guard lock(engine_pid_mutex);
            engine = std::move(e);
            engine_pid = engine->pid;
            if (stop.stop_requested()) kill_process_by_id(engine_pid);
        };
        auto let_go = [&] {
            std::lock_guard lock(engine_pid_mutex);
            engine_pid = -1;
            return std::move(engine);
        };
        const std::stop_callback kill_on_cancel(stop, [&] {
            std::lock_guard lock(engine_pid_mutex);
            kill_process_by_id(engine_pid);
        });
        auto start = [&]() -> core::Result<void> {
            auto started = start_ocr_engine(*exe, language, layout);
            if (!started) return core::fail(std::move(started.error()));
            hold(std::move(*started));
            return {};
        };
        if (early) {
            hold(std::move(early));
        } else if (auto r = start(); !r) {
            return final_failure(r.error());
        }
        std::uint64_t since_start = 0;
        // The next page's request, sent as soon as a reply is in, so that the
        // engine reads that page while this one is laid out and saved.
        std::optional<core::Result<void>> sent_ahead;
        for (std::size_t idx = 0; idx < pending.size(); ++idx) {
            const std::uint64_t i = pending[idx];
            const std::uint64_t p = i + 1;
            if (stop.stop_requested()) {
                release_ocr_engine(let_go());
                return std::unexpected(cancelled_error());
            }
            if (since_start > 49) {
                stop_ocr_engine(let_go());
                if (auto r = start(); !r) return final_failure(r.error());
                since_start = 0;
            }
            ++since_start;
            // The page now being read, with the pages finished before it.
            emit_ocr_progress(task_id, "ocr", done, n,
                              fmt::format("正在识别第 {}/{} 页（已完成 {}/{}，累计提取 {} 字）…", p, n, done, n, chars));
            std::uint32_t attempts = 0;
            std::string reply;
            for (;;) {
                if (!engine) {
                    if (auto r = start(); !r) return final_failure(r.error());
                    since_start = 1;
                }
                core::Result<std::string> got = [&]() -> core::Result<std::string> {
                    core::Result<void> sent =
                        sent_ahead ? std::move(*sent_ahead) : send_ocr_request(*engine, p, page_paths[i]);
                    sent_ahead.reset();
                    if (!sent) return core::fail(sent.error());
                    return read_ocr_reply(*engine, p);
                }();
                if (got) {
                    reply = std::move(*got);
                    break;
                }
                if (stop.stop_requested()) {
                    release_ocr_engine(let_go());
                    return std::unexpected(cancelled_error());
                }
                ++attempts;
                log_ocr_error(log_path, fmt::format("第 {} 页识别异常（第 {} 次尝试）：{}", p, attempts, got.error()));
                stop_ocr_engine(let_go());
                if (attempts == 3) return final_failure(got.error());
            }
            if (idx + 1 < pending.size() && since_start <= 49) {
                const std::uint64_t next = pending[idx + 1];
                sent_ahead = send_ocr_request(*engine, next + 1, page_paths[next]);
            }
            OcrPageResult page = parse_ocr_page_result(page_paths[i], i, reply, language, layout);
            write_page_checkpoint(work, p, page.text, page.images, page.layout);
            chars += ocr_char_count(page.text);
            texts[i] = std::move(page.text);
            illustrations[i] = std::move(page.images);
            layouts[i] = std::move(page.layout);
            ++done;
            if (idx + 1 == pending.size()) stop_ocr_engine(let_go());
        }
    }
    if (stop.stop_requested()) return std::unexpected(cancelled_error());

    std::vector<std::string> page_texts;
    std::vector<core::ImportedImage> images;
    std::uint64_t total_chars = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        page_texts.push_back(texts[i].value_or(std::string()));
        total_chars += ocr_char_count(page_texts.back());
        for (auto& img : illustrations[i]) images.push_back(std::move(img));
    }
    std::vector<std::string> refused = refused_page_notes(pages_folder);
    if (total_chars == 0 && images.empty() && !refused.empty()) {
        std::string message = "没有可识别的页面：";
        for (const auto& note : refused) message += note;
        return store::app_fail("import", message);
    }
    if (total_chars == 0 && images.empty()) {
        return store::app_fail("import", "OCR 识别完成但未提取到有效文字或插图，请检查扫描件清晰度或引擎语言模型。");
    }
    emit_ocr_progress(task_id, "split", n, n, "OCR 识别完成，正在生成临时文本并智能拆章…");
    const std::string title = file_stem_text(source_path).value_or("扫描电子书");
    std::vector<std::string> notes = {
        fmt::format("已通过本地 OCR 识别 {} 页扫描图像（共提取约 {} 字）。", n, total_chars)};
    // A longer document is read up to the limit: the note says what was left out.
    if (n >= MAX_OCR_PAGES) {
        if (auto all = pdf_page_count(pdf); all && *all > n) {
            notes.push_back(fmt::format("该 PDF 共 {} 页，超出单次识别上限 {} 页：第 {} 页之后的 {} 页未识别、未导入。", *all,
                                        MAX_OCR_PAGES, n, *all - n));
        }
    }
    for (std::string& note : refused) notes.push_back(std::move(note));
    if (!images.empty()) notes.push_back(fmt::format("已自动识别并裁剪保留 {} 张页面插图到对应正文位置。", images.size()));

    // The recognised pages are cleaned by the text import's own rules, and
    // what they left out is said as it says it.
    core::PdfLeftOut left_out;
    std::vector<std::string> set_apart;
    const std::string text = ocr_book_text(page_texts, layouts, language, &left_out, &set_apart);
    if (std::string note = core::pdf_left_out_note(left_out); !note.empty()) notes.push_back(std::move(note));

    const fs::path tmp = ocr_tmp_dir(root);
    fs::create_directories(tmp, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    const fs::path temp_path = tmp / fmt::format("ocr-{}.txt", core::new_uuid_v4());
    if (int e = write_whole_file(temp_path, text); e != 0) return std::unexpected(store::from_io_error(e));

    core::ImportedDocument doc = core::ocr_text_to_document(text, title, notes, rule, images, set_apart);
    remember_ocr_temp_text(source_path, language, layout, title, text, images, notes, temp_path, set_apart);
    return doc;
}

}  // namespace kordo::app
