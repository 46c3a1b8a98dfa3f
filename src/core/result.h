// Error-or-value results used by every fallible call of the program.
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
// clang 14 cannot use libstdc++'s <expected> (it asks for newer concepts support); the
// fuzz builds then get the small subset of it that the program uses.
#include "core/expected_compat.h"
#endif
#include <string>
#include <utility>

namespace murvane_desktop {

// An error carries the text that is shown or logged for it.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace murvane_desktop
