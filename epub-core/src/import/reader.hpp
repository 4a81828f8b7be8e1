#pragma once
// The one entry of every file import: picks the reader by how the file's name
// ends and answers its document or its message.

#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"

namespace kordo::core {

// The message is a Chinese text for the user: a reader's own, the advice for
// an old .doc file, or "暂不支持的文件类型：" and the path as received.
Result<ImportedDocument> import_file(std::string_view path, std::string_view bytes);

// The text after the last "." of the whole text (folder separators do not
// stop the search); empty when there is no "." or the text ends with one.
std::string_view file_extension(std::string_view text);

}  // namespace kordo::core
