#pragma once
// Mobipocket books (PalmDB "BOOKMOBI") and plain PalmDOC files ("TEXtREAd"):
// the record table, the PalmDOC and MOBI headers of record 0, the EXTH
// metadata, uncompressed or PalmDOC-compressed text, the image records and a
// cover. The chapters are rebuilt from the text as plain paragraphs, each
// picture the text calls up (recindex, kindle:embed) in its place.
// HuffDIC-compressed books are refused.
//
// Every number of the file is checked before use: record offsets against the
// file, header fields against record 0, EXTH records against their block, and
// back references against the output so far. Output grows at most five-fold
// over the compressed text, so no file can make the reader allocate without
// bound.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/mobi_index.hpp"

namespace kordo::core {

// The path only gives the title when the book names none.
Result<ImportedDocument> read_mobi(std::string_view path, std::string_view bytes);

// Chapters from the book's HTML: cut at page breaks and at the marks of the
// `contents` entries when there are any (a leading title page is dropped),
// else by the automatic chapter rule. `text_place` gives where a place of
// the stored text (a filepos) stands in `html` when the reader put bytes in
// (none: where it stood).
std::vector<ImportedChapter> mobi_html_to_chapters(
    std::string_view html, std::string_view title, std::string_view author,
    const std::vector<MobiContentsEntry>& contents = {},
    const std::function<std::uint64_t(std::uint64_t)>& text_place = {});

// One "<p>…</p>\n" per non-blank trimmed line, leaving out the first line
// that repeats the title.
std::string text_lines_to_html(std::string_view text, std::string_view title);

// The record without the trailing entries the extra-data flags announce.
std::string_view strip_trailing_entries(std::string_view record, std::uint32_t flags);

// The PalmDOC LZ77 scheme; back references outside the output copy nothing,
// and are counted in `faults` when given (a real stream has none).
std::string palmdoc_decompress(std::string_view record, std::size_t* faults = nullptr);

// Text bytes in the book's code page: 1252, 65001, else detected.
std::string decode_mobi_text(std::string_view bytes, std::uint32_t code_page);

// The full-name field: UTF-16 LE when it looks like it, else UTF-8.
std::string decode_mobi_full_name(std::string_view bytes);

}  // namespace kordo::core
