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

// A heading's title: inner tags become `tag_as` (a space unless told), five
// entities are decoded in a fixed order, white space is collapsed.
std::string heading_title(std::string_view inner, std::string_view tag_as = " ") {
    static const Regex tags = Regex::fixed("(?is)<[^>]*>");
    static const Regex breaks = Regex::fixed("(?is)<br\\b[^>]*>");
    std::string s(inner);
    // A line break parts words wherever other tags go.
    if (tag_as != " ") s = breaks.replace_all(s, " ").value_or(s);
    s = tags.replace_all(s, tag_as).value_or(s);
    replace_all(s, "&nbsp;", " ");
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    return collapse_white_space(s);
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Elements that show their text, as most of what stands under a heading is.
bool shows_its_text(std::string_view name) {
    static constexpr std::array<std::string_view, 30> shown = {
        "p",  "div", "span", "br",    "b",     "i",   "em", "strong", "a",     "section", "article", "blockquote",
        "ul", "ol",  "li",   "table", "tbody", "tr",  "td", "th",     "font",  "small",   "big",     "sup",
        "sub", "u",  "s",    "hr",    "figure", "center"};
    return std::find(shown.begin(), shown.end(), ascii_lower(name)) != shown.end();
}

}  // namespace

// Text outside a tag before any element that may hide it shows at once;
// anything else is judged on what the sanitiser keeps.
bool shows_nothing(std::string_view html) {
    for (std::size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            std::size_t at = i + 1;
            if (at < html.size() && html[at] == '/') ++at;
            std::size_t end = at;
            while (end < html.size() && is_name_char(html[end])) ++end;
            const std::string_view name = html.substr(at, end - at);
            if (equals_ignore_ascii_case(name, "img")) return false;
            const std::size_t close = html.find('>', end);
            if (name.empty() || !shows_its_text(name) || close == std::string_view::npos) break;
            i = close + 1;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '&') {
            break;  // perhaps a no-break space
        } else {
            return false;
        }
    }
    const std::string kept = sanitize_xhtml(html);
    return kept.find("<img") == std::string::npos && is_blank(html_to_text(kept));
}

std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

std::vector<HtmlHeading> html_headings(std::string_view html) {
    // One pass for the six levels: a heading ends at the end tag of its own level.
    static const Regex pattern = Regex::fixed("(?is)<h([1-6])(\\s[^>]*)?>(.*?)</h\\1>");
    static const Regex note_marks = Regex::fixed("(?is)<sup\\b.*?</sup>|<a\\s[^>]*\\bhref\\s*=[^>]*>.*?</a>");
    std::vector<HtmlHeading> headings;
    auto matches = pattern.find_all(html);
    if (!matches) return headings;
    for (const RegexMatch& m : *matches) {
        const int level = m.group(html, 1).value_or("1")[0] - '0';
        const std::string_view inner = m.group(html, 3).value_or("");
        const std::string bare = note_marks.replace_all(inner, "").value_or(std::string(inner));
        headings.push_back(
            {heading_title(inner), heading_title(inner, ""), heading_title(bare, ""), m.start, m.end, level});
    }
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
