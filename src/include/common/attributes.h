// Compiler attributes the module's code shares.
#ifndef QUARN_COMMON_ATTRIBUTES_H_
#define QUARN_COMMON_ATTRIBUTES_H_

// For functions that catch abi::__forced_unwind: it is thrown without an
// object, and UBSan would take binding the handler's reference for a null
// dereference.
#define QUARN_NO_SANITIZE_NULL __attribute__((no_sanitize("null")))

#endif  // QUARN_COMMON_ATTRIBUTES_H_
