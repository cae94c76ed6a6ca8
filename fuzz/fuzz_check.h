// A check that holds in every run of a fuzz target; a failure aborts, so
// libFuzzer keeps the input that caused it.
#ifndef QUARN_FUZZ_FUZZ_CHECK_H_
#define QUARN_FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(condition)                                          \
  do {                                                                 \
    if (!(condition)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #condition);                                             \
      abort();                                                         \
    }                                                                  \
  } while (0)

#endif  // QUARN_FUZZ_FUZZ_CHECK_H_
