#pragma once
// The KF7 (MOBI) writer: one book in memory to a MOBI file of Mobipocket
// HTML with inline styles and no stylesheet: a title page, a contents page
// the guide points to, the chapters, and the cover and the chapters' pictures
// as image records.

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

// The book's text. Its positions (filepos) are places in the text, ten digits
// each. Without `resources` pictures are left out; with them they become
// image references and `warnings` gets what could not be shown.
std::string build_mobi_html(const std::vector<EpubChapter>& chapters, const Typography& t, std::string_view title,
                            std::string_view author, KindleResources* resources = nullptr,
                            std::vector<std::string>* warnings = nullptr);

// The whole file image and the warnings; `time` fixes the header's stamp.
Result<KindleImage> build_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters, const Typography& t,
                               const std::optional<KindleCover>& cover, const std::vector<EpubImage>& pictures,
                               std::optional<std::uint32_t> time = std::nullopt);

Result<KindleWriteResult> write_mobi(const EpubBook& book, const std::vector<EpubChapter>& chapters,
                                     const Typography& t, const std::optional<KindleCover>& cover,
                                     const std::vector<EpubImage>& pictures, const std::filesystem::path& target);

}  // namespace kordo::core
