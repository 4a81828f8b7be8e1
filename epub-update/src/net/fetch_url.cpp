#include "epub-update/src/net/fetch_url.hpp"

#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

core::Result<Bytes> fetch_url_bytes(std::string_view url, std::uint64_t max_bytes) {
    std::string_view trimmed = core::trim(url);
    if (trimmed.empty()) return core::fail("地址为空");
    if (!core::starts_with_ignore_ascii_case(trimmed, "http://") &&
        !core::starts_with_ignore_ascii_case(trimmed, "https://"))
        return core::fail("只支持 http:// 或 https:// 地址");
    return http_get_bytes_capped(trimmed, FETCH_URL_TIMEOUT_MS, max_bytes);
}

}  // namespace kordo::update
