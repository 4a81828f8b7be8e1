/*
 * Runs HTTP exchanges through libcurl: GET downloads into a file or memory, and general requests
 * that keep the answer whatever its status. An address is split by parse_download_url, then
 * exchange() runs one curl handle whose callbacks share an Exchange record and feed the body to a
 * Sink. get_operation repeats exchange() for GETs and follows redirects itself, so that a target
 * is parsed and checked before it is contacted, while http_request leaves redirects to curl. One
 * Deadline, fixed before the first request, covers the whole operation; a separate stall limit
 * ends a transfer in which no byte moves.
 */
#include "epub-update/src/net/http_client.hpp"
#include "epub-update/src/net/transfer_words.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_SIZE = 65536;
constexpr std::size_t WRITER_BUFFER = 8192;
// Counts requests, not redirects: the first request and up to five followed redirects. A redirect
// in the sixth answer is a failure.
constexpr int MAX_GET_REQUESTS = 6;

// call_once lets one thread run curl_global_init and makes concurrent first callers wait until it
// is done, so no handle is created half way through it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curl_error_text(CURLcode code, const char* detail) {
    if (code == CURLE_OK) return "libcurl 未返回错误码";
    // curl's error buffer is usually more specific than the general text for the code, but it can
    // stay empty, hence the fallback.
    std::string_view d = detail && *detail ? detail : curl_easy_strerror(code);
    return transfer_failure_words(code, d);
}

