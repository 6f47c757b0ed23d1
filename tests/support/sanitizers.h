// Whether this test program is built with AddressSanitizer or ThreadSanitizer, under GCC
// (which defines __SANITIZE_*__) or clang (which answers __has_feature). Those builds start
// and run several times slower, and a few tests size their work by it.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELMO_TEST_SLOW_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELMO_TEST_SLOW_SANITIZER 1
#endif
#endif
#ifndef KELMO_TEST_SLOW_SANITIZER
#define KELMO_TEST_SLOW_SANITIZER 0
#endif
