#pragma once
// How the lines of a PDF's paragraphs join again: a space between words of
// the scripts that separate words with spaces, nothing between CJK
// characters, and a word the layout broke at a line end (with a hyphen or
// without) made whole again where the book itself shows it is one word.

#include <cstddef>
#include <string>
#include <string_view>

namespace kordo::core {

// A letter or digit of a script that separates its words with spaces (by its
// Unicode script: Latin, Greek, Cyrillic, Georgian, Devanagari, Hangul and
// every other but those whose lines run on without spaces, as Han, kana and
// Thai do).
bool is_spaced_script_alnum(char32_t c);

// Whether a line holds letters and all are of scripts that space their words.
bool is_spaced_script_line(std::string_view line);

// Whether two lines of one paragraph, the first ending in `last` and the
// next beginning with `first`, join with a space: a word or a sentence ends
// the first and a word of a spaced script begins the next.
bool joins_with_space(char32_t last, char32_t first);

// The same for two whole lines, which also tells a dash set apart by spaces
// at the break and a right quote that opens the next line's first word.
bool lines_join_with_space(std::string_view before, std::string_view after);

// A hyphen a line may end in where a word is cut: the hyphen-minus, the
// hyphen, the soft hyphen.
bool is_line_end_hyphen(char32_t c);

// The bytes of the hyphen that `line` ends in after a word letter ("docu-"),
// a cut the joining of lines may undo; 0 for none.
std::size_t line_end_hyphen(std::string_view line);

// Whether the line-end hyphen of `before` is a cut the joining with `after`
// undoes, where nothing but English hyphenation and the dictionary tells (a
// table cell's wrapped word, away from the book's paragraphs): a break the
// patterns allow between pieces that are no two words of a compound
// ("MODIFICA-" "TIONS"). Where they cannot tell, the hyphen stays.
bool hyphen_cut_by_patterns(std::string_view before, std::string_view after);

// Joins the lines of `text` (line feeds within paragraphs, blank lines
// between them) where a line end falls inside a word. A line-end hyphen
// goes where the book shows the word whole, or where neither piece is a
// word of its own (unless the book shows the word with its hyphen inside a
// line): "docu-" "ment" becomes "document", "well-" "known" stays. A line
// end without a hyphen joins two pieces where the book shows the word whole
// and the pieces are not both words, as a writer that breaks lines anywhere
// leaves them.
void join_broken_words(std::string& text);

}  // namespace kordo::core
