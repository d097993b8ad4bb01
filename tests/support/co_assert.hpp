#pragma once
// Assertions for test coroutines.
#include <gtest/gtest.h>

// gtest's ASSERT_* return from the function; inside a coroutine that must
// be co_return. Each operand is evaluated once (they often hold co_await).
#define CO_ASSERT_TRUE_MSG(cond, msg)                                       \
  do {                                                                      \
    if (!(cond)) {                                                          \
      ADD_FAILURE() << "assertion failed: " #cond << " " << msg;            \
      co_return;                                                            \
    }                                                                       \
  } while (0)
#define CO_ASSERT_TRUE(cond) CO_ASSERT_TRUE_MSG(cond, "")
#define CO_ASSERT_FALSE_MSG(cond, msg) CO_ASSERT_TRUE_MSG(!(cond), msg)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE_MSG(!(cond), "")
#define CO_ASSERT_EQ(a, b)                                                   \
  do {                                                                      \
    auto&& co_a_ = (a);                                                     \
    auto&& co_b_ = (b);                                                     \
    if (!(co_a_ == co_b_)) {                                                \
      ADD_FAILURE() << "assertion failed: " #a " == " #b;                   \
      co_return;                                                            \
    }                                                                       \
  } while (0)
#define CO_ASSERT_NE(a, b)                                                   \
  do {                                                                      \
    auto&& co_a_ = (a);                                                     \
    auto&& co_b_ = (b);                                                     \
    if (co_a_ == co_b_) {                                                   \
      ADD_FAILURE() << "assertion failed: " #a " != " #b;                   \
      co_return;                                                            \
    }                                                                       \
  } while (0)
