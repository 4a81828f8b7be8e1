/*
 * Turns HTML into plain lines, counts words and offers small helpers for trimming, replacing and
 * walking lines. html_to_text first strips tags and decodes entities into a buffer, then has
 * append_trimmed_lines tidy it, so the first step may emit line breaks freely. WordCounter
 * remembers whether it began and ended within a run of letters, which lets pieces of a text be
 * counted apart and joined with the right total.
 */
#include "epub-core/src/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace kordo::core {

namespace {

// Adds the non-empty trimmed lines of the text to out, with a break before a line only when out
// already holds something; the result thus has no empty lines and no break at its end.
void append_trimmed_lines(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trim(line);
        if (!t.empty()) {
            if (!out.empty()) out.push_back('\n');
            out.append(t);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// Text-level elements: their tags sit inside a line of text, so they do not
// break it ("a<b>b</b>c" is one line). Every other tag, a comment included,
// ends the line as a block would.
bool inline_tag(std::string_view tag) {
    std::size_t k = 0;
    if (k < tag.size() && tag[k] == '/') ++k;
    std::string name;
    // The name is cut at nine characters, longer than any entry in the list, so a cut name cannot
    // match by accident. It ends at the first character that is not a letter or digit, which
    // leaves attributes out.
    for (; k < tag.size() && name.size() <= 8 && std::isalnum(static_cast<unsigned char>(tag[k])); ++k)
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(tag[k]))));
    static constexpr std::string_view kInline[] = {
        "a",    "abbr", "b",   "bdi",  "bdo", "big",  "cite",   "code",   "data", "del", "dfn",  "em",
        "font", "i",    "ins", "kbd",  "mark", "nobr", "q",     "rb",     "rp",   "rt",  "ruby", "s",
        "samp", "small", "span", "strike", "strong", "sub", "sup", "time", "tt",  "u",   "var",  "wbr"};
    return std::find(std::begin(kInline), std::end(kInline), name) != std::end(kInline);
}

}  // namespace

// For example, "<p>a<b>b</b>c</p><p>x &lt; y</p>" becomes the two lines "abc" and "x < y": the p
// tags leave breaks, the b tags nothing, and the surplus breaks go in the last step.
std::string html_to_text(std::string_view html) {
    std::string mid;
    mid.reserve(html.size());
    bool in_tag = false;
    std::size_t tag_start = 0;  // just after the '<' that opened the tag
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        char c = html[i];
        if (c == '<') {
            in_tag = true;
            // A second '<' before any '>' starts the tag afresh, and a tag left open swallows the
            // text up to the end.
            tag_start = ++i;
            continue;
        }
        if (c == '>') {
            if (in_tag && !inline_tag(html.substr(tag_start, i - tag_start))) mid.push_back('\n');
            in_tag = false;
            ++i;
            continue;
        }
        if (in_tag) {
            ++i;
            continue;
        }
        if (c == '&') {
            // Collect the entity name up to ';', giving up once it grows past 8 bytes.
            std::size_t j = i + 1;
            std::size_t name_start = j;
            bool closed = false;
            bool gave_up = false;
            while (j < n) {
                if (html[j] == ';') {
                    closed = true;
                    break;
                }
                if (j - name_start > 8) {
                    gave_up = true;
                    break;
                }
                // Whole characters only: a multi-byte character joins the name at once.
                std::size_t k = j;
                next_char(html, k);
                j = k;
            }
            std::string_view name = html.substr(name_start, j - name_start);
            if (closed) {
                if (name == "lt") mid.push_back('<');
                else if (name == "gt") mid.push_back('>');
                else if (name == "amp") mid.push_back('&');
                else if (name == "quot") mid.push_back('"');
                else if (name == "apos") mid.push_back('\'');
                else if (name == "nbsp") mid.append("\xC2\xA0");
                else {
                    // Unknown names and numeric references are kept as written: "&#39;" stays
                    // "&#39;".
                    mid.push_back('&');
                    mid.append(name);
                    mid.push_back(';');
                }
                // Reading goes on after the semicolon, so decoded text is not decoded again:
                // "&amp;lt;" gives "&lt;", not "<".
                i = j + 1;
            } else {
                mid.push_back('&');
                mid.append(name);
                i = j;  // gave up: the stopping character is read again; end: done
                (void)gave_up;
            }
            continue;
        }
        mid.push_back(c);
        ++i;
    }
    std::string out;
    out.reserve(mid.size());
    append_trimmed_lines(out, mid);
    return out;
}

namespace {

// Single adds one word per character, Run adds one at the start of an unbroken stretch, and Other
// adds none but ends the stretch.
enum class WordKind { Single, Run, Other };

// Ideographs, kana and hangul syllables count one each; letters and digits
// count one a run.
WordKind word_kind(char32_t c) {
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2A6DF)) {
        return WordKind::Single;
    }
    // Setting bit 0x20 folds ASCII capitals to small letters, so one range covers both. No
    // character from U+0080 to U+00A9 is alphanumeric, so the test at 0xAA spares the lookup.
    const bool run = c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9')
                              : (c >= 0xAA && is_alphanumeric(c));
    return run ? WordKind::Run : WordKind::Other;
}

}  // namespace

