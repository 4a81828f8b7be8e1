#pragma once
// The local OCR engine: its folder in the data root, its manifest, the status
// the settings page shows, installation from a package and removal; and the
// engine process with its line protocol (one JSON request line per page image
// on standard input, one JSON reply line on standard output).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "platform/src/child_process.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

// The engine package made with the program lies beside its executable.
inline constexpr std::string_view OCR_PACKAGE_NAME = "kordo-ocr-linux-x64.zip";
inline constexpr std::string_view OCR_PACKAGE_TMP_NAME = "ocr-package.tmp.zip";
// Beside the executable: the SHA-256 (hex) of a package to fetch from elsewhere.
inline constexpr std::string_view OCR_PACKAGE_DIGEST_NAME = "kordo-ocr-package.sha256";

// Where the engine is installed and run from: a folder of the user's own
// app-data folder, never inside the data folder `root` (which a library's
// sharer may write); empty when there is no such place.
fs::path ocr_engine_dir(const fs::path& root);

// The engine executable directly in the folder or one level down, by name alone.
std::optional<fs::path> ocr_engine_exe_in(const fs::path& folder);
// The engine executable in the folder, only when the folder is as the
// program installed it: the folder and the digests the program wrote beside
// it are the user's alone (no link, not writable by others), and every file
// in it is named there with those bytes. None otherwise.
std::optional<fs::path> find_ocr_engine_exe(const fs::path& folder);

// An engine left in the data folder by an older version (or put there by
// someone else) is never run: the words that say so, once per engine found.
std::optional<std::string> ignored_ocr_engine_notice(store::AppState& state);

struct OcrManifest {
    std::string version;
    std::string source;
    std::string installed_at;
};
std::string write_ocr_manifest(const OcrManifest& m);
std::optional<OcrManifest> read_ocr_manifest(std::string_view text);

// The built-in package address: a file:// address of the package beside the executable.
std::string ocr_builtin_package_url();
// The local path of a file:// address (an empty path for another host's
// file); none for any other address.
std::optional<fs::path> ocr_file_url_path(std::string_view url);

// "ocr.packageUrl" of the user's own settings (settings.json in the
// configuration folder) when set, else the built-in address.
std::string ocr_package_url(store::AppState& state);

struct OcrEngineStatus {
    bool installed = false;
    std::string engine_dir;
    std::optional<std::string> executable_path;
    std::optional<std::string> version;
    std::string package_url;
};
OcrEngineStatus ocr_engine_status(store::AppState& state);
void write_ocr_engine_status(core::json::Writer& w, const OcrEngineStatus& s);

store::AppResult<OcrEngineStatus> remove_ocr_engine(store::AppState& state);

// What an installation killed midway left in ocr-staging: removed at start-up
// unless an installation of another process is running.
void clear_stale_ocr_staging(const fs::path& root);

// Unpacks the package into ocr-staging beside the engine folder, checks it
// holds an engine, replaces the old engine entry by entry and writes the manifest.
// Once `stop` is requested the installation ends before the old engine is
// touched, answers "cancelled" and leaves no staging folder behind.
store::AppResult<void> install_ocr_package(const fs::path& package, const fs::path& engine_dir,
                                           std::string_view source, std::stop_token stop = {});
store::AppResult<OcrEngineStatus> install_ocr_engine_local(store::AppState& state, std::string_view zip_path,
                                                            std::stop_token stop = {});
// Progress goes out under `task_id`.
store::AppResult<OcrEngineStatus> install_ocr_engine(store::AppState& state, const std::optional<std::string>& url,
                                                      const std::string& task_id, std::stop_token stop = {});

// ---------------------------------------------------------------- the engine process

struct OcrErrorTail {
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::deque<std::string> lines;  // oldest first, at most 20
    bool ended = false;             // the reader has met the end of the error stream
};

struct OcrEngine {
    platform::Child child;
    int stdin_fd = -1;
    int stdout_fd = -1;
    std::string out_buffer;  // bytes read beyond the last reply line
    std::shared_ptr<OcrErrorTail> tail;
    pid_t pid = -1;
    bool stopped = false;

    explicit OcrEngine(platform::Child c) : child(std::move(c)) {}
    OcrEngine(OcrEngine&&) = default;
    OcrEngine& operator=(OcrEngine&&) = delete;
    // Releases the engine (unregisters it, kills it unless stopped, closes its pipes).
    ~OcrEngine();
};

// The arguments chosen from the models folder beside the executable.
std::vector<std::string> ocr_engine_args(const fs::path& exe, std::string_view language, std::string_view layout);

core::Result<std::unique_ptr<OcrEngine>> start_ocr_engine(const fs::path& exe, std::string_view language,
                                                          std::string_view layout);
core::Result<void> send_ocr_request(OcrEngine& engine, std::uint64_t page_number, const fs::path& image);
// How long the engine may go without answering a page before it counts as
// hung and is ended: generous, growing with the page's pixels, and longer for
// the first page of an engine, which loads its models first. A page takes
// seconds; a busy machine has been seen to make that eight times as long.
struct OcrReplyDeadline {
    std::chrono::milliseconds base{std::chrono::seconds(60)};
    std::chrono::milliseconds per_megapixel{std::chrono::seconds(30)};
    std::chrono::milliseconds engine_start{std::chrono::seconds(60)};
    std::chrono::milliseconds for_page(std::uint64_t pixels, bool first_of_engine) const;
};

// The reply line for the page; a failure when the engine ends, or when no
// reply is in by `deadline` (the engine is then left for the caller to end).
core::Result<std::string> read_ocr_reply(OcrEngine& engine, std::uint64_t page_number,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// Gives the engine about 120 ms to end, then kills it; releases it.
void stop_ocr_engine(std::unique_ptr<OcrEngine> engine);
void release_ocr_engine(std::unique_ptr<OcrEngine> engine);
void kill_process_by_id(pid_t pid);
// Kills every running engine; called when the program ends.
void kill_engines_on_exit();
// The ids of the registered engines, in start order.
std::vector<pid_t> registered_ocr_engines();

}  // namespace kordo::app
