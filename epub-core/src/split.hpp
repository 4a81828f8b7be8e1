#pragma once
// The chapter-splitting engine: cuts one plain text into chapters by a
// SplitRule. Automatic (nine language profiles), smart (prefix, numeral,
// suffix), feature (a user expression), delimiter and fixed-length modes; the
// heading modes end in the passes of split_chapters.hpp.
//
// The engine never fails: a rule that finds nothing gives one chapter or none.
// An expression typed by the user that does not compile, or that hits the
// match limits while searching, leaves that mode without headings; the reason
// is kept in `pattern_error` for callers that want to show it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-core/src/split_rule.hpp"

namespace kordo::core {

struct SplitResult {
    std::string text;  // the input with "\n" line breaks; segment offsets refer to it
    std::vector<SplitSegment> segments;
    std::optional<std::string> pattern_error;
    // How many chapters the rule cut, before those with blank bodies were
    // dropped for the bound.
    std::size_t cut = 0;
};

// The most chapters one split (and so one import) makes. A text that cuts
// into more loses the chapters whose body is blank first, as a run of
// heading lines with nothing between them makes; what is still over the
// bound is refused with chapter_limit_error.
inline constexpr std::size_t MAX_SPLIT_CHAPTERS = 100000;

SplitResult split_text(std::string text, const SplitRule& rule);

// Whether a line in a heading's form is set as a heading where the text came
// from (its size on a page, say).
using HeadingLayout = std::function<bool(std::string_view line)>;

// split_text with the automatic rule, taking only the lines in a heading's
// form that the layout sets as headings.
SplitResult split_text_auto(std::string text, const SplitRuleAuto& rule, const HeadingLayout& stands_as_heading);

// The same, where a line that the layout sets apart as a heading
// (`sets_apart`: larger than the text, centred on it) is a heading in any
// language's form, though the book's headings are of another.
SplitResult split_text_auto(std::string text, const SplitRuleAuto& rule, const HeadingLayout& stands_as_heading,
                            const HeadingLayout& sets_apart);

// "章节数超过 100000，无法导入…" when the split still holds more than
// MAX_SPLIT_CHAPTERS chapters; none otherwise.
std::optional<std::string> chapter_limit_error(std::size_t chapters);

// The same for a split: also when dropping the blank chapters left none, so
// that a text of nothing but headings is told about the bound, not that it
// holds no chapter.
std::optional<std::string> chapter_limit_error(const SplitResult& split);

// Whether the automatic rule would take the line for a heading of the
// strong forms (numbered chapters, volumes and sections, the named front and
// back matter of each language; not bare Roman numerals or numbered lines),
// wherever it stands: a short line of at most 40 characters.
bool is_auto_heading_line(std::string_view line);

// split_text without the normalised text and the byte ranges.
std::vector<SplitChapter> split_text_chapters(std::string text, const SplitRule& rule);

// The character class of the smart mode for a numeral kind.
std::string numeral_class(NumeralKind kind);

// One expression of a heading search and the level its matches get.
struct HeadingRegex {
    const Regex* regex = nullptr;
    std::int32_t level = 1;
};

// Lines that match one of the expressions (the first that matches decides),
// skipping blank, contents and (when asked) quoted lines; with
// `only_heading_line` a match whose group "rest" holds text is refused. Fails
// only when a search hits the match limits.
Result<std::vector<HeadingCandidate>> split_by_heading_regexes(std::string_view text, const LineIndex& index,
                                                               const std::vector<HeadingRegex>& regexes,
                                                               bool only_heading_line, bool ignore_quotes);

}  // namespace kordo::core
