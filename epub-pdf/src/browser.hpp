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
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kordo::pdf {

using Clock = std::chrono::steady_clock;

// How long a job may take. It has JOB_BUDGET from its start, and LAYOUT_PER_MIB
// more for each MiB of its document; beyond that it goes on for as long as the
// browser keeps working (its processes used at least a WORKING_SHARE-th of
// each LIFE_WINDOW in processor time; an idle browser uses far less), so a
// large book on a busy machine is never cut off while it is being laid out. A
// browser that stops working ends the job one window later.
// No job runs longer than JOB_LONGEST; its callers wait CALLER_WAIT at most.
inline constexpr std::chrono::seconds JOB_BUDGET{120};
inline constexpr std::chrono::seconds LAYOUT_PER_MIB{60};
inline constexpr std::chrono::seconds LIFE_WINDOW{30};
inline constexpr int WORKING_SHARE = 30;
inline constexpr std::chrono::minutes JOB_LONGEST{30};
inline constexpr std::chrono::seconds CALLER_WAIT = JOB_LONGEST + std::chrono::seconds(60);

// The failure text of a job stopped on request.
inline constexpr std::string_view JOB_STOPPED = "已取消";

struct JobLimits {
    Clock::time_point start;
    Clock::duration budget;
    Clock::duration life_window = LIFE_WINDOW;
    Clock::duration longest = JOB_LONGEST;
    std::stop_token stop;  // ends every wait at once
};

// The limits of a job on a document of `bytes` bytes, starting now.
JobLimits job_limits(std::size_t bytes, std::stop_token stop = {});

// The browser program: $KORDO_CHROMIUM when set (a path that does not exist
// makes every job fail, which is how the text-only road is reached on
// purpose), else Debian's chromium binary, else chromium on PATH.
std::optional<std::filesystem::path> find_browser();

// "{label}超时（超过 {seconds} 秒）。"
std::string timeout_text(std::string_view label, Clock::duration elapsed);

// The processor time used so far by the processes of a process group (ended
// children it waited for included).
std::chrono::milliseconds group_cpu_time(int pgid);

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
                                                                     const JobLimits& limits);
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
