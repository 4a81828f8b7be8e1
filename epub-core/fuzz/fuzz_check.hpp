#pragma once
// What every reader's result must satisfy whatever the input: besides not
// crashing (the sanitizers watch that), no chapter may carry a live script
// link, and a failure must say why.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/document.hpp"

namespace kordo::core::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Every quoted href and src value in the tags of a chapter (its text never
// holds a raw "<"), without the characters the XML writer drops and white
// space, must not start with a script scheme.
inline void check_links(std::string_view html) {
    for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        const std::size_t gt = html.find('>', lt);
        const std::string_view tag = html.substr(lt, gt == std::string_view::npos ? std::string_view::npos : gt - lt);
        for (std::string_view key : {" href=\"", " src=\""}) {
            const std::size_t at = tag.find(key);
            if (at == std::string_view::npos) continue;
            const std::size_t from = at + key.size();
            const std::size_t end = tag.find('"', from);
            std::string value;
            for (char c : tag.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from)) {
                if (static_cast<unsigned char>(c) > 0x20) value.push_back(c);
            }
            const std::string lower = ascii_lower(value);
            if (lower.starts_with("javascript:") || lower.starts_with("vbscript:")) broken("live script link", html);
        }
    }
}

inline void check(const ImportedDocument& doc) {
    for (const auto& c : doc.chapters) check_links(c.html);
    if (doc.cover && *doc.cover >= doc.images.size()) broken("cover out of range", "");
}

inline void check(const Result<ImportedDocument>& r) {
    if (!r) {
        if (r.error().empty()) broken("failure without a message", "");
        return;
    }
    check(*r);
}

}  // namespace kordo::core::fuzz
