#pragma once
// Names for parameterised cases, so that ctest lists each case under a name
// that stays the same from build to build and a failing case can be run again
// by name (without a generator ctest shows the parameter's raw bytes).
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...),
//                            kordo::testing::name_by([](const Case& c) { return c.input; }));

#include <cstddef>
#include <string>
#include <string_view>

namespace kordo::testing {

// "07_img_src_a_jpg": the case's position, which keeps names apart, then the
// ASCII letters and digits of `text` with every other run of bytes as one "_",
// cut at 40 characters.
inline std::string case_name(std::size_t index, std::string_view text) {
    std::string out;
    if (index < 10) out += '0';
    out += std::to_string(index);
    bool gap = true;
    for (char c : text) {
        if (out.size() >= 40) break;
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (word) {
            if (gap) out += '_';
            out += c;
        }
        gap = !word;
    }
    return out;
}

// A name generator from the text that tells a case apart.
template <class TextOf>
auto name_by(TextOf text_of) {
    return [text_of](const auto& info) { return case_name(info.index, std::string_view(text_of(info.param))); };
}

// A name generator for cases that carry a `name` of their own (letters, digits, "_").
inline constexpr auto by_case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace kordo::testing
