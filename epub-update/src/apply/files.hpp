#pragma once
// Installed files: their digest, and the rule that keeps a plan's path inside
// the installation folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"

namespace kordo::update {

// SHA-256 of the file's content, 64 lower-case hexadecimal digits.
core::Result<std::string> sha256_file(const std::filesystem::path& path);

// A plan path as a relative file-system path: no absolute path, drive, ".."
// or empty result; "/" and "\" both separate, empty and "." segments are skipped.
core::Result<std::filesystem::path> validate_plan_path(std::string_view path);

}  // namespace kordo::update
