#pragma once
// A failed transfer in the user's words: what went wrong as a plain Chinese
// sentence, with the transfer library's code and text kept in parentheses at
// the end (the pages show that part only under "详情").

#include <string>
#include <string_view>

namespace kordo::update {

// "无法连接服务器，请检查地址与端口，或服务器是否在运行（libcurl 7：Failed to connect…）".
// `detail` is the library's own text for the failure.
std::string transfer_failure_words(int curl_code, std::string_view detail);

}  // namespace kordo::update
