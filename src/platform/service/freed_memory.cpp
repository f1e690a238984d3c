// SPDX-License-Identifier: Apache-2.0
#include "service/freed_memory.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumo::service {

void give_back_freed_memory() {
#if defined(__GLIBC__)
    // Every arena, the top of each heap and the free pages inside it.
    (void)::malloc_trim(0);
#endif
}

}  // namespace lumo::service
