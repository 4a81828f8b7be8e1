/*
 * Prints books and files through CUPS and lists the printers. A job first has its page ranges
 * checked and its printer resolved; a file then goes straight to CUPS, while HTML is rendered to a
 * PDF in a temporary folder and that PDF is sent. Whichever program lays out the pages also
 * applies orientation and page ranges, so they take effect once. The spawn functions run the same
 * job on a worker thread and wait for it up to CALLER_WAIT. Failures travel back as texts for the
 * user.
 */
#include "epub-pdf/src/printing.hpp"

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-pdf/src/browser.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/worker.hpp"

namespace kordo::pdf {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// Also the answer when no printer was named and CUPS has no default destination.
constexpr std::string_view UNAVAILABLE = "所选打印机不可用或未就绪，请检查连接或队列状态";
// The minutes are computed from CALLER_WAIT, so the message follows when the limit changes; a
// fraction of a minute is cut off.
const std::string TIMEOUT =
    fmt::format("打印超时（超过 {} 分钟仍未完成），请检查打印机状态。",
                std::chrono::duration_cast<std::chrono::minutes>(CALLER_WAIT).count());

// One sheet in three notations: inches for the browser, a media name for CUPS and a keyword for
// the document's page rule. The fields of a row must describe the same sheet, or the PDF and the
// paper asked for would differ.
struct Paper {
    double width, height;     // inches
    const char* cups_media;   // PWG self-describing name
    const char* css;          // CSS page size keyword
};

// Ignores case, and an unknown size becomes A4. The inches are the metric sizes divided by 25.4:
// 148 mm gives 5.827.
Paper paper_of(const std::string& size) {
    const std::string up = core::to_upper(size);
    if (up == "LETTER") return {8.5, 11, "na_letter_8.5x11in", "letter"};
    if (up == "A5") return {5.827, 8.268, "iso_a5_148x210mm", "A5"};
    if (up == "B5") return {6.929, 9.843, "iso_b5_176x250mm", "B5"};
    return {8.268, 11.693, "iso_a4_210x297mm", "A4"};
}

struct Margins {
    double top, bottom, left, right;
};

// Inches, as the browser expects. The default is 18 mm above and below and 16 mm at the sides (18
// / 25.4 = 0.709), the same as the page rule in build_print_html; narrow is 10 mm all round.
Margins margins_of(const std::string& m) {
    const std::string low = core::ascii_lower(m);
    if (low == "wide") return {1.0, 1.0, 1.0, 1.0};
    if (low == "narrow") return {0.394, 0.394, 0.394, 0.394};
    return {0.709, 0.709, 0.63, 0.63};
}

bool landscape(const PrintOptionsInput& o) { return core::ascii_lower(o.orientation) == "landscape"; }

// Makes a blank setting equal to an absent one, so callers need a single test for "not given".
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = core::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string range_error(const PrintOptionsInput& o) {
    return fmt::format("页码范围格式无效：「{}」（示例：1-5, 8）", trimmed(o.page_ranges).value_or(""));
}

// The CUPS destination to print to, or the failure text.
std::expected<std::string, std::string> resolve_printer(const PrintOptionsInput& o) {
    // CUPS owns the list and the names in it. The chosen name is therefore copied into `out`
    // before cupsFreeDests, and the single exit below frees the list on every path.
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::expected<std::string, std::string> out = std::unexpected(std::string(UNAVAILABLE));
    if (const auto name = trimmed(o.printer_name)) {
        if (cupsGetDest(name->c_str(), nullptr, n, dests) != nullptr) {
            out = *name;
        } else {
            out = std::unexpected(fmt::format("设置打印机「{}」失败：系统中没有这台打印机", *name));
        }
    } else if (const cups_dest_t* d = cupsGetDest(nullptr, nullptr, n, dests)) {
        // cupsGetDest with a null name looks up the default destination.
        out = std::string(d->name);
    }
    cupsFreeDests(n, dests);
    return out;
}

// Success means that CUPS has accepted the job, not that anything is on paper yet. `with_layout`
// is passed on to cups_job_options.
std::expected<void, std::string> send_to_cups(const std::string& printer, const fs::path& file,
                                              const std::string& title, const PrintOptionsInput& o, bool with_layout) {
    cups_option_t* opts = nullptr;
    int n = 0;
    // cupsAddOption may move the array and returns the new count, so both `opts` and `n` have to
    // be carried from call to call.
    for (const auto& [k, v] : cups_job_options(o, with_layout)) n = cupsAddOption(k.c_str(), v.c_str(), n, &opts);
    const int job = cupsPrintFile(printer.c_str(), file.c_str(), title.c_str(), n, opts);
    cupsFreeOptions(n, opts);
    // cupsPrintFile returns the job's id, which is positive, or 0 on failure.
    if (job <= 0) return std::unexpected(fmt::format("发送打印任务失败：{}", cupsLastErrorString()));
    return {};
}

}  // namespace

