/*
 * Turns a numeric libcurl result into one sentence a user can read. The code is first mapped to a
 * fixed Chinese phrase, then the number and the library's own text are appended in parentheses.
 * The plain wording thus always comes first, and the technical part stays available for diagnosis.
 * Nothing is stored between calls.
 */
#include "epub-update/src/net/transfer_words.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace kordo::update {

namespace {

// The views returned point at string literals, so they stay valid for the whole run. Codes with no
// case of their own, including numbers outside the enum's names, reach the default and still give
// a sentence.
std::string_view words_for(int code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_UNSUPPORTED_PROTOCOL: return "不支持这种地址，请使用 http:// 或 https:// 开头的地址";
        case CURLE_URL_MALFORMAT: return "地址格式不正确";
        case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器，请检查代理设置";
        case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务器，请检查地址是否正确、网络是否连通";
        case CURLE_COULDNT_CONNECT: return "无法连接服务器，请检查地址与端口，或服务器是否在运行";
        case CURLE_OPERATION_TIMEDOUT: return "连接超时，服务器长时间没有响应";
        // Handshake failures and rejected certificates share one sentence; the number in
        // parentheses still tells them apart.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return "加密连接失败，服务器的证书无效或不受信任";
        case CURLE_USE_SSL_FAILED: return "服务器不支持加密连接";
        case CURLE_LOGIN_DENIED: return "登录被拒绝，请检查账号与密码";
        case CURLE_READ_ERROR: return "读取要发送的文件失败";
        case CURLE_WRITE_ERROR: return "保存收到的数据失败";
        case CURLE_GOT_NOTHING: return "服务器没有返回任何内容";
        case CURLE_WEIRD_SERVER_REPLY: return "服务器的回答不合协议，它可能不是所填的那种服务器";
        // A failed send, a failed receive and a body shorter than announced all read as a broken
        // connection.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return "网络连接中断，数据没有传完";
        case CURLE_TOO_MANY_REDIRECTS: return "服务器跳转次数过多";
        case CURLE_FILESIZE_EXCEEDED: return "文件超过允许的大小";
        case CURLE_BAD_CONTENT_ENCODING: return "服务器返回的数据无法解压";
        case CURLE_ABORTED_BY_CALLBACK: return "传输已中止";
        case CURLE_REMOTE_ACCESS_DENIED: return "服务器拒绝访问";
        case CURLE_OUT_OF_MEMORY: return "内存不足";
        default: return "网络传输失败";
    }
}

}  // namespace

// `detail` is passed as an argument and not as part of the format string, so braces in it are
// copied literally.
std::string transfer_failure_words(int curl_code, std::string_view detail) {
    return fmt::format("{}（libcurl {}：{}）", words_for(curl_code), curl_code, detail);
}

}  // namespace kordo::update
