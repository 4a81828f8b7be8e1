#include "src/commands/ocr/ocr_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-store/src/files.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_layout.hpp"
#include "src/commands/ocr/ocr_png.hpp"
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

// Appended through the handles of the data folder's own folders: a link put
// at the logs folder since the start takes no line elsewhere.
void log_ocr_error(const store::AppState& state, std::string_view message) {
    const auto opened = core::open_stored_for_writing(state.root, state.logs_dir.lexically_relative(state.root) / "ocr-error.log",
                                                      O_APPEND);
    if (!opened) return;
    const int fd = *opened;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    (void)core::write_all_fd(fd, fmt::format("[{:%Y-%m-%d %H:%M:%S}] {}\n", local, message));
    ::close(fd);
}

// Entry folders last written more than seven days ago go.
void sweep_old_entries(const fs::path& root, const fs::path& cache) {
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
    for (const auto& p : old) remove_stored_quietly(root, p);
}

void sweep_temp_texts(const fs::path& root, const fs::path& tmp) {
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
    for (const auto& p : old) remove_stored_quietly(root, p);
}

std::vector<fs::path> reuse_cached_pages(const fs::path& pages, std::uint64_t n) {
    std::vector<fs::path> out;
    for (std::uint64_t i = 1; i <= n; ++i) {
        const fs::path p = pages / page_png_name(i);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) break;
        out.push_back(p);
    }
    return out;
}

// Pages the renderer may draw past the one the engine reads.
constexpr std::uint64_t RENDER_AHEAD = 2;
// Pages the engine is given at once: it finds the lines of one while it reads
// those of the other.
constexpr std::size_t ENGINE_PAGES_IN_FLIGHT = 2;
// Pages one engine process serves before it is replaced.
constexpr std::uint64_t ENGINE_PAGES = 50;

