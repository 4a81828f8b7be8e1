#include "src/commands/import_txt.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/staging.hpp"
#include "epub-store/src/with_db.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The first `n` characters of a text, or all of it.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) core::next_char(s, pos);
    return s.substr(0, pos);
}

}  // namespace

core::SplitRule default_split_rule() { return core::chinese_chapter_rule(); }

void write_decoded_text_info(json::Writer& w, const core::DecodedText& d) {
    w.begin_object();
    w.member("encoding", d.encoding);
    w.member("label", d.label);
    w.member("confidence", d.confidence);
    w.member("chars", d.chars);
    w.member("hasBom", d.has_bom);
    w.member("isTraditional", d.is_traditional);
    w.end_object();
}

std::optional<std::string> path_file_name(std::string_view path) {
    std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<std::string> path_file_stem(std::string_view path) {
    auto name = path_file_name(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot != std::string::npos && dot > 0) name->resize(dot);
    return name;
}

namespace {

// A head longer than this is no head: the description is the user's own
// text, but not a book's worth.
constexpr std::size_t MAX_TXT_EXPORT_HEAD = 1u << 20;

std::optional<TxtExportHead> read_txt_export_head(std::string_view text) {
    static constexpr std::string_view TITLE = "『书名:", AUTHOR = "『作者:", ABOUT = "『内容简介:\n",
                                      CLOSE = "』\n", SEPARATOR = "------章节内容开始-------";
    if (!text.starts_with(TITLE)) return std::nullopt;
    // The separator line: the first one that stands alone on its line.
    std::size_t sep = std::string_view::npos;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(SEPARATOR, from);
        if (at == std::string_view::npos || at > MAX_TXT_EXPORT_HEAD) return std::nullopt;
        const std::size_t end = at + SEPARATOR.size();
        const bool own_line = at > 0 && text[at - 1] == '\n' &&
                              (end == text.size() || text[end] == '\n' || text.substr(end).starts_with("\r\n"));
        if (own_line) {
            sep = at;
            break;
        }
        from = at + 1;
    }
    TxtExportHead head;
    // Every line of the head, each ending in a line feed (a file saved with
    // CR LF line ends reads the same).
    std::string lines;
    lines.reserve(sep);
    for (const char c : text.substr(0, sep)) {
        if (c == '\n' && !lines.empty() && lines.back() == '\r') lines.pop_back();
        lines += c;
    }
    std::string_view rest = lines;
    // Title and author lines end at their own line feed; the description runs to the head's end.
    const auto one_line = [&](std::string_view open, std::string& into) {
        const std::size_t eol = rest.find('\n');
        if (eol == std::string_view::npos) return false;
        const std::string_view line = rest.substr(0, eol + 1);
        if (!line.starts_with(open) || !line.ends_with(CLOSE)) return false;
        into = std::string(line.substr(open.size(), line.size() - open.size() - CLOSE.size()));
        rest.remove_prefix(eol + 1);
        return true;
    };
    if (!one_line(TITLE, head.title)) return std::nullopt;
    if (rest.starts_with(AUTHOR) && !one_line(AUTHOR, head.author)) return std::nullopt;
    if (rest.starts_with(ABOUT)) {
        if (!rest.ends_with(CLOSE)) return std::nullopt;
        head.description = std::string(rest.substr(ABOUT.size(), rest.size() - ABOUT.size() - CLOSE.size()));
        rest = {};
    }
    if (!rest.empty()) return std::nullopt;
    std::size_t body = sep + SEPARATOR.size();
    if (text.substr(body).starts_with("\r\n")) body += 2;
    else if (body < text.size()) body += 1;
    head.body_start = body;
    return head;
}

}  // namespace

std::optional<TxtExportHead> take_txt_export_head(std::string& text) {
    auto head = read_txt_export_head(text);
    if (head) text.erase(0, head->body_start);
    return head;
}

