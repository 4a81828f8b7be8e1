#include "src/commands/push/kindle_mail.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-store/src/settings.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-update/src/net/transfer_words.hpp"
#include "epub-update/src/apply/files.hpp"
#include "src/app/command.hpp"
#include "src/app/user_config.hpp"
#include "src/commands/push/push_settings.hpp"
#include "src/commands/push/push_text.hpp"

namespace kordo::app {

namespace {

constexpr long SMTPS_PORT = 465;
// Header lines are folded to stay within the recommended width.
constexpr std::size_t MAIL_LINE_WIDTH = 78;
// Bytes of text per encoded word: its 52 Base64 characters and "Subject: " fit one line.
constexpr std::size_t ENCODED_WORD_BYTES = 39;
// The send gives up after this long without progress (connecting included).
constexpr long SMTP_TIMEOUT_MS = 30000;

void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool plain_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// "Mon, 14 Dec 2026 12:00:00 +0000", independent of the locale.
std::string rfc5322_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string attachment_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
    if (ext == "epub") return "application/epub+zip";
    if (ext == "mobi") return "application/x-mobipocket-ebook";
    if (ext == "azw3") return "application/vnd.amazon.ebook";
    if (ext == "pdf") return "application/pdf";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    return "application/octet-stream";
}

}  // namespace

std::string content_disposition(std::string_view name) {
    // One parameter per folded line, none past the recommended width, so that
    // no name makes a line a strict server refuses (998 bytes at most).
    std::string out = "Content-Disposition: attachment";
    const bool simple = plain_ascii(name) && name.find_first_of("\"\\") == std::string_view::npos;
    const std::string plain = fmt::format(" filename=\"{}\"", simple ? std::string(name) : encode_header_text(name));
    // A name that needs several encoded words goes only as RFC 2231 below.
    if (plain.size() + 1 <= MAIL_LINE_WIDTH && plain.find('\n') == std::string::npos) out += ";\r\n" + plain;
    const std::string encoded = percent_encode(name);
    if (std::string whole = " filename*=UTF-8''" + encoded; whole.size() <= MAIL_LINE_WIDTH) return out + ";\r\n" + whole;
    // RFC 2231 continuations, never splitting a "%XX".
    std::size_t pos = 0;
    for (int n = 0; pos < encoded.size(); ++n) {
        const std::string head = fmt::format(" filename*{}*={}", n, n == 0 ? "UTF-8''" : "");
        std::size_t end = std::min(pos + (MAIL_LINE_WIDTH - head.size() - 1), encoded.size());
        if (end < encoded.size()) {
            const auto pct = encoded.rfind('%', end - 1);
            if (pct != std::string::npos && pct + 3 > end && pct > pos) end = pct;
        }
        out += ";\r\n" + head + encoded.substr(pos, end - pos);
        pos = end;
    }
    return out;
}

namespace {

// A host name or address for the URL; an IPv6 address gets its brackets.
std::optional<std::string> url_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c >= 0x80;
        if (!ok) return std::nullopt;
    }
    if (host.find(':') != std::string_view::npos && host.front() != '[') return fmt::format("[{}]", host);
    return std::string(host);
}

std::string curl_failure_text(CURLcode rc, const char* errbuf) {
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Mail has its own words where the general ones would mislead.
    switch (rc) {
        case CURLE_LOGIN_DENIED: return fmt::format("登录被拒绝，请检查账号与邮箱授权码（{}）", detail);
        case CURLE_READ_ERROR: return fmt::format("读取附件失败（{}）", detail);
        default: return update::transfer_failure_words(rc, detail);
    }
}

// Watches what the server says: a line that is no mail-protocol answer (three
// digits, then a space, a hyphen or the line's end) means the other end is no
// mail server, which curl would otherwise wait on until its time-out.
struct ServerWatch {
    bool garbage = false;
};

int on_mail_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* watch = static_cast<ServerWatch*>(user);
    std::string_view text(data, size);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool answer = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            std::isdigit(static_cast<unsigned char>(line[1])) &&
                            std::isdigit(static_cast<unsigned char>(line[2])) &&
                            (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!answer) watch->garbage = true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return 0;
}

