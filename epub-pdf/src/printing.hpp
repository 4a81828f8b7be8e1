#pragma once
// Printing without a dialog: a book's print HTML rendered to PDF by the
// off-screen browser with the user's paper, margins and page ranges, or an
// existing PDF file, sent to a CUPS printer with copies, sides and colour mode.
// Also the printer list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-pdf/src/print_html.hpp"

namespace kordo::pdf {

struct PrintOptionsInput {
    std::optional<std::string> printer_name;
    std::string paper_size = "A4";
    std::string orientation = "portrait";
    std::int32_t copies = 1;
    std::string duplex = "one_sided";
    std::string color_mode = "color";
    std::string margins = "normal";
    std::optional<std::string> page_ranges;
    bool header_footer = true;
};

// The `options` argument: an object (absent keys keep their defaults) or an
// array of eight or nine values in field order.
core::Result<PrintOptionsInput> read_print_options(const core::json::Value& v);

// The page rule of the print HTML for these options: the chosen paper in the
// chosen orientation, so the document's own page size never turns a landscape
// job back to portrait.
PrintLayout print_layout_of(const PrintOptionsInput& o);

// The Page.printToPDF parameters for printing: paper and margins in inches,
// orientation, header and footer, page ranges; the user's paper wins over the
// document's own page rule.
nlohmann::json direct_print_params(const PrintOptionsInput& o);

// The CUPS job options; `with_layout` adds paper, orientation and page ranges
// (for a PDF file, whose pages the browser did not lay out).
std::vector<std::pair<std::string, std::string>> cups_job_options(const PrintOptionsInput& o, bool with_layout);

// "1-5, 8": page numbers and ranges from 1 up, separated by commas.
bool valid_page_ranges(std::string_view ranges);

// The trimmed printer name, or "默认打印机".
std::string printer_label(const PrintOptionsInput& o);

struct HtmlSource {
    std::string html;
    std::string title;
};
struct FileSource {
    std::filesystem::path path;
};
using PrintSource = std::variant<HtmlSource, FileSource>;

// One print job, run on its worker: success once CUPS has taken the job.
std::expected<void, std::string> print_html_direct(const PrintSource& source, const PrintOptionsInput& options);

// Prints an existing PDF file on the worker FILE_PRINT_THREAD, waiting for
// it at most 150 seconds.
std::expected<void, std::string> spawn_file_print(const std::filesystem::path& path,
                                                  const PrintOptionsInput& options);

// Prints a book's print HTML on the worker BOOK_PRINT_THREAD, waiting for it
// at most 150 seconds.
std::expected<void, std::string> spawn_html_print(std::string html, std::string title,
                                                  const PrintOptionsInput& options);

struct PrinterInfo {
    std::string name;
    bool is_default = false;
    std::string status;
};

// CUPS printer state and state reasons as one status word.
std::string printer_status_word(int state, std::string_view reasons);

// Default printers first, then by name (byte order); stable.
void sort_printers(std::vector<PrinterInfo>& printers);

// The printers CUPS knows; no print system at all is an empty list.
std::expected<std::vector<PrinterInfo>, std::string> list_printers();

}  // namespace kordo::pdf
