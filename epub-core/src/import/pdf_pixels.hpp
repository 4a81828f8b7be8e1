#pragma once
// The samples of a PDF picture as 8-bit grey or RGB rows: any depth from 1 to
// 16 bits, grey, RGB, CMYK, inks named by process colour, and colour tables
// over those, with the picture's /Decode ranges applied. Also the two coded
// forms whose pixels must be read first: CCITT fax data (through libtiff) and
// JPEG data whose colours the file gives otherwise than the JPEG does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core::pdf {

// Asked between rows of a long step: true stops it. The step then answers
// none or a failure; its caller tells a stop from damage by asking again.
using StopAsked = std::function<bool()>;

// How many rows a step decodes between two questions.
inline constexpr std::uint32_t ROWS_BETWEEN_STOPS = 256;

struct ColourSpace {
    enum class Kind { Gray, Rgb, Cmyk, Indexed, Inks };
    Kind kind = Kind::Gray;
    int components = 1;  // samples per pixel in the data
    // A colour table: its entries in the base space (grey, RGB or CMYK).
    Kind base = Kind::Gray;
    int hival = 0;
    std::string lookup;
    // Inks: the process colour (0 cyan … 3 black) of each sample, or -1 for none.
    std::vector<int> inks;
};

struct SampleLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 8;
    ColourSpace space;
    std::vector<double> decode;  // pairs per component; empty: the default range
};

struct Pixels {
    std::string data;  // rows top first, 1 or 3 bytes a pixel
    bool grey = false;
};

// Bytes each row of samples takes (rows begin on a byte).
std::uint64_t sample_row_bytes(const SampleLayout& layout);

// None when the data are shorter than the picture (or when stopped).
std::optional<Pixels> samples_to_pixels(std::string_view data, const SampleLayout& layout, const StopAsked& stop = {});

struct FaxParams {
    int k = 0;  // < 0: two-dimensional (G4); 0: one-dimensional G3; > 0: mixed G3
    std::uint32_t columns = 1728;
    std::uint32_t rows = 0;  // 0: as many as the picture is high
    bool black_is_1 = false;
    bool byte_align = false;
};

// Fax data as 1-bit samples (0 black, as a grey picture reads them) of
// `height` rows of `width` columns, decoded a row at a time: a row of the
// fax's own columns is the only other buffer, so the columns may be at most
// a byte's worth more than the width (refused otherwise, as are fewer). A
// Chinese reason when they do not decode whole.
Result<std::string> fax_to_samples(std::string_view data, const FaxParams& params, std::uint32_t width,
                                   std::uint32_t height, const StopAsked& stop = {});

struct JpegSamples {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    bool adobe = false;  // an Adobe marker: four-colour data are stored inverted
    std::string data;
};

// The JPEG's samples as the decoder gives them (grey, RGB, or CMYK without
// any inversion). The picture must have passed the picture check first.
Result<JpegSamples> jpeg_samples(std::string_view bytes, const StopAsked& stop = {});

}  // namespace kordo::core::pdf
