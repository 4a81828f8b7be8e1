#include "epub-core/src/import/html_sections.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// A heading's title: inner tags become spaces, five entities are decoded in a
// fixed order, white space is collapsed.
std::string heading_title(std::string_view inner) {
    static const Regex tags = Regex::fixed("(?is)<[^>]*>");
    std::string s = tags.replace_all(inner, " ").value_or(std::string(inner));
    replace_all(s, "&nbsp;", " ");
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    return collapse_white_space(s);
}

// Markup that shows nothing: no text and no picture.
bool shows_nothing(std::string_view html) {
    const std::string kept = sanitize_xhtml(html);
    return kept.find("<img") == std::string::npos && is_blank(html_to_text(kept));
}

}  // namespace

std::vector<HtmlHeading> html_headings(std::string_view html) {
    static const std::array<Regex, 6> patterns = {
        Regex::fixed("(?is)<h1(\\s[^>]*)?>(.*?)</h1>"), Regex::fixed("(?is)<h2(\\s[^>]*)?>(.*?)</h2>"),
        Regex::fixed("(?is)<h3(\\s[^>]*)?>(.*?)</h3>"), Regex::fixed("(?is)<h4(\\s[^>]*)?>(.*?)</h4>"),
        Regex::fixed("(?is)<h5(\\s[^>]*)?>(.*?)</h5>"), Regex::fixed("(?is)<h6(\\s[^>]*)?>(.*?)</h6>"),
    };
    std::vector<HtmlHeading> headings;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        auto matches = patterns[i].find_all(html);
        if (!matches) continue;
        for (const RegexMatch& m : *matches) {
            headings.push_back(
                {heading_title(m.group(html, 2).value_or("")), m.start, m.end, static_cast<int>(i) + 1});
        }
    }
    std::stable_sort(headings.begin(), headings.end(),
                     [](const HtmlHeading& a, const HtmlHeading& b) { return a.start < b.start; });
    return headings;
}

std::vector<int> standing_heading_levels(std::string_view html, const std::vector<HtmlHeading>& headings) {
    std::vector<int> levels;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const std::size_t from = headings[i].end;
        const std::size_t to = i + 1 < headings.size() ? headings[i + 1].start : html.size();
        if (to > from && !shows_nothing(html.substr(from, to - from))) {
            levels.push_back(headings[i].level);
        }
    }
    return levels;
}

int chapter_heading_level(std::span<const int> standing, std::span<const int> all) {
    std::map<int, std::size_t> uses;
    for (int l : standing) ++uses[l];
    for (const auto& [level, n] : uses) {
        if (n > 1) return level;
    }
    if (!uses.empty()) return uses.begin()->first;
    return all.empty() ? 0 : *std::min_element(all.begin(), all.end());
}

std::vector<HtmlSection> html_sections(std::string_view html, const std::vector<HtmlHeading>& headings, int level) {
    std::vector<std::size_t> opening;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        if (headings[i].level <= level) opening.push_back(i);
    }
    std::vector<HtmlSection> sections;
    constexpr std::size_t NONE = std::string_view::npos;
    std::size_t carried = NONE;  // start of a title heading that opens the next section
    for (std::size_t k = 0; k < opening.size(); ++k) {
        const HtmlHeading& h = headings[opening[k]];
        const std::size_t next = k + 1 < opening.size() ? headings[opening[k + 1]].start : html.size();
        // A heading above the level, or one with a title at the top of the
        // page, that has nothing under it titles what follows: a book's or a
        // part's title over its first chapter.
        const bool titles_what_follows = h.level < level || (sections.empty() && !h.title.empty());
        // (A heading inside another one ends after the next begins: it holds nothing of its own.)
        auto empty_under = [&] { return next <= h.end || shows_nothing(html.substr(h.end, next - h.end)); };
        if (k + 1 < opening.size() && titles_what_follows && empty_under()) {
            if (carried == NONE) carried = h.start;
            continue;
        }
        sections.push_back({carried == NONE ? h.start : carried, next, opening[k]});
        carried = NONE;
    }
    return sections;
}

}  // namespace kordo::core
