#pragma once
// Who wrote an imported book: an author the user typed, a labelled line near
// the start of the text, or the file's own author field, in that order; names
// that generators, machines or "unknown" put there are refused.

#include <optional>
#include <string>
#include <string_view>


namespace kordo::core {

// The author of a book for which nothing usable was found: none. The pages
// show "未知作者" and the book writers put that into their metadata; a made-up
// name or web address would travel into every exported book.
inline constexpr std::string_view FALLBACK_AUTHOR = "";

// Empty only when no source names a usable author.
std::string detect_author(std::optional<std::string_view> typed, std::optional<std::string_view> text,
                          std::optional<std::string_view> meta);

// The tidied name, or none when the candidate is no plausible name.
std::optional<std::string> clean_author(std::string_view candidate);

// Blank, a generator's name, a machine or account name, or a word for "unknown".
bool is_placeholder_author(std::string_view name);

}  // namespace kordo::core