// The state carries over between calls: "ab" and then "cd" count as one word, as "abcd" would.
// "你好abc 12" counts 4: two ideographs and two runs. Pieces are decoded separately, so a character
// must lie whole within one of them.
void WordCounter::add(std::string_view text) {
    if (text.empty()) return;
    if (!seen_) {
        seen_ = true;
        std::size_t first = 0;
        // Noted for append, from the first non-empty piece alone. It uses a position of its own,
        // so the loop below still counts this character.
        starts_in_run_ = word_kind(next_char(text, first)) == WordKind::Run;
    }
    // Lead byte E4 is left to word_kind, because U+4DC0 to U+4DFF fall under it and do not count
    // as ideographs there.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t pos = 0; pos < text.size();) {
        // Led by E5..E9: U+5000..U+9FFF, ideographs, without decoding.
        if (bytes[pos] >= 0xE5 && bytes[pos] <= 0xE9 && plain_three_byte(bytes + pos, text.size() - pos)) {
            ++count_;
            in_run_ = false;
            pos += 3;
            continue;
        }
        switch (word_kind(next_char(text, pos))) {
            case WordKind::Single:
                ++count_;
                in_run_ = false;
                break;
            case WordKind::Run:
                if (!in_run_) ++count_;
                in_run_ = true;
                break;
            case WordKind::Other: in_run_ = false; break;
        }
    }
}

void WordCounter::append(const WordCounter& next) {
    if (!next.seen_) return;
    // A run that goes on across the join was counted by both.
    count_ += next.count_ - (in_run_ && next.starts_in_run_ ? 1 : 0);
    // An empty counter takes over the start of the next one; otherwise its own start still holds.
    // Joining "ab" and "cd" gives 1 + 1 - 1 = 1.
    if (!seen_) starts_in_run_ = next.starts_in_run_;
    seen_ = true;
    in_run_ = next.in_run_;
}

std::uint64_t count_words(std::string_view text) {
    WordCounter counter;
    counter.add(text);
    return counter.count();
}

// The time is UTC in whole seconds, which is what the closing Z states. tm counts years from 1900
// and months from 0, hence the two additions.
std::string now_rfc3339() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// CSS gives @charset a meaning only at the very start of a sheet, so such a line is of no use once
// it is put into another one. Leading blanks and letter case make no difference.
bool keep_css_line(std::string_view line) {
    return !starts_with_ignore_ascii_case(trim_start(line), "@charset");
}

// A node without children, or missing from the map, has depth 1; with 1 above 2 and 3, and 3 above
// 4, node 1 has depth 3. The links must not form a loop, or the recursion would not end.
std::size_t tree_depth(std::uint64_t node,
                       const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& children) {
    auto it = children.find(node);
    if (it == children.end() || it->second.empty()) return 1;
    std::size_t deepest = 0;
    for (auto child : it->second) deepest = std::max(deepest, tree_depth(child, children));
    return 1 + deepest;
}

std::optional<std::string> TrimmedLines::next() {
    while (pos_ <= text_.size()) {
        std::size_t nl = text_.find('\n', pos_);
        std::string_view line =
            text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
        // One past the end marks that the last line has been handed out, so further calls return
        // nothing.
        pos_ = nl == std::string_view::npos ? text_.size() + 1 : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trim(line);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> next_trimmed_line(TrimmedLines& lines) { return lines.next(); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving on, and the loop would not
    // end.
    if (from.empty()) return;
    std::size_t pos = s.find(from);
    if (pos == std::string::npos) return;
    // Built anew rather than replaced in place: cheaper for many matches, and
    // the optimiser sees no overlapping copy.
    std::string out;
    out.reserve(s.size());
    std::size_t from_pos = 0;
    for (; pos != std::string::npos; pos = s.find(from, from_pos)) {
        out.append(s, from_pos, pos - from_pos);
        out += to;
        // The search resumes after the match in the old text, so inserted text is not searched
        // again: replacing "aa" with "a" in "aaaa" gives "aa".
        from_pos = pos + from.size();
    }
    out.append(s, from_pos);
    s = std::move(out);
}

// Both kinds are accepted at either end, so the quotes need not form a pair.
std::string_view trim_quotes(std::string_view s) {
    return trim_matches(s, [](char32_t c) { return c == '\'' || c == '"'; });
}

std::string_view trim_char(std::string_view s, char32_t ch) {
    return trim_matches(s, [ch](char32_t c) { return c == ch; });
}

std::string_view trim_start_char(std::string_view s, char32_t ch) {
    return trim_start_matches(s, [ch](char32_t c) { return c == ch; });
}

// Includes U+3000, the full-width space that commonly indents Chinese paragraphs;
// trim_start_blanks leaves it in place.
std::string_view trim_indent(std::string_view s) {
    return trim_start_matches(s, [](char32_t c) { return c == '\t' || c == ' ' || c == 0x3000; });
}

std::string_view trim_start_blanks(std::string_view s) {
    return trim_start_matches(s, [](char32_t c) { return c == ' ' || c == '\t'; });
}

// The set of trim_indent plus line breaks, so it can pass over whole blank lines where trim_indent
// stays on the first.
std::string_view trim_start_breaks(std::string_view s) {
    return trim_start_matches(
        s, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == 0x3000; });
}

}  // namespace kordo::core