// The pixels of a page image by its PNG header; a large page's worth for an
// image of another kind.
std::uint64_t page_pixels(const fs::path& image) {
    std::string head(64, '\0');
    std::ifstream in(image, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    if (auto size = png_header_size(head)) return std::uint64_t(size->first) * size->second;
    return 10'000'000;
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
                                                          store::AppState& state, std::stop_token stop,
                                                          const OcrReplyDeadline& deadline) {
    const fs::path root = state.root;
    const auto exe = find_ocr_engine_exe(ocr_engine_dir(root));
    if (!exe) return store::app_fail("validation", "尚未安装本地 OCR 引擎包，请先点击「一键下载 OCR 引擎包」。");
    if (!is_plain_file(std::string(source_path))) return store::app_fail("validation", "找不到指定的 PDF 文件");

    const auto opts = clone_ocr_options(options);
    const std::string language = normalize_ocr_language(opts);
    const std::string layout = normalize_ocr_layout(opts);
    // Only a folder of the data folder's own is swept, never one a link leads to.
    if (core::stored_folder(root, ocr_tmp_dir(root).filename(), false) == 0) sweep_temp_texts(root, ocr_tmp_dir(root));

    const fs::path pdf{std::string(source_path)};
    fs::path work;
    fs::path pages_folder;
    std::vector<fs::path> page_paths;
    const auto fp = source_fingerprint(source_path);
    // The pages are drawn by a thread of their own while the engine reads
    // them: the engine reads page k while page k + 1 is drawn. It draws no
    // further ahead, so that it takes the cores from the engine only while
    // the engine waits for a page.
    PageFeed feed(RENDER_AHEAD);
    std::stop_source render_stop;
    const std::stop_callback forward_cancel(stop, [&] { render_stop.request_stop(); });
    std::jthread renderer;
    // However the run ends, the renderer is stopped (when it was not done) and
    // waited for. Pages it left unfinished go: they are drawn again; a
    // rendering that was done is said done in the meta, for the next run.
    struct Renderer {
        PageFeed& feed;
        std::stop_source& stop;
        std::jthread& thread;
        const fs::path& root;
        fs::path folder;
        std::function<void(std::uint64_t)> done;
        ~Renderer() {
            if (!thread.joinable()) return;
            if (!feed.ended()) stop.request_stop();
            thread.join();
            const auto end = feed.wait_end({});
            if (end && *end) {
                if (done) done((*end)->size());
            } else {
                remove_stored_quietly(root, folder);
            }
        }
    } renderer_guard{feed, render_stop, renderer, root, {}, {}};
    auto render = [&](const fs::path& folder) {
        renderer_guard.folder = folder;
        renderer = std::jthread([&feed, &pdf, folder, progress = RenderProgress{task_id, render_stop.get_token(), &feed}] {
            feed.end(render_pdf_pages(pdf, folder, std::nullopt, progress));
        });
    };
    // A run that renders will recognise: its engine starts first and loads its
    // models while the first page renders. A failure to start shows when the
    // pages are read; an engine not needed after all ends with this scope.
    std::unique_ptr<OcrEngine> early;
    auto start_early = [&] {
        if (auto e = start_ocr_engine(*exe, language, layout)) early = std::move(*e);
    };
    bool rendering = true;
    if (!fp) {
        auto made = store::data_folder(root, ocr_tmp_dir(root).filename() / core::new_uuid_v4());
        if (!made) return std::unexpected(std::move(made.error()));
        work = std::move(*made);
        emit_ocr_progress(task_id, "render", 0, 1, "正在准备渲染扫描版 PDF 页面…");
        start_early();
        pages_folder = work;
        render(work);
    } else {
        work = ocr_entry_dir(root, ocr_cache_key(source_path, fp->file_len, fp->modified_ms, language, layout));
        pages_folder = work / "pages";
        // The cache and the entry are the program's own folders, reached
        // without a link before anything in them is swept or written.
        for (const char* sub : {"pages", "results", "images"}) {
            if (auto made = store::data_folder(root, work.lexically_relative(root) / sub); !made)
                return std::unexpected(std::move(made.error()));
        }
        sweep_old_entries(root, ocr_cache_dir(root));
        const auto meta = read_ocr_checkpoint_meta(work, source_path, *fp, language, layout);
        if (meta) {
            auto cached = reuse_cached_pages(work / "pages", meta->total_pages);
            if (meta->render_done && meta->total_pages != 0 && cached.size() == meta->total_pages) {
                rendering = false;
                emit_ocr_progress(task_id, "render", meta->total_pages, meta->total_pages,
                                  fmt::format("已命中本地渲染缓存（共 {} 页），跳过重复渲染…", meta->total_pages));
                feed.end(std::move(cached));
            }
        }
        if (rendering) {
            emit_ocr_progress(task_id, "render", 0, 1, "正在准备渲染扫描版 PDF 页面…");
            start_early();
            renderer_guard.done = [&, fp = *fp](std::uint64_t count) {
                write_ocr_checkpoint_meta(work, source_path, fp, language, layout, count);
            };
            render(work / "pages");
        }
    }
    auto render_failure = [&](const std::string& message) -> store::AppResult<core::ImportedDocument> {
        if (!fp) remove_stored_quietly(root, work);
        return store::app_fail("import", message);
    };

    // The engine, kept across a rendering that starts over; 取消 ends it at
    // once, so that a page in the middle of its recognition does not hold the
    // task up; the pages finished before keep their checkpoints, whole.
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
    auto cancelled = [&] {
        release_ocr_engine(let_go());
        return std::unexpected(cancelled_error());
    };

    std::uint64_t n = 0;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::vector<core::ImportedImage>> illustrations;
    std::vector<OcrPageLayout> layouts;
    // Once for the pages as the renderer announced them, once more should a
    // fallback renderer draw the document again (the pages read so far come
    // back from their checkpoints).
    for (;;) {
        const auto started = feed.wait_start(stop);
        if (!started) return cancelled();
        if (started->ended) {
            auto end = feed.wait_end(stop);
            if (!end) return cancelled();
            if (!*end) return render_failure(end->error());
        }
        n = started->count;
        if (n == 0) {
            auto end = feed.wait_end(stop);
            if (!end) return cancelled();
            if (!*end) return render_failure(end->error());
            if ((*end)->empty()) return store::app_fail("import", "PDF 中没有可渲染的页面");
            continue;
        }
        // While the pages are drawn the meta says so: it gives the count of
        // the checkpoints to a run that looks, and the next run draws again.
        if (fp && rendering) write_ocr_checkpoint_meta(work, source_path, *fp, language, layout, n, started->ended);

        texts.assign(n, std::nullopt);
        illustrations.assign(n, {});
        layouts.assign(n, {});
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
        if (pending.empty()) feed.read_all();

        bool replaced = false;
        if (!pending.empty()) {
            auto final_failure = [&](std::string_view message) {
                release_ocr_engine(let_go());
                return store::app_fail(
                    "import", fmt::format("{}（已完成 {}/{} 页，已保存本地断点，下次可直接继续）", message, done, n));
            };
            auto start = [&]() -> core::Result<void> {
                auto e = start_ocr_engine(*exe, language, layout);
                if (!e) return core::fail(std::move(e.error()));
                hold(std::move(*e));
                return {};
            };
            if (!engine) {
                if (early) {
                    hold(std::move(early));
                } else if (auto r = start(); !r) {
                    return final_failure(r.error());
                }
            }
            // Pages [idx, sent) of `pending` are with the engine, which
            // holds up to two: it finds the lines of the next page while it
            // reads those of this one. One engine serves at most 50 pages.
            std::size_t sent = 0;
            std::uint64_t engine_pages = 0;
            auto send_ahead = [&](std::size_t idx) {
                while (engine && sent < pending.size() && sent < idx + ENGINE_PAGES_IN_FLIGHT &&
                       engine_pages < ENGINE_PAGES && feed.has_page(pending[sent])) {
                    const std::uint64_t k = pending[sent];
                    if (!send_ocr_request(*engine, k + 1, feed.page_path(k))) break;
                    ++sent;
                    ++engine_pages;
                }
            };
            for (std::size_t idx = 0; idx < pending.size() && !replaced; ++idx) {
                const std::uint64_t i = pending[idx];
                const std::uint64_t p = i + 1;
                if (stop.stop_requested()) return cancelled();
                feed.reading(i);
                if (sent == idx && engine_pages >= ENGINE_PAGES) {
                    stop_ocr_engine(let_go());
                    if (auto r = start(); !r) return final_failure(r.error());
                    engine_pages = 0;
                }
                switch (feed.wait_page(i, stop)) {
                    case PageFeed::Page::ready: break;
                    case PageFeed::Page::stopped: return cancelled();
                    case PageFeed::Page::replaced:
                        // What the engine holds is of the pages drawn before.
                        stop_ocr_engine(let_go());
                        replaced = true;
                        continue;
                    case PageFeed::Page::failed: {
                        release_ocr_engine(let_go());
                        const auto end = feed.wait_end(stop);
                        if (!end) return cancelled();
                        return render_failure(*end ? std::string("渲染 PDF 页面失败") : end->error());
                    }
                }
                // The page now being read, with the pages finished before it; the
                // renderer has told of the pages drawn before it.
                emit_ocr_progress(task_id, "ocr", done, n,
                                  fmt::format("正在识别第 {}/{} 页（已完成 {}/{}，累计提取 {} 字）…", p, n, done, n, chars));
                const fs::path image = feed.page_path(i);
                std::uint32_t attempts = 0;
                std::string reply;
                for (;;) {
                    if (!engine) {
                        if (auto r = start(); !r) return final_failure(r.error());
                        sent = idx;
                        engine_pages = 0;
                    }
                    core::Result<std::string> got = [&]() -> core::Result<std::string> {
                        if (sent == idx) {
                            if (auto r = send_ocr_request(*engine, p, image); !r) return core::fail(r.error());
                            ++sent;
                            ++engine_pages;
                        }
                        send_ahead(idx);
                        const bool first_of_engine = sent - engine_pages == idx;
                        const auto allowed = deadline.for_page(page_pixels(image), first_of_engine);
                        return read_ocr_reply(*engine, p, std::chrono::steady_clock::now() + allowed);
                    }();
                    if (got) {
                        reply = std::move(*got);
                        break;
                    }
                    if (stop.stop_requested()) return cancelled();
                    ++attempts;
                    log_ocr_error(state, fmt::format("第 {} 页识别异常（第 {} 次尝试）：{}", p, attempts, got.error()));
                    stop_ocr_engine(let_go());
                    if (attempts == 3) return final_failure(got.error());
                }
                // The next page goes to the engine before this one is laid out and saved.
                send_ahead(idx + 1);
                OcrPageResult page = parse_ocr_page_result(image, i, reply, language, layout);
                write_page_checkpoint(work, p, page.text, page.images, page.layout);
                chars += ocr_char_count(page.text);
                texts[i] = std::move(page.text);
                illustrations[i] = std::move(page.images);
                layouts[i] = std::move(page.layout);
                ++done;
                if (idx + 1 == pending.size()) {
                    stop_ocr_engine(let_go());
                    feed.read_all();
                }
            }
        }
        if (replaced) continue;
        // The pages past the last one read are drawn to the end, for the cache.
        const auto end = feed.wait_end(stop);
        if (!end) return cancelled();
        if (!*end) return render_failure(end->error());
        if (!feed.has_page(n - 1)) continue;  // drawn again by a fallback renderer
        page_paths = **end;
        break;
    }
    release_ocr_engine(let_go());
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

    auto made = store::data_folder(root, ocr_tmp_dir(root).filename());
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path tmp = std::move(*made);
    const fs::path temp_path = tmp / fmt::format("ocr-{}.txt", core::new_uuid_v4());
    if (int e = write_whole_file(temp_path, text); e != 0) return std::unexpected(store::from_io_error(e));

    core::ImportedDocument doc = core::ocr_text_to_document(text, title, notes, rule, images, set_apart);
    remember_ocr_temp_text(source_path, language, layout, title, text, images, notes, temp_path, set_apart);
    return doc;
}

}  // namespace kordo::app
