#pragma once
// The stream filters a PDF writes picture data through, besides deflate:
// ASCII hex and base-85 text, run lengths, LZW, and the row predictors that
// deflate and LZW data may carry. Every decoder stops at a ceiling on its
// output, since a few bytes of input may stand for a great many.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::core::pdf {

// A filter's full name for its short one (AHx, A85, LZW, Fl, RL, CCF, DCT);
// any other name as it is.
std::string_view filter_name(std::string_view name);

// Whether undo_filter undoes the filter of full name `name`.
bool undoes_filter(std::string_view name);

// `data` through the filter of full name `name` (deflate, ASCII hex and
// base-85, LZW, run lengths), at most `cap` bytes out; `spent`, when given,
// grows by the bytes written, also when the step fails. None for a name it
// does not know, or data the filter cannot read.
std::optional<std::string> undo_filter(std::string_view name, std::string_view data, std::size_t cap,
                                       bool early_change = true, std::size_t* spent = nullptr);

// Each answers none on data it cannot read, or output that would pass `cap`.
std::optional<std::string> ascii_hex_decode(std::string_view data, std::size_t cap);
std::optional<std::string> ascii85_decode(std::string_view data, std::size_t cap);
std::optional<std::string> run_length_decode(std::string_view data, std::size_t cap);
std::optional<std::string> lzw_decode(std::string_view data, std::size_t cap, bool early_change = true);

struct Predictor {
    int predictor = 1;  // 1: none; 2: TIFF; 10 to 15: PNG (each row names its own)
    int colors = 1;
    int bits = 8;
    std::uint32_t columns = 1;
};

// Bytes a row of samples takes under the predictor's parameters (a PNG row's
// type byte not counted); none for parameters no picture uses.
std::optional<std::uint64_t> predictor_row_bytes(const Predictor& p);

// The rows without their prediction, undone where they stand (the rows come
// out no longer than they went in); none on a row of an unknown PNG type, or
// parameters no picture uses. A short last row is dropped. The caller holds
// predictor_row_bytes to the picture's own row first: nothing here is
// allocated but a row of it.
std::optional<std::string> undo_predictor(std::string data, const Predictor& p);

}  // namespace kordo::core::pdf
