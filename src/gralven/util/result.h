// Error propagation for engine functions returning std::expected.
#pragma once

#include <expected>
#include <utility>

#define GRALVEN_CONCAT_IMPL(a, b) a##b
#define GRALVEN_CONCAT(a, b) GRALVEN_CONCAT_IMPL(a, b)

// Returns the error of `expr` (a std::expected) from the enclosing function.
#define GRALVEN_TRY(expr)                                          \
  do {                                                             \
    auto&& gralven_try_result_ = (expr);                           \
    if (!gralven_try_result_)                                      \
      return std::unexpected(std::move(gralven_try_result_).error()); \
  } while (0)

#define GRALVEN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                                    \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// `lhs` may be a declaration: GRALVEN_ASSIGN_OR_RETURN(auto x, f());
#define GRALVEN_ASSIGN_OR_RETURN(lhs, expr) \
  GRALVEN_ASSIGN_OR_RETURN_IMPL(GRALVEN_CONCAT(gralven_result_, __LINE__), lhs, expr)

#ifdef NDEBUG
#define GRALVEN_DCHECK(cond) ((void)0)
#else
#include <cassert>
#define GRALVEN_DCHECK(cond) assert(cond)
#endif
