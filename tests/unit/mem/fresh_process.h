// Running a test body in a newly started copy of the test binary.
//
// The slab allocator's lists, regions and counters are process-wide, so a test
// that pins exact states ("the first allocation maps one region", "this slab is
// listed at live 96") needs a process nobody has allocated in yet. gtest's
// "threadsafe" death-test style re-executes the binary for the statement, which
// gives exactly that. Inside the child, report failures with FRESH_CHECK*: they
// print the failed condition and exit non-zero, which the parent reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>


#define FRESH_CHECK(cond)                                                              \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
      std::_Exit(1);                                                                   \
    }                                                                                  \
  } while (0)

#define FRESH_CHECK_EQ(a, b)                                                           \
  do {                                                                                 \
    auto va_ = (a);                                                                    \
    auto vb_ = (b);                                                                    \
    if (!(va_ == vb_)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s == %s (%lld vs %lld)\n", __FILE__, \
                   __LINE__, #a, #b, (long long)(va_), (long long)(vb_));              \
      std::_Exit(1);                                                                   \
    }                                                                                  \
  } while (0)

// Runs the callable given in a fresh process; the test fails unless it ends
// with exit code 0.
#define RUN_IN_FRESH_PROCESS(...)                        \
  do {                                                   \
    GTEST_FLAG_SET(death_test_style, "threadsafe");      \
    auto fresh_body = (__VA_ARGS__);                     \
    EXPECT_EXIT(                                         \
        {                                                \
          fresh_body();                                  \
          std::fflush(stderr);                           \
          std::_Exit(0);                                 \
        },                                               \
        ::testing::ExitedWithCode(0), "");               \
  } while (0)