// The range is tested after each digit, so `v` cannot overflow however long the text is: "65536"
// passes as 6553 and is refused at the last digit. The leading "+" can only arrive from the
// bracketed-host branch of parse_download_url, as the other branch asks for digits alone.
std::optional<std::uint16_t> read_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The path as it goes on the request line: bytes that may not stand in a URL
// are percent-encoded ("%" itself is left alone, as the caller may have
// encoded already).
std::string encode_path(std::string_view path) {
    static constexpr std::string_view unsafe = "\"<>\\^`{|}";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Control characters, space and non-ASCII bytes are encoded one byte at a time: "a b"
        // becomes "a%20b" and a two-byte UTF-8 letter becomes two escapes. "?" passes unchanged,
        // so a query in `path` stays a query.
        if (c <= 0x20 || c >= 0x7f || unsafe.find(static_cast<char>(c)) != std::string_view::npos)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Built from the parsed parts and not from `url`, so user info and a fragment are left out of what
// curl gets.
std::string request_url(const DownloadUrl& u) {
    return fmt::format("{}://{}:{}{}", u.secure ? "https" : "http", u.host, u.port, encode_path(u.path));
}

// Writes the download through an 8192-byte buffer: a piece that does not fit
// flushes first, and a piece of the buffer's size or more goes straight to the file.
class FileWriter {
public:
    // `owned`: the writer closes the file.
    explicit FileWriter(int fd, bool owned = true) : fd_(fd), owned_(owned) { buf_.reserve(WRITER_BUFFER); }
    // Does not flush: bytes still in the buffer are lost unless flush() was called and its result
    // checked first.
    ~FileWriter() { close(); }
    // A copy would share the descriptor, and with `owned` set both would close it.
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // 0 on success, else errno.
    int write(const char* p, std::size_t n) {
        // With 8000 bytes waiting, a piece of 200 makes 8200 and flushes the 8000 first. This also
        // keeps the order right for the direct write below, which is reached only with an empty
        // buffer.
        if (buf_.size() + n > WRITER_BUFFER) {
            if (int e = flush()) return e;
        }
        if (n >= WRITER_BUFFER) return write_all(p, n);
        buf_.insert(buf_.end(), p, p + n);
        return 0;
    }
    int flush() {
        int e = write_all(buf_.data(), buf_.size());
        // Emptied even when the write failed, so a failed flush cannot be repeated; the caller has
        // to give up the file.
        buf_.clear();
        return e;
    }
    void close() {
        if (fd_ >= 0 && owned_) ::close(fd_);
        fd_ = -1;
    }

private:
    int write_all(const char* p, std::size_t n) {
        while (n > 0) {
            // The system may take fewer bytes than offered, so the loop goes on from where it
            // stopped. An interrupted call wrote nothing and is simply repeated.
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }
    int fd_;
    bool owned_;
    std::vector<char> buf_;
};

// The messages of one family of operations.
struct StepNames {
    std::string_view connect;  // "连接下载服务器" / "连接服务器"
    std::string_view create;   // "创建下载请求" / "创建请求"
    // `send` and `receive` are format strings with one place for the reason, which is why they go
    // through fmt::runtime; `connect` and `create` are plain phrases put in front of the failure
    // text.
    std::string_view send;     // "发送下载请求失败：{}" / "发送请求失败：{}"
    std::string_view receive;  // "接收下载响应失败：{}" / "接收响应失败：{}"
};
constexpr StepNames GET_STEPS{"连接下载服务器", "创建下载请求", "发送下载请求失败：{}", "接收下载响应失败：{}"};
constexpr StepNames REQUEST_STEPS{"连接服务器", "创建请求", "发送请求失败：{}", "接收响应失败：{}"};

// Where the body goes: answers an empty text to go on, or the failure that
// stops the transfer.
using Sink = std::function<std::string(const char*, std::size_t)>;

// An HTTP error such as 404 is still a result here, since exchange() fails only when the transfer
// itself breaks. `body_failed` is set for http_request alone; a GET whose body breaks off is a
// failed exchange.
struct ExchangeResult {
    std::uint32_t status = 0;
    std::string final_url;  // curl's effective address, when it followed a redirect
    std::string location;  // GET only: the final response's Location header, trimmed
    bool body_failed = false;  // the body read broke off (http_request keeps what it had)
    std::string body_error;    // that failure's text
};

// What the curl callbacks and exchange() tell each other during one request. It lives on the stack
// of exchange(), and the callbacks reach it through their user pointers. They note here why they
// stopped, because curl reports only a general abort or write error.
struct Exchange {
    bool get = true;  // a GET operation: body only for 2xx
    Sink sink;
    bool got_status = false;
    bool skipped_body = false;  // not 2xx: the body is not wanted
    std::string sink_error;
    // Needed by on_body, which asks the handle for the status of the answer being read.
    CURL* h = nullptr;
    // Stall watch: the transfer ends once no byte moved for `timeout`.
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0, last_up = 0;
    bool stalled = false;
    // The whole operation's end, whatever still moves.
    std::chrono::steady_clock::time_point deadline;
    bool overdue = false;
};

using Clock = std::chrono::steady_clock;

// The end of one whole operation, and its length for the message.
struct Deadline {
    Clock::time_point at;
    std::uint32_t ms = 0;

    static Deadline from_now(std::uint32_t ms) { return {Clock::now() + std::chrono::milliseconds(ms), ms}; }
    // The rules' own deadline, else `fallback_ms` from now.
    static Deadline of(const TransferRules& rules, std::uint32_t fallback_ms) {
        const std::uint32_t ms = rules.deadline_ms ? rules.deadline_ms : fallback_ms;
        // A fixed end takes precedence, so several operations can share one time limit; `ms` then
        // serves only the message.
        if (rules.ends_at) return {*rules.ends_at, ms};
        return from_now(ms);
    }
    std::string overdue_text(std::string_view what, std::string_view url) const {
        // Dividing as double keeps fractions of a second, so 1500 ms reads as 1.5.
        return fmt::format("{}超时：{} 秒内没有完成：{}", what, static_cast<double>(ms) / 1000.0, url);
    }
};

// curl calls this during the whole transfer, also while nothing arrives, and a non-zero answer
// aborts with CURLE_ABORTED_BY_CALLBACK. The deadline is tested before the byte counts, otherwise
// a transfer that trickles on would never be stopped by it.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    auto now = std::chrono::steady_clock::now();
    if (now >= ex->deadline) {
        ex->overdue = true;
        return 1;
    }
    // The counts are running totals, so a difference from the last call means that bytes moved.
    // Uploads count as well, which keeps a long request body from being taken for a stall.
    if (dlnow != ex->last_down || ulnow != ex->last_up) {
        ex->last_down = dlnow;
        ex->last_up = ulnow;
        ex->last_activity = now;
        return 0;
    }
    if (now - ex->last_activity > ex->timeout) {
        ex->stalled = true;
        return 1;
    }
    return 0;
}

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(p, size * n);
    // Remembers that the server began an answer, which exchange() uses to choose between "no
    // answer" and "answer broke off". The full length must be returned, as curl treats anything
    // else as an error.
    if (line.starts_with("HTTP/")) ex->got_status = true;
    return size * n;
}

