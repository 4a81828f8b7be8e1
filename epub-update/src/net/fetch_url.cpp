/*
 * Screens an address before http_get_bytes_capped does the transfer; an address refused here
 * returns without touching `failure`.
 */
#include "epub-update/src/net/fetch_url.hpp"

#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

core::Result<Bytes> fetch_url_bytes(std::string_view url, std::uint64_t max_bytes, TransferRules rules,
                                    GetFailure* failure) {
    std::string_view trimmed = core::trim(url);
    if (trimmed.empty()) return core::fail("地址为空");
    if (!core::starts_with_ignore_ascii_case(trimmed, "http://") &&
        !core::starts_with_ignore_ascii_case(trimmed, "https://"))
        return core::fail("只支持 http:// 或 https:// 地址");
    // Left at 0, the deadline would be derived from max_bytes by transfer_deadline_ms instead.
    if (rules.deadline_ms == 0) rules.deadline_ms = FETCH_URL_DEADLINE_MS;
    return http_get_bytes_capped(trimmed, FETCH_URL_TIMEOUT_MS, max_bytes, rules, failure);
}

}  // namespace kordo::update
