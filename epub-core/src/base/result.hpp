#pragma once

#include <expected>
#include <string>

namespace kordo::core {

// Operations below the command layer answer a value or a readable message.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace kordo::core
