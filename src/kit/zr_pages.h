#pragma once

#include <stddef.h>

#include "orvasdk.h"

// Zero-filled memory straight from the system, for large buffers that come
// and go with tasks: untouched pages cost nothing, and every page goes back
// to the system when the buffer does (the allocator would keep a freed block
// resident for its next caller, so resident memory would climb with every
// task started and stopped). Null when the system refuses.
ORVA_EXPORT unsigned char* MapZeroPages(size_t bytes);
ORVA_EXPORT void UnmapPages(unsigned char* data, size_t bytes);