int on_mail_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<ServerWatch*>(user)->garbage ? 1 : 0;
}

constexpr std::string_view NOT_A_MAIL_SERVER =
    "服务器的答复不合邮件协议，它可能不是邮件服务器，请检查 SMTP 服务器地址与端口";

// Whether the attachment can be read as a file: a folder or an unreadable file
// fails here with the system's words rather than halfway through the send.
std::optional<std::string> attachment_problem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return core::os_error_text(errno);
    struct stat st {};
    std::optional<std::string> problem;
    if (::fstat(fd, &st) != 0) {
        problem = core::os_error_text(errno);
    } else if (S_ISDIR(st.st_mode)) {
        problem = core::os_error_text(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        problem = core::os_error_text(EINVAL);
    }
    ::close(fd);
    return problem;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

}  // namespace

bool is_safe_mail_address(std::string_view address) {
    if (address.empty()) return false;
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';') return false;
    }
    return true;
}

std::string encode_header_text(std::string_view text) {
    if (plain_ascii(text)) return std::string(text);
    // Encoded words of at most 39 bytes each stay within the 75-character limit.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        while (pos < text.size()) {
            std::size_t next = pos;
            core::next_char(text, next);
            if (next - start > ENCODED_WORD_BYTES && pos > start) break;
            pos = next;
        }
        // Each word on a line of its own, so that a long text never makes an overlong line.
        if (!out.empty()) out += "\r\n ";
        out += fmt::format("=?UTF-8?B?{}?=", core::base64_encode(text.substr(start, pos - start)));
    }
    return out;
}

std::optional<MailFailure> send_kindle_mail(const KindleMail& m) {
    global_curl_init();
    if (auto problem = attachment_problem(m.file_path)) {
        return MailFailure{false, fmt::format("读取附件失败（{}）", *problem)};
    }
    auto host = url_host(m.host);
    if (!host) return MailFailure{false, fmt::format("SMTP 服务器地址不合法：{}", m.host)};

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return MailFailure{true, "无法初始化邮件组件"};
    CURL* c = curl.get();
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(c), curl_mime_free);
    if (!mime) return MailFailure{true, "无法初始化邮件组件"};

    const bool implicit_tls = m.port == SMTPS_PORT;
    const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", *host, m.port);
    const std::string envelope_from = fmt::format("<{}>", m.from);
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist rcpt;
    Slist headers;
    Slist part_headers;
    bool ok = append(rcpt, fmt::format("<{}>", m.to));
    ok = ok && append(headers, "Date: " + rfc5322_date());
    ok = ok && append(headers, "From: " + m.from);
    ok = ok && append(headers, "To: " + m.to);
    ok = ok && append(headers, "Subject: " + encode_header_text(m.subject));
    const auto at = m.from.rfind('@');
    const std::string domain = at == std::string::npos ? "kordo.local" : m.from.substr(at + 1);
    ok = ok && append(headers, fmt::format("Message-ID: <{}@{}>", core::new_uuid_v4(), domain));
    ok = ok && append(part_headers, content_disposition(m.attachment_name));
    if (!ok) return MailFailure{true, "内存不足"};

    curl_mimepart* text = curl_mime_addpart(mime.get());
    curl_mimepart* file = curl_mime_addpart(mime.get());
    if (!text || !file) return MailFailure{true, "内存不足"};
    curl_mime_data(text, "Sent from Kordo", CURL_ZERO_TERMINATED);
    curl_mime_type(text, "text/plain; charset=utf-8");
    if (curl_mime_filedata(file, m.file_path.c_str()) != CURLE_OK) {
        return MailFailure{false, "读取附件失败"};
    }
    curl_mime_filename(file, nullptr);  // the disposition header below names it
    curl_mime_type(file, attachment_type(m.attachment_name).c_str());
    curl_mime_encoder(file, "base64");
    curl_mime_headers(file, part_headers.release(), 1);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // A mail server with its own certificate authority (a company's, a test's)
    // is trusted only when the user's own folder holds it; verification is
    // never relaxed.
    curl_blob ca{const_cast<char*>(m.ca_pem.data()), m.ca_pem.size(), CURL_BLOB_COPY};
    if (!m.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_USERNAME, m.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, SMTP_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, SMTP_TIMEOUT_MS / 1000);

    ServerWatch watch;
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_mail_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &watch);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_mail_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && watch.garbage)
        return MailFailure{false, fmt::format("{}（{}）", NOT_A_MAIL_SERVER, curl_failure_text(rc, errbuf))};
    if (rc != CURLE_OK) return MailFailure{false, curl_failure_text(rc, errbuf)};
    return std::nullopt;
}

