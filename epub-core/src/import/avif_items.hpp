#pragma once
// The coded size of an AVIF file's AV1 pictures against the size its boxes
// claim. The decoder scales each coded picture to the extent ("ispe") the
// file gives it, so that a few hundred bytes holding a tiny picture behind a
// box that claims 10,000 × 10,000 come out as a hundred million pixels.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

struct IsoBox {
    std::string_view type;
    std::string_view body;  // after the size and type (and a 64-bit size)
};

// The boxes of an ISO media file laid end to end in `b`; none when one of
// them does not fit.
std::optional<std::vector<IsoBox>> iso_boxes(std::string_view b);

// Checks every AV1 item of the file that has an extent: the maximum frame
// size of the sequence header in its data must be that extent. None when all
// agree; otherwise a short Chinese reason ("AVIF 图片的实际尺寸 64 × 48 与文件
// 所写的 9000 × 9000 不符", or the damage text when an item's coded
// picture cannot be found).
std::optional<std::string> avif_size_mismatch(std::string_view file);

}  // namespace kordo::core