std::optional<std::string_view> typed_or_head_author(const std::optional<std::string>& typed,
                                                     const std::optional<TxtExportHead>& head) {
    if (typed && !core::is_blank(*typed)) return *typed;
    if (head && !core::is_blank(head->author)) return head->author;
    if (typed) return *typed;
    return std::nullopt;
}

void nest_by_level(std::vector<store::Chapter>& chapters) {
    core::nest_by_level(chapters, &store::Chapter::id, &store::Chapter::parent_id);
}

// ---------------------------------------------------------------- preview

store::AppResult<TxtPreview> import_txt_preview(std::string_view source_path, const core::SplitRule& rule) {
    const std::string path(source_path);
    auto bytes = store::read_picked_file(path, MAX_TXT_SOURCE_BYTES);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    core::DecodedText decoded = core::decode_text_auto(*bytes);
    std::string().swap(*bytes);

    TxtPreview p;
    p.warning = core::decode_warning(decoded);
    p.source_path = path;
    p.file_name = path_file_name(path).value_or("未命名");
    take_txt_export_head(decoded.text);
    core::SplitResult split = core::split_text(std::move(decoded.text), rule);
    if (auto e = core::chapter_limit_error(split)) return store::app_fail("limit", *e);
    decoded.text.clear();
    p.encoding = std::move(decoded);
    p.total_chars = p.encoding.chars;
    p.total_words = core::count_words(split.text);
    p.chapter_count = split.segments.size();

    const std::size_t shown = std::min(split.segments.size(), TXT_PREVIEW_MAX_CHAPTERS);
    p.chapters.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        auto& s = split.segments[i];
        const std::string_view body =
            std::string_view(split.text).substr(s.body_start, s.body_end - s.body_start);
        if (s.chapter.has_heading && p.detected_titles.size() < TXT_PREVIEW_MAX_TITLES) {
            p.detected_titles.push_back(s.chapter.title);
        }
        p.chapters.push_back({std::move(s.chapter.title), s.chapter.chars, std::string(first_chars(body, TXT_PREVIEW_CHARS)),
                              s.chapter.level});
    }
    return p;
}

void write_preview_chapters(json::Writer& w, const std::vector<PreviewChapter>& chapters) {
    w.begin_array();
    for (const auto& c : chapters) {
        w.begin_object();
        w.member("title", c.title);
        w.member("chars", c.chars);
        w.member("preview", c.preview);
        w.member("level", c.level);
        w.end_object();
    }
    w.end_array();
}

void write_txt_preview(json::Writer& w, const TxtPreview& p) {
    w.begin_object();
    w.member("sourcePath", p.source_path);
    w.member("fileName", p.file_name);
    w.key("encoding");
    write_decoded_text_info(w, p.encoding);
    w.member("totalChars", p.total_chars);
    w.member("totalWords", p.total_words);
    w.member("chapterCount", p.chapter_count);
    w.key("chapters");
    write_preview_chapters(w, p.chapters);
    w.key("detectedTitles").begin_array();
    for (const auto& t : p.detected_titles) w.value(t);
    w.end_array();
    w.member("warning", p.warning);
    w.end_object();
}

// ---------------------------------------------------------------- commit

