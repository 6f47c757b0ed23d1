/*
 * Compiles to an empty function wherever __GLIBC__ is not defined.
 */
#include "support/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelmo {

void give_back_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kelmo
