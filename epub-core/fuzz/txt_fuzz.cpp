// The TXT road: the encoding guess and decoding, then the chapter split by
// the rule the first byte picks (automatic, smart, fixed length, delimiter).
// Every chapter must lie inside the decoded text, in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kordo::core;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    DecodedText decoded = decode_text_auto(bytes);
    SplitRule rule;
    switch (data[0] % 4) {
        case 0: rule = SplitRuleAuto{}; break;
        case 1: {
            SplitRuleSmart smart;
            smart.prefix = "第";
            smart.suffix = "章";
            smart.sub_suffix = "节";
            smart.keep_heading = (data[0] & 4) != 0;
            rule = smart;
            break;
        }
        case 2: rule = SplitRuleFixedChars{static_cast<std::uint64_t>(data[0])}; break;
        default: {
            SplitRuleDelimiter delimiter;
            delimiter.value = "***";
            delimiter.only_standalone_line = (data[0] & 4) != 0;
            rule = delimiter;
            break;
        }
    }
    const SplitResult split = split_text(std::move(decoded.text), rule);
    std::uint64_t last = 0;
    for (const SplitSegment& s : split.segments) {
        if (s.body_start > s.body_end || s.body_end > split.text.size()) fuzz::broken("chapter outside the text", "");
        if (s.body_start < last) fuzz::broken("chapters out of order", "");
        last = s.body_start;
    }
    return 0;
}
