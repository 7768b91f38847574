#pragma once
// layer: base
// Errors are values: every fallible engine call returns Result<T>.

#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include <tessuro/errors.hpp>

namespace tessuro {

// A tl::expected that may not be dropped: an ignored error is a bug, so discarding a Result is a
// compile error (-Werror=unused-result). Everything else is tl::expected's own.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, EngineError> {
 public:
  using Base = tl::expected<T, EngineError>;
  using Base::Base;

  Result() = default;
  // The monadic calls (map, and_then, ...) return the plain expected; take it back.
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline tl::unexpected<EngineError> fail(EngineError e) {
  return tl::unexpected(std::move(e));
}

namespace detail {
// The value of a successful result for TRY; nothing for a void one, whose expected has no
// value() to call.
template <class R>
auto try_value(R&& result) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(*std::forward<R>(result));
  }
}
}  // namespace detail

}  // namespace tessuro

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields the
// value (nothing for Result<void>). Uses a GNU statement expression, as g++ and clang support.
#define TRY(expr)                                                                              \
  ({                                                                                           \
    auto&& tessuro_try_result_ = (expr);                                                       \
    if (!tessuro_try_result_) return ::tl::unexpected(std::move(tessuro_try_result_).error()); \
    ::tessuro::detail::try_value(std::move(tessuro_try_result_));                              \
  })