namespace {

// A PEM file of a few certificates; anything larger is not one.
constexpr std::size_t MAX_CA_FILE = 1024 * 1024;

// Said when the data folder names a certificate authority, which is not
// trusted for that.
std::string ca_setting_words() {
    std::string place = "个人配置目录";
    if (auto dir = resolve_user_config_dir()) place = core::to_valid_utf8((*dir / std::string(SMTP_CA_FILE_NAME)).string());
    return fmt::format("（数据目录里的设置 {} 不再使用：数据目录可能被别人读写，不能决定信任哪个证书颁发机构；"
                       "邮件服务器自己的证书颁发机构请放在 {}）",
                       OLD_SMTP_CA_FILE_KEY, place);
}

bool names_old_ca(store::AppState& state) {
    auto stored = store::with_db(state, [](store::Connection& c) { return store::read_setting(c, OLD_SMTP_CA_FILE_KEY); });
    return stored && *stored;
}

}  // namespace

core::Result<std::string> smtp_ca_pem(store::AppState& state) {
    auto dir = open_user_config(state.root, false);
    if (!dir) return core::fail(dir.error());
    if (!*dir) return std::string();
    auto text = update::read_own_file_at(**dir, SMTP_CA_FILE_NAME, MAX_CA_FILE);
    if (!text) return core::fail(fmt::format("{} {}", SMTP_CA_FILE_NAME, text.error()));
    return text->value_or(std::string());
}

namespace {

// An address a send uses only as the user saved it on this computer: refused
// in words, under `code`, when none is saved or another is.
store::AppResult<void> saved_address_only(const core::Result<std::optional<std::string>>& saved, std::string_view address,
                                          std::string_view code, std::string_view label, std::string_view short_label) {
    // A Latin word is set apart from the Chinese before it.
    const std::string_view gap = !label.empty() && static_cast<unsigned char>(label.front()) < 0x80 ? " " : "";
    if (!saved) return store::app_fail(code, fmt::format("无法读取你保存的{}{}：{}", gap, label, saved.error()));
    if (!*saved || kindle_email_key(**saved) != kindle_email_key(address)) {
        return store::app_fail(code, fmt::format("{} {} 还没有在本机「设置 → 推送与设备」保存过：数据目录可能被别人改过，"
                                                 "为安全起见没有发送；请核对{}后保存",
                                                 label, address, short_label));
    }
    return {};
}

}  // namespace

