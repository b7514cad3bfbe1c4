// Result<T, E>: the value-or-error return type of every core API.
//
// Core functions never throw across their interface; they return a Result and
// callers propagate errors with the two macros below. Results are
// [[nodiscard]] by construction (std::expected is a class marked so by use:
// every function returning one is declared [[nodiscard]]).
#pragma once

#include <expected>
#include <utility>

namespace ambrel {

template <typename T, typename E>
using Result = std::expected<T, E>;

// Builds the error side of a Result: `return Err(MyError{...});`.
template <typename E>
[[nodiscard]] auto Err(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace ambrel

// Returns the error of `expr` (a Result) from the enclosing function.
#define AMBREL_RETURN_IF_ERROR(expr)                     \
  do {                                                   \
    auto ambrel_result_ = (expr);                        \
    if (!ambrel_result_) {                               \
      return std::unexpected(std::move(ambrel_result_).error()); \
    }                                                    \
  } while (0)

#define AMBREL_CONCAT_INNER_(a, b) a##b
#define AMBREL_CONCAT_(a, b) AMBREL_CONCAT_INNER_(a, b)

// `AMBREL_ASSIGN_OR_RETURN(auto x, expr);` binds the value of `expr` or
// returns its error from the enclosing function.
#define AMBREL_ASSIGN_OR_RETURN(lhs, expr) \
  AMBREL_ASSIGN_OR_RETURN_IMPL_(AMBREL_CONCAT_(ambrel_result_, __LINE__), lhs, expr)
#define AMBREL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                                    \
  if (!tmp) {                                           \
    return std::unexpected(std::move(tmp).error());     \
  }                                                     \
  lhs = std::move(tmp).value()