// Returning 0 for a non-empty piece makes curl stop with CURLE_WRITE_ERROR. exchange() then looks
// at `skipped_body` and `sink_error` to tell a deliberate stop from a real failure.
std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // Only GET operations filter by status; http_request wants the body of an error answer too.
    if (ex->get) {
        long status = 0;
        curl_easy_getinfo(ex->h, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            // Redirects and failures are decided by status; their bodies are dropped.
            ex->skipped_body = true;
            return 0;
        }
    }
    std::string err = ex->sink(p, size * n);
    if (!err.empty()) {
        ex->sink_error = std::move(err);
        return 0;
    }
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string stripped_location(CURL* h) {
    curl_header* hdr = nullptr;
    // The -1 asks for the header of the last request made on the handle. The value belongs to the
    // handle, so it is copied out before the handle is cleaned up.
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr || !hdr->value) return {};
    std::string v = core::to_valid_utf8(hdr->value);
    std::string_view t = v;
    while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return std::string(core::trim(t));
}

// One request and its answer. `method` "GET" for the GET operations (no
// redirects followed by curl); otherwise curl follows redirects itself.
core::Result<ExchangeResult> exchange(const DownloadUrl& u, std::string_view method, const StepNames& steps,
                                      const std::vector<std::string>& header_lines, const Bytes* body,
                                      std::uint32_t timeout_ms, const Deadline& deadline, bool https_only, bool get,
                                      Sink sink, bool* unreachable = nullptr) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return core::fail(fmt::format("初始化 HTTP 会话失败：{}", curl_error_text(CURLE_FAILED_INIT, nullptr)));

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& line : header_lines) {
        // curl_slist_append answers the head of the list, normally the same pointer as before. The
        // old owner must therefore release it before the reset, or the list would be freed while
        // in use; on failure the old list is untouched and still owned.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return core::fail(fmt::format("{}失败：{}", steps.create, curl_error_text(CURLE_OUT_OF_MEMORY, nullptr)));
        (void)headers.release();
        headers.reset(next);
    }

    char errbuf[CURL_ERROR_SIZE] = {};
    Exchange ex;
    ex.get = get;
    ex.sink = std::move(sink);
    ex.h = h.get();
    std::string target = request_url(u);
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl copies string options, so this temporary may end with the statement.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(READ_SIZE));
    // Name resolution and connection, then every stall of the transfer; the
    // deadline bounds all of it (curl's own limit backs up the progress check).
    const auto left = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now()).count());
    // curl reads 0 as "use the default" here and as "no limit" in the option below, hence the
    // floor of 1 ms for a deadline that has already passed.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(timeout_ms, left)));
    // The extra second gives on_progress the first chance to end the transfer and record
    // `overdue`.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left + 1000));
    ex.timeout = std::chrono::milliseconds(timeout_ms);
    ex.deadline = deadline.at;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (get) {
        // A 3xx answer comes back to get_operation, which checks the new address before it sends
        // anything there.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // An upload that is redirected goes on as an upload of the same body.
        curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        // Never from HTTPS down to HTTP.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, u.secure || https_only ? "https" : "http,https");
        std::string m(method);
        // Without NOBODY curl would wait for a body that an answer to HEAD never carries. For HEAD
        // and GET the caller's body is not sent.
        if (m == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (m != "GET") {
            // This replaces only the method word; the POST options below are what make curl send a
            // body.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
            // Must come before COPYPOSTFIELDS, which copies exactly this many bytes at once.
            // Without the size curl would measure the body as a C string and cut it at the first
            // zero byte.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body && !body->empty()
                                                            ? reinterpret_cast<const char*>(body->data())
                                                            : "");
        }
    }

    CURLcode rc = curl_easy_perform(c);
    // The end may be noticed by on_progress or by curl's own limits, and both get the same
    // message. This comes before the other cases so that an expired deadline is not reported as a
    // stall or a connection failure.
    if (rc != CURLE_OK && (ex.overdue || (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline.at)))
        return core::fail(deadline.overdue_text(get ? "下载" : "请求", u.url));
    // A stall abort is recast as a timeout so that it takes the same way through the switch below.
    // The buffer is rewritten because curl's text would only mention the callback, and one byte is
    // kept back for the closing zero.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
        rc = CURLE_OPERATION_TIMEDOUT;
        auto end = fmt::format_to_n(errbuf, CURL_ERROR_SIZE - 1, "{} 毫秒内没有数据往来", timeout_ms);
        *end.out = '\0';
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ExchangeResult out;
    out.status = static_cast<std::uint32_t>(status);
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    // Without a redirect `final_url` stays empty, and http_request then reports the address it was
    // given.
    if (char* effective = nullptr;
        redirects > 0 && curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        out.final_url = effective;
    // A write error is a deliberate stop only if a callback left its mark; otherwise it is handled
    // like any other curl failure.
    bool ours = rc == CURLE_WRITE_ERROR && (ex.skipped_body || !ex.sink_error.empty());
    // Dropping the body of a non-2xx answer is no failure: the status is known, and the caller
    // decides by it.
    if (rc == CURLE_OK || (ours && ex.skipped_body)) {
        if (get && out.status >= 300 && out.status < 400) out.location = stripped_location(c);
        return out;
    }
    if (ours) {
        // The sink refused: a file write failure or a body past its bound.
        if (!get) {
            out.body_failed = true;
            out.body_error = ex.sink_error;
            return out;
        }
        return core::fail(ex.sink_error);
    }
    // An answer with no status line is taken by curl for HTTP/0.9 and refused
    // as another protocol: it is a server that does not speak HTTP.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && std::string_view(errbuf).find("HTTP/0.9") != std::string_view::npos)
        rc = CURLE_WEIRD_SERVER_REPLY;
    std::string text = curl_error_text(rc, errbuf);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    switch (rc) {
        case CURLE_SEND_ERROR:
            // A server may answer and hang up before the upload is complete. Once a status has
            // arrived, the break is handled below as a failed read of the answer.
            if (!ex.got_status) return core::fail(fmt::format(fmt::runtime(steps.send), text));
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // A pre-transfer time of 0 means the connection never became ready to carry the
            // request, so the timeout belongs to connecting. A later timeout goes on to the checks
            // below the switch.
            if (pretransfer == 0) {
                if (unreachable) *unreachable = true;
                return core::fail(fmt::format("{}失败：{}", steps.connect, text));
            }
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_USE_SSL_FAILED:
            // Tells the caller of the GET that the server was not reached, as opposed to having
            // answered badly.
            if (unreachable) *unreachable = true;
            return core::fail(fmt::format("{}失败：{}", steps.connect, text));
        default:
            break;
    }
    // The rest depends on how far the answer came. Without a status there is nothing to hand back.
    // With one, a GET still fails, since part of a file is no use, while http_request gets the
    // status and the part of the body that arrived.
    if (!ex.got_status || status == 0) return core::fail(fmt::format(fmt::runtime(steps.receive), text));
    if (get) return core::fail(fmt::format("读取下载数据失败：{}", text));
    out.body_failed = true;
    out.body_error = text;
    return out;
}