namespace {

using store::AppResult;
using store::Book;
using store::Chapter;

void emit_txt_progress(const std::string& task_id, std::string_view phase, std::uint64_t current,
                       std::uint64_t total, std::string message) {
    emit_progress({task_id, std::string(phase), current, total, std::move(message)});
}

// One chapter as cut: its title, level and body range in the working text.
struct TxtPiece {
    std::string title;
    std::int64_t level = 1;
    std::size_t body_start = 0;
    std::size_t body_end = 0;
};

// A TXT this program exported names its book in its head: that title, author
// and description count where the user typed none.
Book new_txt_book(std::string_view source_path, const ImportOptions& options, const core::DecodedText& decoded,
                  const std::optional<TxtExportHead>& head, const std::string& now) {
    Book b = store::new_draft_book(now);
    if (options.book_title && !core::is_blank(*options.book_title)) {
        b.title = *options.book_title;
    } else if (head && !core::is_blank(head->title)) {
        b.title = head->title;
    } else {
        b.title = path_file_stem(source_path).value_or("未命名书籍");
    }
    b.author = core::detect_author(typed_or_head_author(options.author, head), decoded.text, std::nullopt);
    if (head) b.description = head->description;
    b.language = decoded.is_traditional ? "zh-TW" : "zh-CN";
    b.identifier = "urn:uuid:" + core::new_uuid_v4();
    return b;
}

// The sort number after which new chapters go: the book's chapter count, or
// its highest sort number when that is larger (numbers left sparse by earlier
// deletions), so that appended chapters always come last.
store::DbResult<std::int64_t> last_sort_no(store::Connection& conn, std::string_view book_id) {
    auto n = conn.query_row<std::int64_t>(
        "SELECT MAX(COUNT(*), COALESCE(MAX(sort_no), 0)) FROM chapters WHERE book_id = ?1 AND " +
            std::string(store::SHOWN_CHAPTER),
        [](const store::Statement& s) { return s.int64(0); }, book_id);
    if (!n) return std::unexpected(std::move(n.error()));
    return n->value_or(0);
}

// The write of the commit, in short steps into a book no listing shows until
// the last one. An existing book is read again in that last step so that
// changes made since it was first read are kept, and a book deleted meanwhile
// is not brought back; its chapters are counted there too, so the new sort
// numbers follow every chapter it has.
// Chapters are made on every core in the background while the writer stores
// the ones already made, in their order. Making runs at most AHEAD chapters
// before the writer, so that the made texts waiting for the store stay few
// however long the book; when the making cannot run beside the writer (no
// thread to spare), every chapter is made first, as then it must be.
class ChapterMaking {
public:
    static constexpr std::size_t AHEAD = 256;

    ChapterMaking(std::size_t n, std::function<void(std::size_t)> make) : ready_(n, false) {
        const auto owner = std::this_thread::get_id();
        core::ThreadPool::global().spawn_or_run([this, n, owner, make = std::move(make)] {
            // Run here by the writer's own thread, before it writes: no waiting for it.
            const bool beside = std::this_thread::get_id() != owner;
            std::exception_ptr error;
            try {
                core::ThreadPool::global().for_each_index(
                    n,
                    [&](std::size_t i) {
                        if (beside) {
                            std::unique_lock lock(mu_);
                            cv_.wait(lock, [&] { return i < written_ + AHEAD || abandoned_; });
                        }
                        try {
                            make(i);
                        } catch (...) {
                            // The writer waits for this chapter in vain: none waits for the writer.
                            std::lock_guard lock(mu_);
                            abandoned_ = true;
                            cv_.notify_all();
                            throw;
                        }
                        std::lock_guard lock(mu_);
                        ready_[i] = true;
                        cv_.notify_all();
                    },
                    std::thread::hardware_concurrency());
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mu_);
            error_ = error;
            done_ = true;
            cv_.notify_all();
        });
    }
    ChapterMaking(const ChapterMaking&) = delete;
    ChapterMaking& operator=(const ChapterMaking&) = delete;
    // The chapters it makes outlive every worker's use of them. A writer that
    // stopped early waits for no chapter more: the rest are made unhindered.
    ~ChapterMaking() {
        std::unique_lock lock(mu_);
        abandoned_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
    }

    // Waits until chapter `i` is made; what making a chapter threw is thrown here.
    void wait_for(std::size_t i) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_[i] || done_; });
        if (error_) std::rethrow_exception(error_);
    }

    // The writer has stored chapters 0 … n - 1.
    void written(std::size_t n) {
        std::lock_guard lock(mu_);
        written_ = n;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<bool> ready_;
    std::size_t written_ = 0;
    bool abandoned_ = false;
    bool done_ = false;
    std::exception_ptr error_;
};

