#pragma once
// The off-screen web view: a headless Chromium started for one job, driven over
// the DevTools protocol on a pipe (its fds 3 and 4), with a fresh profile in a
// private folder, scripts off and every network load refused. Every wait of a
// job is bounded by the job's one deadline; the browser's whole process group
// is killed when the job lets go of it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kordo::pdf {

using Clock = std::chrono::steady_clock;

// Every job has 120 seconds from its start; its callers wait 150.
inline constexpr std::chrono::seconds JOB_BUDGET{120};
inline constexpr std::chrono::seconds CALLER_WAIT{150};
// No job, however large its book, runs longer than this.
inline constexpr std::chrono::minutes JOB_LONGEST{30};

// The browser program: $KORDO_CHROMIUM when set (a path that does not exist
// makes every job fail, which is how the text-only road is reached on
// purpose), else Debian's chromium binary, else chromium on PATH.
std::optional<std::filesystem::path> find_browser();

// "{label}超时（超过 120 秒）。"
std::string timeout_text(std::string_view label);

// Where the jobs' private folders go: the user's runtime folder, else the
// temporary folder, else /tmp, the first that is short enough. Chromium puts
// a socket a few levels below, and a Unix socket's path has 108 bytes at most,
// so a folder under the data folder (which may be long) will not do.
std::filesystem::path job_folder_parent();

// A private folder removed with everything in it when the value goes.
class TempFolder {
public:
    // Made in job_folder_parent() as "kordo-pdf-XXXXXX", mode 0700.
    static std::expected<TempFolder, std::string> create();
    TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

class Browser {
public:
    // Starts the browser with its profile in `profile` and opens one blank page.
    static std::expected<std::unique_ptr<Browser>, std::string> open(const std::filesystem::path& profile,
                                                                     Clock::time_point deadline);
    ~Browser();

    // One DevTools call on the page; its result object or a failure text.
    std::expected<nlohmann::json, std::string> page_call(std::string_view method, const nlohmann::json& params,
                                                         std::string_view label);
    // Loads the document into the page (no URL, so it can reach no file) and
    // waits for its load event.
    std::expected<void, std::string> load_document(const std::string& html, std::string_view label);

    struct Impl;

private:
    explicit Browser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The PDF bytes from the answer of Page.printToPDF.
std::expected<std::string, std::string> pdf_bytes_of(const nlohmann::json& result);

}  // namespace kordo::pdf
