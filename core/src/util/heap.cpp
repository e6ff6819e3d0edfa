#include "util/heap.h"

#include <malloc.h>

namespace velko::core::util {

void release_free_heap() {
  // glibc: trims the top of every arena and returns the whole free pages in
  // the middle of them.
  (void)::malloc_trim(0);
}

}  // namespace velko::core::util
