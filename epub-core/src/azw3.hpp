#pragma once
// The KF8 (AZW3) writer: one book in memory to an AZW3 file holding a title
// page and one XHTML document per chapter (each a skeleton with one
// fragment), the stylesheet as a second flow, the fragment, skeleton and
// contents (NCX) indexes, and the cover and the chapters' pictures as
// resource records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "epub-core/src/mobi.hpp"

namespace kordo::core {

Result<KindleImage> build_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               std::string_view extra_css, const std::optional<KindleCover>& cover,
                               const std::vector<EpubImage>& pictures,
                               std::optional<std::uint32_t> time = std::nullopt);

Result<KindleWriteResult> write_azw3(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, std::string_view extra_css,
                                     const std::optional<KindleCover>& cover, const std::vector<EpubImage>& pictures,
                                     const std::filesystem::path& target);

}  // namespace kordo::core
