#pragma once
// The KF8 (AZW3) writer: one book in memory to an AZW3 file holding one
// XHTML skeleton with a single fragment, the stylesheet as a second flow, the
// fragment and skeleton indexes and the cover image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "epub-core/src/mobi.hpp"

namespace kordo::core {

Result<KindleImage> build_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               std::string_view extra_css, const std::optional<KindleCover>& cover,
                               std::optional<std::uint32_t> time = std::nullopt);

Result<KindleWriteResult> write_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, std::string_view extra_css,
                                     const std::optional<KindleCover>& cover, const std::filesystem::path& target);

}  // namespace kordo::core
