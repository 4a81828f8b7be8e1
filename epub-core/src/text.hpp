#pragma once
// Small pure functions on book text: plain text from HTML, word counts, digests,
// time stamps, CSS line filter, tree depth and the trims.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

// Plain text of an HTML fragment: every tag but those of text-level elements
// (b, span, a, ruby and the like) breaks the line, the six basic entities are
// decoded, lines are trimmed and empty ones dropped.
std::string html_to_text(std::string_view html);

// CJK ideographs, kana and hangul syllables count one each; each run of other
// letters or digits counts one.
std::uint64_t count_words(std::string_view text);

// count_words of a text given in pieces, as if they were joined with nothing between.
class WordCounter {
public:
    void add(std::string_view piece);
    // Adds what another counter counted, as if its pieces followed these: the
    // count of pieces counted apart, without walking them again.
    void append(const WordCounter& next);
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    bool in_run_ = false;
    bool seen_ = false;           // some character was counted
    bool starts_in_run_ = false;  // the first one is a letter or digit
};

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339();

// False for a line that starts (after leading white space) with "@charset".
bool keep_css_line(std::string_view line);

// Depth of the tree below `node`, at least 1.
std::size_t tree_depth(std::uint64_t node, const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& children);

// Yields the trimmed, non-empty lines of a text one by one.
class TrimmedLines {
public:
    explicit TrimmedLines(std::string_view text) : text_(text) {}
    std::optional<std::string> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};
std::optional<std::string> next_trimmed_line(TrimmedLines& lines);

// The trims.
std::string_view trim_quotes(std::string_view s);
std::string_view trim_char(std::string_view s, char32_t c);
std::string_view trim_start_char(std::string_view s, char32_t c);
std::string_view trim_indent(std::string_view s);        // tab, space, U+3000 at the start
std::string_view trim_start_blanks(std::string_view s);  // space, tab at the start
std::string_view trim_start_breaks(std::string_view s);  // tab, LF, CR, space, U+3000 at the start

// Every occurrence of `from` (not empty) in `s` becomes `to`, left to right;
// text that `to` brings in is not searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace kordo::core
