#pragma once
// Errors are values: every fallible engine call returns Result<T>.

#include <tl/expected.hpp>

#include "errors.hpp"

namespace tessuro {

template <class T>
using Result = tl::expected<T, EngineError>;

using Status = Result<void>;

inline tl::unexpected<EngineError> fail(EngineError e) { return tl::unexpected(std::move(e)); }

}  // namespace tessuro

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields the
// value (nothing for Result<void>). Uses a GNU statement expression, as g++ and clang support.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& tessuro_try_result_ = (expr);                           \
    if (!tessuro_try_result_)                                      \
      return ::tl::unexpected(std::move(tessuro_try_result_).error()); \
    std::move(tessuro_try_result_).value();                        \
  })