// Other 3xx codes, such as 304, are not followed and end in get_operation as failures, because
// they are not 2xx.
bool is_redirect(std::uint32_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The one exception to https_only: plain HTTP to this machine itself does not cross the network.
bool plain_outside_loopback(const DownloadUrl& u) { return !u.secure && !is_loopback_host(u.host); }

// The GET loop: redirects followed here, the body of the final 2xx answer
// handed to `sink`. `reset` is called before each hop's body. `why`, when
// given, is filled on failure.
core::Result<void> get_operation(std::string_view url, std::uint32_t timeout_ms, std::uint64_t max_bytes,
                                 const TransferRules& rules, const Sink& sink, const std::function<void()>& reset,
                                 GetFailure* why = nullptr) {
    // Taken once before the loop, so redirects share the time and do not each start it anew.
    const Deadline deadline = Deadline::of(rules, transfer_deadline_ms(max_bytes));
    GetFailure failure;
    // Every failure leaves through here, so `why` and the returned message agree. It moves
    // `failure` out, so it must be the last thing done on its path.
    const auto fail = [&](std::string message) -> core::Result<void> {
        failure.message = message;
        if (why) *why = std::move(failure);
        return core::fail(std::move(message));
    };
    auto cur = parse_download_url(url);
    if (!cur) return fail(cur.error());
    // Kept up to date before each check, so a failure names the address it happened at, including
    // a redirect target that was refused.
    failure.final_url = cur->url;
    if (rules.https_only && plain_outside_loopback(*cur))
        return fail(fmt::format("只允许 https:// 地址：{}", cur->url));
    static const std::vector<std::string> headers{"Cache-Control: no-cache", "Pragma: no-cache"};
    for (int request = 1;; ++request) {
        reset();
        auto r = exchange(*cur, "GET", GET_STEPS, headers, nullptr, timeout_ms, deadline, rules.https_only, true, sink,
                          &failure.unreachable);
        if (!r) return fail(r.error());
        if (is_redirect(r->status)) {
            // A redirect without a target cannot be followed and is reported by its status, like
            // an error answer.
            if (r->location.empty()) {
                failure.status = r->status;
                return fail(fmt::format("下载失败：HTTP {} {}", r->status, cur->url));
            }
            auto next = resolve_redirect(r->location, *cur);
            if (!next) return fail(next.error());
            auto parsed = parse_download_url(*next);
            if (!parsed) return fail(parsed.error());
            failure.final_url = parsed->url;
            // Checked again on each hop, as an https address may redirect to a plain one.
            if (rules.https_only && plain_outside_loopback(*parsed))
                return fail(fmt::format("拒绝跳转到非 https 地址：{}", parsed->url));
            // Reached only for an answer that redirects, so a sixth request that answers 2xx still
            // succeeds.
            if (request >= MAX_GET_REQUESTS) return fail(fmt::format("下载失败：重定向次数过多 {}", url));
            cur = std::move(parsed);
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            failure.status = r->status;
            return fail(fmt::format("下载失败：HTTP {} {}", r->status, cur->url));
        }
        return {};
    }
}

std::string too_large_text(std::uint64_t max_bytes, std::string_view url) {
    return fmt::format("下载内容超过 {} 字节的上限：{}", max_bytes, core::trim(url));
}

// Appends to memory; past `max_bytes` either fails or (capped) keeps one byte more and stops.
Sink memory_sink(Bytes& body, std::uint64_t max_bytes, bool capped, std::string_view url) {
    return [&body, max_bytes, capped, url](const char* p, std::size_t n) -> std::string {
        // The room left, held at 0 instead of wrapping around if the body is already at or over
        // the bound. A `max_bytes` of 0 leaves no room at all here, unlike in download_to_fd. The
        // sink keeps a reference to `body` and a view of `url`, so both must outlive it.
        std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, body.size());
        if (n <= room) {
            body.insert(body.end(), p, p + n);
            return {};
        }
        // Nothing of the piece that crosses the bound is kept; earlier pieces stay in `body`.
        if (!capped) return too_large_text(max_bytes, url);
        // With a bound of 10, 8 bytes held and a piece of 5, the room is 2, so 3 bytes are added
        // and the body ends at 11. That one byte too many is how the caller recognises the cut.
        body.insert(body.end(), p, p + room + 1);
        return "\x01";  // stop reading; the caller sees max_bytes + 1 bytes
    };
}

}  // namespace

