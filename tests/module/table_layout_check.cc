// Compiled by a test for the native target and a 32-bit one, or for a cross
// build's target: the real table definitions, with the row layouts the host
// reads checked on each.
#include <stddef.h>

#include "webapi/file/file_table.cc"

#define WORD sizeof(void*)

static_assert(offsetof(APITableEntry, api) == 0, "api first");
static_assert(offsetof(APITableEntry, version) == WORD, "then version");
static_assert(offsetof(APITableEntry, method) == 2 * WORD, "then method");
static_assert(offsetof(APITableEntry, handler) == 3 * WORD, "then handler");
static_assert(sizeof(APITableEntry) == 4 * WORD, "four words");

static_assert(offsetof(APICheckTableEntry, api) == 0, "api first");
static_assert(offsetof(APICheckTableEntry, version) == WORD, "then version");
static_assert(offsetof(APICheckTableEntry, method) == 2 * WORD, "then method");
static_assert(offsetof(APICheckTableEntry, check) == 3 * WORD, "then check");
static_assert(offsetof(APICheckTableEntry, reserved1) == 4 * WORD, "word 5");
static_assert(offsetof(APICheckTableEntry, reserved2) == 5 * WORD, "word 6");
static_assert(sizeof(APICheckTableEntry) == 6 * WORD, "six words");

static_assert(sizeof(gTable) == 4 * sizeof(APITableEntry), "four rows");
static_assert(sizeof(gCheckTable) == 4 * sizeof(APICheckTableEntry),
              "four rows");

#if defined(__i386__) || defined(__arm__)
static_assert(sizeof(APITableEntry) == 16, "16-byte rows");
static_assert(sizeof(APICheckTableEntry) == 24, "24-byte rows");
static_assert(sizeof(gTable) == 64 && sizeof(gCheckTable) == 96, "tables");
#endif