core::Result<PrintOptionsInput> read_print_options(const core::json::Value& v) {
    // The position in this list is the index the switch below receives, so the two must be changed
    // together.
    static constexpr std::array<json::Field, 9> fields = {
        json::Field{"printerName"}, json::Field{"paperSize"}, json::Field{"orientation"},
        json::Field{"copies"},      json::Field{"duplex"},    json::Field{"colorMode"},
        json::Field{"margins"},     json::Field{"pageRanges"}, json::Field{"headerFooter"},
    };
    PrintOptionsInput o;
    auto shape = json::visit_record(v, fields, "struct PrintOptionsInput", [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::read_into(o.printer_name, f);
            case 1: return json::read_into(o.paper_size, f);
            case 2: return json::read_into(o.orientation, f);
            case 3: {
                auto n = json::read_i32(f);
                if (!n) return core::Result<void>(std::unexpected(n.error()));
                // The range is not checked on reading; cups_job_options clamps the number later.
                o.copies = *n;
                return core::Result<void>();
            }
            case 4: return json::read_into(o.duplex, f);
            case 5: return json::read_into(o.color_mode, f);
            case 6: return json::read_into(o.margins, f);
            case 7: return json::read_into(o.page_ranges, f);
            default: return json::read_into(o.header_footer, f);
        }
    });
    if (!shape) return core::fail(shape.error());
    // An array of eight elements passes this check, in which case headerFooter, the ninth, keeps
    // its default. Seven or fewer are refused.
    if (shape->from_array && shape->array_len < 8) {
        return core::fail(
            fmt::format("invalid length {}, expected struct PrintOptionsInput with 9 elements", shape->array_len));
    }
    return o;
}

PrintLayout print_layout_of(const PrintOptionsInput& o) {
    return PrintLayout{paper_of(o.paper_size).css, landscape(o)};
}

// Width and height stay those of the upright sheet in landscape too; the landscape flag does the
// turning. With preferCSSPageSize off, these sizes decide the paper rather than the document's
// page rule.
nlohmann::json direct_print_params(const PrintOptionsInput& o) {
    const Paper p = paper_of(o.paper_size);
    const Margins m = margins_of(o.margins);
    nlohmann::json params = {
        {"landscape", landscape(o)},     {"displayHeaderFooter", o.header_footer},
        {"printBackground", true},       {"paperWidth", p.width},
        {"paperHeight", p.height},       {"marginTop", m.top},
        {"marginBottom", m.bottom},      {"marginLeft", m.left},
        {"marginRight", m.right},        {"preferCSSPageSize", false},
    };
    if (o.header_footer) {
        // The browser's own header and footer name the page's address, which
        // for a book is about:blank: the book's title (the document's title)
        // goes on top, the page number below.
        static constexpr std::string_view STYLE =
            "font-size:8px;width:100%;text-align:center;color:#555;font-family:sans-serif;";
        params["headerTemplate"] = fmt::format(R"(<div style="{}"><span class="title"></span></div>)", STYLE);
        params["footerTemplate"] = fmt::format(
            R"(<div style="{}"><span class="pageNumber"></span> / <span class="totalPages"></span></div>)", STYLE);
    }
    // The browser picks the pages at this stage, so the PDF holds only those. An absent or blank
    // range leaves the parameter out, which prints everything.
    if (const auto r = trimmed(o.page_ranges)) params["pageRanges"] = *r;
    return params;
}