AppResult<Book> write_txt_import(store::AppState& state, Book book, bool existing, std::vector<Chapter>& chapters,
                                 const std::vector<core::WordCounter>& counted, ChapterMaking& making,
                                 std::stop_token stop) {
    store::StateLender db(state);
    auto staged = store::StagedImport::begin(db, state.books_dir, book,
                                             existing ? std::optional<std::string>(book.id) : std::nullopt, stop);
    if (!staged) return std::unexpected(store::staged_error(std::move(staged.error())));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        making.wait_for(i);
        // Its text goes to the store: only its word count is read here again.
        Chapter c = std::move(chapters[i]);
        c.sort_no = static_cast<std::int64_t>(i) + 1;
        if (auto r = staged->add_chapter(std::move(c), counted[i]); !r) {
            return std::unexpected(store::staged_error(std::move(r.error())));
        }
        making.written(i + 1);
    }
    store::PublishSteps steps;
    steps.sort_base = [&](store::Connection& conn) -> core::Result<std::int64_t> {
        auto current = store::load_book(conn, book.id);
        if (!current) return core::fail(std::move(current.error().message));
        if (!*current) return core::fail("目标书籍不存在");
        std::string updated = std::move(book.updated_at);
        book = std::move(**current);
        book.updated_at = std::move(updated);
        auto n = last_sort_no(conn, book.id);
        if (!n) return core::fail(std::move(n.error().message));
        return *n;
    };
    steps.finish = [&](store::Connection& conn) -> core::Result<void> {
        if (auto r = store::upsert_book_row(conn, book); !r) return core::fail(std::move(r.error().message));
        if (existing) {
            if (auto r = store::refresh_book_stats(conn, book.id); !r) return core::fail(std::move(r.error().message));
        } else if (auto r = store::set_book_stats(conn, book.id, staged->words(), staged->reading_words()); !r) {
            return core::fail(std::move(r.error().message));
        }
        return {};
    };
    if (auto r = staged->publish(steps); !r) return std::unexpected(store::staged_error(std::move(r.error())));
    return book;
}

}  // namespace