core::Result<DownloadUrl> parse_download_url(std::string_view raw) {
    DownloadUrl out;
    std::string_view url = core::trim(raw);
    out.url = std::string(url);
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return core::fail(fmt::format("下载地址不合法（缺少 http:// 或 https://）：{}", url));
    std::string scheme = core::ascii_lower(url.substr(0, sep));
    if (scheme == "http") {
        out.port = 80;
        out.secure = false;
    } else if (scheme == "https") {
        out.port = 443;
        out.secure = true;
    } else {
        return core::fail(fmt::format("不支持的下载协议：{}（仅支持 http/https）", scheme));
    }
    std::string_view rest = url.substr(sep + 3);
    // A fragment is meant for the client and is not part of the request; `out.url` still shows it
    // in messages.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view authority = rest;
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
        authority = rest.substr(0, q);
        path = rest.substr(q);
    }
    std::string_view host_part = authority;
    // The last "@" ends the user info, so "a@b@host" has the host "host". Only its presence is
    // recorded, not its text.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        host_part = authority.substr(at + 1);
        out.user_info = true;
    }

    // Colons inside the brackets belong to the address, so a port is looked for only after "]".
    // "[::1]:8080" gives the host "[::1]" and port 8080; the brackets stay, as is_loopback_host
    // and request_url expect them.
    if (host_part.starts_with("[")) {
        auto close = host_part.find(']');
        if (close == std::string_view::npos) return core::fail(fmt::format("下载地址的 IPv6 主机不合法：{}", host_part));
        out.host = std::string(host_part.substr(0, close + 1));
        std::string_view after = host_part.substr(close + 1);
        if (after.size() >= 2 && after.front() == ':') {
            auto port = read_port(after.substr(1));
            if (!port) return core::fail(fmt::format("下载地址的端口不合法：{}", host_part));
            out.port = *port;
        }
    } else {
        auto colon = host_part.rfind(':');
        std::string_view tail = colon == std::string_view::npos ? std::string_view{} : host_part.substr(colon + 1);
        // "h:8080" splits into host "h" and port 8080, while "h:70000" is refused by read_port.
        if (colon != std::string_view::npos && all_ascii_digits(tail)) {
            auto port = read_port(tail);
            if (!port) return core::fail(fmt::format("下载地址的端口不合法：{}", host_part));
            out.port = *port;
            out.host = std::string(host_part.substr(0, colon));
        } else {
            out.host = std::string(host_part);
        }
    }
    if (out.host.empty() || out.host == "[]") return core::fail(fmt::format("下载地址缺少主机名：{}", url));
    if (path.empty())
        out.path = "/";
    else if (path.front() == '/')
        out.path = std::string(path);
    else
        out.path = "/" + std::string(path);
    return out;
}

