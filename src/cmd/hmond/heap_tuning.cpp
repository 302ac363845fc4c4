// How the daemon's heap is set up.
//
// Most of the heap is snapshot data: every update cycle builds a tree of
// small JSON values (tens per hardware object) and frees the one it
// replaces. Chunks kept apart in the allocator's fast bins are reused one by
// one, in the order they were freed, from all over the heap; for a large
// machine each reuse then misses the caches, and the cost per object of a
// cycle grows with the size of the machine. Without fast bins, freed chunks
// merge with their free neighbours at once, so the next snapshot is carved
// from large contiguous blocks and built, read and freed in address order.

#include "daemon.h"

#include <malloc.h>

extern "C" void hmond_tune_heap(void)
{
    mallopt(M_MXFAST, 0);
}
