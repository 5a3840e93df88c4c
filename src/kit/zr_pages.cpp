/*
 * Maps and unmaps private anonymous memory; the caller must keep the byte count, because
 * UnmapPages needs it again.
 */
#include "kit/zr_pages.h"

#include <sys/mman.h>

unsigned char* MapZeroPages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void UnmapPages(unsigned char* data, size_t bytes) {
  if (data != nullptr && bytes > 0) munmap(data, bytes);
}