store::AppResult<std::string> push_kindle(store::AppState& state, std::string_view file_path) {
    auto settings = load_push_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const std::string to(core::trim(settings->kindle_email));
    if (to.empty()) {
        return store::app_fail("KINDLE_NOT_CONFIGURED", "发送前需要先在「设置 → 推送与设备」填写 Kindle 收件邮箱");
    }
    KindleMail mail;
    mail.to = to;
    mail.host = std::string(core::trim(settings->smtp_host));
    const StoredPassword stored = read_stored_password(state, PasswordKind::smtp, smtp_server_key(*settings));
    mail.password = stored.secret;
    mail.from = std::string(core::trim(settings->kindle_sender_email));
    mail.user = smtp_login_user(*settings);
    if (mail.from.empty()) mail.from = mail.user;
    mail.port = settings->smtp_port == 0 ? 587 : settings->smtp_port;
    if (mail.password.empty() && !stored.elsewhere && stored.left_behind)
        return store::app_fail("SMTP_PASSWORD_LEFT_BEHIND", left_behind_words(PasswordKind::smtp, stored.in_keyring));
    if (mail.host.empty() || mail.from.empty() || (mail.password.empty() && !stored.elsewhere)) {
        return store::app_fail("SMTP_NOT_CONFIGURED",
                               "请先在「设置 → 推送与设备」配置发件邮箱、SMTP 服务器及邮箱授权码");
    }
    // Addresses go into mail headers and the SMTP envelope: no line breaks or extra recipients.
    if (!is_safe_mail_address(mail.to)) {
        return store::app_fail("validation", "Kindle 收件邮箱格式不正确：不能包含空白、换行、尖括号或多个地址");
    }
    if (!is_safe_mail_address(mail.from)) {
        return store::app_fail("validation", "发件邮箱格式不正确：不能包含空白、换行、尖括号或多个地址");
    }
    std::error_code ec;
    (void)std::filesystem::status(std::filesystem::path(std::string(file_path)), ec);
    if (ec) return store::app_fail("not_found", "要发送的文件不存在，请先生成 EPUB / MOBI");
    if (auto what = core::non_regular_file_reason(file_path)) return store::app_fail("validation", "要发送的文件" + *what);

    // A password typed for another server never goes to this one.
    if (stored.elsewhere) {
        return store::app_fail(
            "SMTP_PASSWORD_ELSEWHERE",
            fmt::format("已保存的邮箱授权码不是为当前的 SMTP 服务器 {}:{}（账号 {}）保存的，为安全起见没有发送；"
                        "请在「设置 → 推送与设备」重新输入授权码并保存",
                        mail.host, mail.port, mail.user));
    }
    // The book and the login go only to the Kindle address the user saved on
    // this computer (load_push_settings answers it in place of the data
    // folder's record, which may have been changed); none saved, none goes.
    if (auto r = saved_address_only(confirmed_kindle_email(state), mail.to, "KINDLE_EMAIL_UNCONFIRMED", "Kindle 收件邮箱",
                                    "收件邮箱");
        !r)
        return std::unexpected(std::move(r.error()));
    // With a login of its own, the sender address is bound to nothing the
    // password is kept with: it goes out as the user saved it on this
    // computer, or not at all (the login itself is the password's own).
    if (kindle_email_key(mail.from) != kindle_email_key(mail.user)) {
        if (auto r = saved_address_only(confirmed_sender_email(state), mail.from, "SENDER_EMAIL_UNCONFIRMED", "发件邮箱",
                                        "发件邮箱");
            !r)
            return std::unexpected(std::move(r.error()));
    }
    auto ca = smtp_ca_pem(state);
    if (!ca) return store::app_fail("SMTP_CA", fmt::format("无法读取邮件服务器的证书颁发机构：{}", ca.error()));
    mail.ca_pem = std::move(*ca);
    mail.file_path = std::string(file_path);
    mail.attachment_name = display_file_name(file_path, "book.epub");
    mail.subject = fmt::format("Send to Kindle: {}", mail.attachment_name);
    if (auto failure = send_kindle_mail(mail)) {
        if (failure->not_started) {
            return std::unexpected(store::new_app_error_owned("SMTP_EXEC", "调用系统邮件发送失败：" + failure->text));
        }
        const std::string_view text = core::trim(failure->text);
        const std::string note = names_old_ca(state) ? ca_setting_words() : std::string();
        if (text.empty()) {
            return std::unexpected(
                store::new_app_error_owned("SMTP_SEND_FAILED", "SMTP 发送失败，请检查服务器、端口与邮箱授权码" + note));
        }
        return std::unexpected(store::new_app_error_owned("SMTP_SEND_FAILED", fmt::format("SMTP 发送失败：{}{}", text, note)));
    }
    return fmt::format("已通过 {} 发送《{}》到 {}", mail.from, mail.attachment_name, mail.to);
}

namespace {

const bool registered = [] {
    register_command({"push_kindle", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("filePath"));
                          return Answer::from(push_kindle(state, *path),
                                              [](core::json::Writer& w, const std::string& s) { w.value(s); });
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
