#pragma once

// KORVATH_ADDRESS_SANITIZER is defined when this build runs under AddressSanitizer (and so
// its leak check): GCC says so by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KORVATH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVATH_ADDRESS_SANITIZER 1
#endif
#endif

// KORVATH_THREAD_SANITIZER is defined when this build runs under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define KORVATH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVATH_THREAD_SANITIZER 1
#endif
#endif
