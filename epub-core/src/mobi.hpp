#pragma once
// The KF7 (MOBI) writer: one book in memory to a MOBI file of Mobipocket
// HTML with inline styles, no stylesheet and no images but the cover.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/epub.hpp"
#include "epub-core/src/mobi_records.hpp"
#include "epub-core/src/typography.hpp"

namespace kordo::core {

// The book's text. `toc_position` goes into the guide as ten digits.
std::string build_mobi_html(const std::vector<EpubChapter>& chapters, const Typography& t, std::string_view title,
                            std::string_view author, std::uint32_t toc_position);

// The whole file image and the warnings; `time` fixes the header's stamp.
Result<KindleImage> build_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               const std::optional<KindleCover>& cover,
                               std::optional<std::uint32_t> time = std::nullopt);

Result<KindleWriteResult> write_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, const std::optional<KindleCover>& cover,
                                     const std::filesystem::path& target);

}  // namespace kordo::core