core::Result<std::string> resolve_redirect(std::string_view location, const DownloadUrl& cur) {
    std::string_view loc = core::trim(location);
    if (loc.empty()) return core::fail("服务器返回了空的重定向地址");
    if (loc.find("://") != std::string_view::npos) return std::string(loc);
    std::string_view scheme = cur.secure ? "https" : "http";
    // Must be tested before the single "/", which it also begins with. The target names its own
    // host and takes over only the current scheme.
    if (loc.starts_with("//")) return fmt::format("{}://{}", scheme, loc.substr(2));
    // The port is written only if it is not the scheme's default, so that redirects on port 8080
    // stay there.
    std::string origin = cur.port == (cur.secure ? 443 : 80) ? cur.host : fmt::format("{}:{}", cur.host, cur.port);
    if (loc.starts_with("/")) return fmt::format("{}://{}{}", scheme, origin, loc);
    std::string_view dir = cur.path;
    // The query goes first, as a "/" inside it would be taken for the end of the directory. From
    // "/a/b?x=/y" the directory is "/a/", so "c" leads to "/a/c".
    if (auto q = dir.find('?'); q != std::string_view::npos) dir = dir.substr(0, q);
    auto slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view{} : dir.substr(0, slash + 1);
    return fmt::format("{}://{}{}{}", scheme, origin, dir, loc);
}