AppResult<TaskResult> import_txt_commit(store::AppState& state, std::string_view source_path,
                                        const ImportOptions& options, bool import_anyway, const TaskScope* task) {
    const std::string task_id = task ? task->id() : new_task_id();
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    core::DecodedText decoded;
    {
        auto bytes = store::read_picked_file(source_path, MAX_TXT_SOURCE_BYTES, "");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        decoded = core::decode_text_auto(*bytes);
    }
    if (auto warning = core::decode_warning(decoded); warning && !import_anyway) {
        return store::app_fail("low_confidence", *warning + "确认仍要导入时，请选择“仍要导入”。");
    }
    emit_txt_progress(task_id, "read", 0, 1, "读取文件");
    const auto percent = static_cast<long long>(std::round(decoded.confidence * 100.0f));
    emit_txt_progress(task_id, "decode", 1, 2, fmt::format("解码为 {}（置信度 {}%）", decoded.label, percent));

    const auto head = take_txt_export_head(decoded.text);
    const std::string t1 = core::now_rfc3339();
    Book book;
    const bool existing = options.target_book_id().has_value();
    if (existing) {
        auto loaded = store::with_db(state, [&](store::Connection& c) { return store::load_book(c, *options.target_book_id()); });
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (!*loaded) return store::app_fail("not_found", "目标书籍不存在");
        book = std::move(**loaded);
    } else {
        book = new_txt_book(source_path, options, decoded, head, t1);
    }

    book.updated_at = core::now_rfc3339();

    std::string working;
    std::vector<TxtPiece> pieces;
    if (options.rule) {
        core::SplitResult split = core::split_text(std::move(decoded.text), *options.rule);
        // A pattern that does not compile (or runs past its limits) cuts
        // nothing: the import stops before anything is stored.
        if (split.pattern_error) {
            return store::app_fail("validation", "切分规则的正则表达式无效：" + *split.pattern_error);
        }
        if (auto e = core::chapter_limit_error(split)) return store::app_fail("limit", *e);
        working = std::move(split.text);
        pieces.reserve(split.segments.size());
        for (auto& s : split.segments) {
            pieces.push_back({std::move(s.chapter.title), s.chapter.level, static_cast<std::size_t>(s.body_start),
                              static_cast<std::size_t>(s.body_end)});
        }
    } else {
        // The whole text as decoded, titled by the book.
        working = std::move(decoded.text);
        pieces.push_back({book.title, 1, 0, working.size()});
    }
    if (pieces.empty()) return store::app_fail("empty", "没有可导入的章节");
    emit_txt_progress(task_id, "split", 2, 3, fmt::format("切分出 {} 章", pieces.size()));

    const std::string t2 = core::now_rfc3339();
    // Ids, levels and nesting first; then each chapter's text is made from its
    // own piece alone, on every core, while the ones made are written.
    std::vector<Chapter> chapters(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Chapter& c = chapters[i];
        c.id = core::new_uuid_v4();
        c.book_id = book.id;
        c.level = std::max<std::int64_t>(pieces[i].level, 1);
        c.title = std::move(pieces[i].title);
        c.created_at = t2;
        c.updated_at = t2;
    }
    nest_by_level(chapters);
    std::vector<core::WordCounter> counted(pieces.size());
    std::optional<AppResult<Book>> written;
    std::atomic<std::size_t> made{0};
    {
        ChapterMaking making(pieces.size(), [&](std::size_t i) {
            const TxtPiece& piece = pieces[i];
            const std::string_view body =
                std::string_view(working).substr(piece.body_start, piece.body_end - piece.body_start);
            Chapter& c = chapters[i];
            core::ParagraphHtml para = core::text_to_paragraph_html(body, c.title);
            c.content_html = std::move(para.html);
            c.content_text = std::move(para.text);
            counted[i].add(c.content_text);
            c.word_count = static_cast<std::int64_t>(counted[i].count());
            c.checksum = core::sha256_hex(body);
            // The last chapter made lets the text go: what the writer still
            // has to store is in the chapters, and a book of one long line
            // would otherwise be held once more while it is stored.
            if (made.fetch_add(1) + 1 == pieces.size()) std::string().swap(working);
        });
        written = write_txt_import(state, std::move(book), existing, chapters, counted, making, std::move(stop));
    }
    if (!*written) return std::unexpected(std::move(written->error()));
    std::int64_t words = 0;
    for (const Chapter& c : chapters) words += c.word_count;
    emit_txt_progress(task_id, "write", 3, 3, "写入数据库");

    TaskResult result;
    result.task_id = task_id;
    result.message = fmt::format("已导入 {} 章", chapters.size());
    result.payload = json::Value::make_object({
        {"bookId", json::Value::make_string((*written)->id)},
        {"bookTitle", json::Value::make_string((*written)->title)},
        {"chapters", json::Value::make_uint(chapters.size())},
        {"words", json::Value::make_int(words)},
    });
    return result;
}

// ---------------------------------------------------------------- commands

namespace {

const bool registered = [] {
    register_command({"import_txt_preview", Mode::Async, [](const Args& args, AppState&) {
                          auto path = args.text("sourcePath");
                          if (!path) return Answer::arg_error(path.error());
                          auto rule = args.opt_record<core::SplitRule>("rule", core::read_split_rule);
                          if (!rule) return Answer::arg_error(rule.error());
                          const core::SplitRule chosen = rule->value_or(default_split_rule());
                          return Answer::from(import_txt_preview(*path, chosen), write_txt_preview);
                      }});
    register_command({"import_txt_commit", Mode::Async, [](const Args& args, AppState& state) {
                          auto path = args.text("sourcePath");
                          if (!path) return Answer::arg_error(path.error());
                          auto options = arg_import_options(args);
                          if (!options) return Answer::arg_error(options.error());
                          KORDO_ARG(anyway, args.opt_boolean("importAnyway"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(
                              import_txt_commit(state, *path, *options, anyway->value_or(false), &task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
