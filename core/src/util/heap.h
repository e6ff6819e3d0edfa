// Returning the heap's free pages to the system.
#pragma once

namespace velko::core::util {

// Hands the free pages of the process heap back to the system. Loading the
// detection content builds large temporaries (the YARA compiler compiles
// every file alone and then all together; the Sigma reader parses every
// document) that are freed in many small pieces, which the allocator would
// otherwise keep resident for the life of the daemon. Costs a walk of the
// free lists: call it after such a load, never on the event path.
// Thread-safe.
void release_free_heap();

}  // namespace velko::core::util
