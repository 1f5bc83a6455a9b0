// REDFINCH_ASSERT(condition): an invariant the code relies on, checked where the build asks for
// it. The debug, sanitizer and fuzz builds define REDFINCH_ASSERTS=1: a false condition prints
// its file, line and text to standard error and aborts, so that the sanitizers and the fuzzer see
// a broken invariant where it breaks rather than in the memory it corrupts later. Elsewhere the
// condition is compiled out and never evaluated, so an assert costs an optimised build nothing
// and a condition may be as slow as it needs to be clear; it must have no effect of its own.
#pragma once

#ifndef REDFINCH_ASSERTS
#define REDFINCH_ASSERTS 0
#endif

namespace redfinch {

// Writes "<file>:<line>: assertion failed: <condition>" and a line feed to standard error, then
// aborts.
[[noreturn]] void AssertionFailed(const char* file, int line, const char* condition) noexcept;

}  // namespace redfinch

#if REDFINCH_ASSERTS
#define REDFINCH_ASSERT(condition)                     \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::redfinch::AssertionFailed(__FILE__, __LINE__, #condition))
#else
// Unevaluated, yet the names in it still count as used, so that a variable kept only for an
// assert draws no warning.
#define REDFINCH_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
