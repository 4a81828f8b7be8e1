#pragma once
// Recognised lines made by hand, for the tests of a scanned page's layout.

#include <string>

#include "src/commands/ocr/ocr_layout.hpp"

namespace kordo::testing {

// `c` written `n` times.
inline std::string run(const char* c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += c;
    return s;
}

// A recognised line's box, its text from `left` to `right`, `top` down.
inline app::OcrPageBox line(std::string text, double left, double top, double right, double height = 20) {
    return app::OcrPageBox{std::move(text), left, top, right, top + height};
}

}  // namespace kordo::testing