// `with_layout` is true for a finished file, where CUPS has to turn and select pages. It must be
// false for a PDF rendered with direct_print_params: "3-5" already made that a three-page file,
// and selecting 3-5 again would leave a single page.
std::vector<std::pair<std::string, std::string>> cups_job_options(const PrintOptionsInput& o, bool with_layout) {
    std::vector<std::pair<std::string, std::string>> out;
    // Copies are held between 1 and 99, so 0 prints one copy and 150 prints 99.
    out.emplace_back("copies", std::to_string(std::clamp(o.copies, 1, 99)));
    // Any duplex value other than the two below, compared with case, prints one-sided.
    const char* sides = "one-sided";
    if (o.duplex == "two_sided_short_edge") sides = "two-sided-short-edge";
    if (o.duplex == "two_sided_long_edge") sides = "two-sided-long-edge";
    out.emplace_back("sides", sides);
    out.emplace_back("print-color-mode", core::ascii_lower(o.color_mode) == "grayscale" ? "monochrome" : "color");
    out.emplace_back("media", paper_of(o.paper_size).cups_media);
    if (with_layout) {
        out.emplace_back("orientation-requested", landscape(o) ? "4" : "3");
        if (const auto r = trimmed(o.page_ranges)) {
            // Blanks are allowed in the user's text but not in the option value: "1-5, 8" is sent
            // as "1-5,8".
            std::string compact;
            for (char c : *r) {
                if (c != ' ' && c != '\t') compact += c;
            }
            out.emplace_back("page-ranges", compact);
        }
    }
    return out;
}

// Accepts comma-separated pages and closed ranges such as "1-5, 8". Pages count from 1 and a range
// may not run backwards, so "0", "5-1", "3-" and "-3" fail. Whether the document has those pages
// is not known yet.
bool valid_page_ranges(std::string_view ranges) {
    auto number = [](std::string_view s, long& out) {
        s = core::trim(s);
        // At most six digits, which keeps the sum below far from overflowing a long.
        if (s.empty() || s.size() > 6) return false;
        out = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return out >= 1;
    };
    if (core::is_blank(ranges)) return false;
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing comma yields a last empty item, which
    // `number` refuses: "1," is invalid.
    while (start <= ranges.size()) {
        std::size_t comma = ranges.find(',', start);
        if (comma == std::string_view::npos) comma = ranges.size();
        const std::string_view item = ranges.substr(start, comma - start);
        start = comma + 1;
        const std::size_t dash = item.find('-');
        long a = 0, b = 0;
        if (dash == std::string_view::npos) {
            if (!number(item, a)) return false;
        } else if (!number(item.substr(0, dash), a) || !number(item.substr(dash + 1), b) || b < a) {
            return false;
        }
    }
    return true;
}

std::string printer_label(const PrintOptionsInput& o) { return trimmed(o.printer_name).value_or("默认打印机"); }

// Blocks until CUPS has taken the job or a step has failed. The cheap checks come first, so a
// malformed range or an unknown printer is reported before the browser is started.
std::expected<void, std::string> print_html_direct(const PrintSource& source, const PrintOptionsInput& options) {
    if (trimmed(options.page_ranges) && !valid_page_ranges(*trimmed(options.page_ranges))) {
        return std::unexpected(range_error(options));
    }
    auto printer = resolve_printer(options);
    if (!printer) return std::unexpected(printer.error());
    if (const auto* file = std::get_if<FileSource>(&source)) {
        return send_to_cups(*printer, file->path, file->path.filename().string(), options, true);
    }
    const auto& html = std::get<HtmlSource>(source);
    std::optional<std::size_t> pages;
    // `pages` is filled only when the browser refuses the ranges. It separates a range beyond the
    // end, reported with the real page count, from a refusal without a known count, reported as a
    // format error.
    auto pdf = render_pdf(html.html, direct_print_params(options), job_limits(html.html.size()), &pages);
    if (!pdf) {
        if (!is_page_range_failure(pdf.error())) return std::unexpected(pdf.error());
        if (!pages) return std::unexpected(range_error(options));
        return std::unexpected(fmt::format("页码范围「{}」超出了文档的页数：排版后共 {} 页",
                                           trimmed(options.page_ranges).value_or(""), *pages));
    }
    // `folder` is held until the function returns, so the PDF still exists while CUPS reads it.
    auto folder = TempFolder::create();
    if (!folder) return std::unexpected(folder.error());
    const fs::path file = folder->path() / "print-direct.pdf";
    if (auto w = core::replace_file(file, *pdf); !w) {
        return std::unexpected(fmt::format("无法写入临时文件 {}：{}", file.string(), core::os_error_text(w.error())));
    }
    return send_to_cups(*printer, file, html.title, options, false);
}