std::uint32_t transfer_deadline_ms(std::uint64_t bytes) {
    // 128 KiB/s is 131072 bytes a second; an unbounded transfer counts as 4 GiB.
    const std::uint64_t counted = bytes == 0 ? (4ull << 30) : bytes;
    // One minute plus the time at the minimum rate: 1 MiB gives 60000 + 8000 ms, and 64 KiB gives
    // 60500. Whole seconds and the remainder are computed apart, since multiplying a huge size by
    // 1000 first could overflow.
    const std::uint64_t ms = 60000 + counted / 131072 * 1000 + (counted % 131072) * 1000 / 131072;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
}

bool is_loopback_host(std::string_view host) {
    if (core::equals_ignore_ascii_case(host, "localhost") || host == "[::1]") return true;
    // Four decimal parts, the first 127.
    if (!host.starts_with("127.")) return false;
    int parts = 2, digits = 0, value = 0;  // "127" was the first
    for (char c : host.substr(4)) {
        if (c == '.') {
            // Refuses an empty part, as in "127..0.1"; the last part has no dot after it and is
            // checked by the final return.
            if (digits == 0) return false;
            ++parts;
            digits = value = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            value = value * 10 + (c - '0');
            if (value > 255) return false;
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

core::Result<std::uint64_t> download_to_fd(std::string_view url, int fd, std::string_view name,
                                           std::uint32_t timeout_ms, std::uint64_t max_bytes, const TransferRules& rules,
                                           GetFailure* failure) {
    // The descriptor stays the caller's to close, on success and on failure.
    FileWriter writer(fd, false);
    if (timeout_ms == 0) timeout_ms = DEFAULT_DOWNLOAD_TIMEOUT_MS;
    std::uint64_t written = 0;
    Sink sink = [&](const char* p, std::size_t n) -> std::string {
        // Tested before writing, so the file never receives more than `max_bytes`; here 0 means no
        // bound.
        if (max_bytes != 0 && written + n > max_bytes) return too_large_text(max_bytes, url);
        if (int e = writer.write(p, n)) return fmt::format("写入下载文件失败：{}：{}", name, core::os_error_text(e));
        written += n;
        return {};
    };
    // Nothing needs resetting between hops: on_body keeps the bodies of redirects from the sink,
    // so only the final answer is written.
    auto r = get_operation(url, timeout_ms, max_bytes, rules, sink, [] {}, failure);
    if (!r) return core::fail(r.error());
    // The last bytes may still sit in the buffer, so the download counts as complete only when
    // this flush has worked.
    if (int e = writer.flush()) return core::fail(fmt::format("写入下载文件失败：{}：{}", name, core::os_error_text(e)));
    return written;
}

core::Result<std::uint64_t> download_to_file(std::string_view url, const fs::path& dest, std::uint32_t timeout_ms,
                                             std::uint64_t max_bytes, const TransferRules& rules) {
    if (auto parent = dest.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return core::fail(fmt::format("创建下载目录失败：{}：{}", parent.string(), core::os_error_text(ec.value())));
    }
    // A new file: a link or a second name planted at `dest` is replaced, never written through.
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
        return core::fail(fmt::format("创建下载文件失败：{}：{}", dest.string(), core::os_error_text(errno)));
    // O_EXCL makes the open fail if something has appeared at `dest` since the unlink. A directory
    // there passes the test above and is refused here.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return core::fail(fmt::format("创建下载文件失败：{}：{}", dest.string(), core::os_error_text(errno)));
    auto got = download_to_fd(url, fd, dest.string(), timeout_ms, max_bytes, rules);
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // error is kept in preference to this one.
    if (::close(fd) != 0 && got)
        got = core::fail(fmt::format("写入下载文件失败：{}：{}", dest.string(), core::os_error_text(errno)));
    // No partial file is left behind. An older file at `dest` was already removed before the
    // transfer began, so after a failure neither exists.
    if (!got) {
        std::error_code ec;
        fs::remove(dest, ec);
    }
    return got;
}

core::Result<Bytes> http_get_bytes(std::string_view url, std::uint32_t timeout_ms, std::uint64_t max_bytes,
                                   const TransferRules& rules) {
    Bytes body;
    auto r = get_operation(url, timeout_ms, max_bytes, rules, memory_sink(body, max_bytes, false, url),
                           [&] { body.clear(); });
    // Unlike the capped form below, a body past `max_bytes` is a failure here and nothing of it is
    // returned.
    if (!r) return core::fail(r.error());
    return body;
}

core::Result<Bytes> http_get_bytes_capped(std::string_view url, std::uint32_t timeout_ms, std::uint64_t max_bytes,
                                          const TransferRules& rules, GetFailure* failure) {
    Bytes body;
    auto r = get_operation(url, timeout_ms, max_bytes, rules, memory_sink(body, max_bytes, true, url),
                           [&] { body.clear(); }, failure);
    // Only the capped sink can push the body past the bound, so its size is a reliable sign of the
    // intended stop. `failure` has been filled by then, so callers must judge by the result.
    if (!r && body.size() > max_bytes) return body;  // stopped on purpose past the bound
    if (!r) return core::fail(r.error());
    return body;
}

core::Result<HttpResponse> http_request(std::string_view method, std::string_view url,
                                        const std::vector<Header>& headers, const Bytes& body,
                                        std::uint32_t timeout_ms, std::uint64_t max_bytes,
                                        const TransferRules& rules) {
    const Deadline deadline = Deadline::of(rules, transfer_deadline_ms(body.size() + max_bytes));
    auto u = parse_download_url(url);
    if (!u) return core::fail(u.error());
    if (rules.https_only && plain_outside_loopback(*u)) return core::fail(fmt::format("只允许 https:// 地址：{}", u->url));
    std::vector<std::string> lines;
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        // A line break would smuggle further header lines into the request.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return core::fail(fmt::format("创建请求失败：请求头 {} 含有换行符", name));
        lines.push_back(fmt::format("{}: {}", name, value));
        if (core::equals_ignore_ascii_case(name, "Content-Type")) has_content_type = true;
    }
    // Only what the caller names: no form content type, no "Expect: 100-continue".
    if (!has_content_type) lines.emplace_back("Content-Type:");
    lines.emplace_back("Expect:");
    HttpResponse out;
    auto r = exchange(*u, method, REQUEST_STEPS, lines, &body, timeout_ms, deadline, rules.https_only, false,
                      memory_sink(out.body, max_bytes, false, url));
    if (!r) return core::fail(r.error());
    out.status = r->status;
    out.final_url = r->final_url.empty() ? u->url : r->final_url;
    // A body that broke off or passed the bound does not fail the call: the status and the bytes
    // received are returned, and a non-empty `body_error` marks them as incomplete.
    if (r->body_failed) out.body_error = r->body_error.empty() ? "回答不完整" : r->body_error;
    return out;
}

}  // namespace kordo::update