std::expected<void, std::string> spawn_file_print(const fs::path& path, const PrintOptionsInput& options) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::unexpected(fmt::format("找不到要打印的文件：{}", path.string()));
    // The path is resolved before the worker starts, so a later change of the working directory
    // cannot redirect it. If that fails, the path is used as given.
    fs::path absolute = fs::weakly_canonical(path, ec);
    if (ec) absolute = path;
    using Reply = std::expected<void, std::string>;
    std::string start_error;
    // The job captures its data by value and so depends on nothing owned by this call, which may
    // return on a timeout. `reply` is read only after a failed start and a timeout have been ruled
    // out.
    auto [end, reply] = run_on_worker<Reply>(
        FILE_PRINT_THREAD, CALLER_WAIT,
        [absolute, options] {
            return print_html_direct(FileSource{absolute}, options);
        },
        &start_error);
    if (end == WaitEnd::StartFailed) return std::unexpected("无法启动本地打印线程：" + start_error);
    if (end == WaitEnd::TimedOut) return std::unexpected(std::string(TIMEOUT));
    return std::move(*reply);
}

// Works like spawn_file_print for a document in memory. The HTML and title are moved into the job,
// which spares a copy of a large book and leaves both parameters unusable afterwards.
std::expected<void, std::string> spawn_html_print(std::string html, std::string title,
                                                  const PrintOptionsInput& options) {
    using Reply = std::expected<void, std::string>;
    std::string start_error;
    auto [end, reply] = run_on_worker<Reply>(
        BOOK_PRINT_THREAD, CALLER_WAIT,
        [html = std::move(html), title = std::move(title), options] {
            return print_html_direct(HtmlSource{html, title}, options);
        },
        &start_error);
    if (end == WaitEnd::StartFailed) return std::unexpected("无法启动本地打印线程：" + start_error);
    if (end == WaitEnd::TimedOut) return std::unexpected(std::string(TIMEOUT));
    return std::move(*reply);
}

// The first match wins, so the order is the priority: a stopped printer with a jam reads as
// paused, and "media-empty-error" as out of paper rather than as a plain error. Searching for
// substrings covers lists of reasons and suffixes such as "-warning". An idle printer with some
// other reason left, such as "toner-low-warning", falls through to the last word.
std::string printer_status_word(int state, std::string_view reasons) {
    auto has = [&](std::string_view word) { return reasons.find(word) != std::string_view::npos; };
    if (state == IPP_PSTATE_STOPPED || has("paused")) return "已暂停";
    if (has("media-jam")) return "卡纸";
    if (has("media-empty") || has("media-needed")) return "缺纸";
    if (has("offline")) return "脱机";
    if (has("-error")) return "错误";
    if (state == IPP_PSTATE_PROCESSING) return "正在打印";
    if (state == IPP_PSTATE_IDLE && (reasons.empty() || reasons == "none")) return "就绪";
    return "可用";
}

// The default printer comes first, then names in byte order. Entries equal in both keep the order
// CUPS gave.
void sort_printers(std::vector<PrinterInfo>& printers) {
    std::stable_sort(printers.begin(), printers.end(), [](const PrinterInfo& a, const PrinterInfo& b) {
        if (a.is_default != b.is_default) return a.is_default;
        return a.name < b.name;
    });
}

std::expected<std::vector<PrinterInfo>, std::string> list_printers() {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // Zero can mean no printers or a failed query, so only this case looks at the last CUPS error.
    if (n == 0) {
        const ipp_status_t err = cupsLastError();
        // No scheduler running means no printers, not a failure.
        if (err > IPP_STATUS_OK_EVENTS_COMPLETE && err != IPP_STATUS_ERROR_NOT_FOUND &&
            err != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
            return std::unexpected(fmt::format("枚举本地打印机失败：{}", cupsLastErrorString()));
        }
        return std::vector<PrinterInfo>{};
    }
    std::vector<PrinterInfo> out;
    for (int i = 0; i < n; ++i) {
        const cups_dest_t& d = dests[i];
        if (d.instance != nullptr || d.name == nullptr) continue;  // lpoptions instances are not printers
        // The name is copied and the status word built before cupsFreeDests, since all these
        // pointers lead into the list.
        std::string name = d.name;
        if (name.empty() || !core::is_valid_utf8(name)) continue;
        const char* state = cupsGetOption("printer-state", d.num_options, d.options);
        const char* reasons = cupsGetOption("printer-state-reasons", d.num_options, d.options);
        // A printer that reports no state counts as idle and one without reasons gets an empty
        // text, which together read as ready.
        out.push_back({std::move(name), d.is_default != 0,
                       printer_status_word(state ? std::atoi(state) : IPP_PSTATE_IDLE, reasons ? reasons : "")});
    }
    cupsFreeDests(n, dests);
    sort_printers(out);
    return out;
}

}  // namespace kordo::pdf
