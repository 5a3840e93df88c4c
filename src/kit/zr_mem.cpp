/*
 * Resizes the buffer by allocating a new zeroed array, copying what fits and freeing the old one,
 * so a resize invalidates earlier pointers.
 */
#include "kit/zr_mem.h"

#include <string.h>

#include <new>

CZRMem::CZRMem() : size_(0), data_(nullptr) {}

CZRMem::CZRMem(unsigned char** out, int size) : size_(0), data_(nullptr) {
  unsigned char* data = size > 0 ? SetSize(static_cast<unsigned int>(size)) : nullptr;
  if (out) *out = data;
}

CZRMem::~CZRMem() { Release(); }

unsigned char* CZRMem::SetSize(unsigned int newSize) {
  unsigned int oldSize = size_;
  size_ = newSize;
  if (newSize == 0) {
    delete[] data_;
    data_ = nullptr;
    return nullptr;
  }
  // The old contents move straight into the new array: same result as
  // copying them aside first, one copy fewer.
  unsigned char* fresh = new (std::nothrow) unsigned char[newSize];
  // A failed allocation also drops the old contents, leaving an empty buffer with size 0.
  if (fresh == nullptr) {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    return nullptr;
  }
  memset(fresh, 0, newSize);
  if (data_ != nullptr && oldSize > 0) {
    // Copies the smaller size: growing 4 to 10 keeps 4 bytes and leaves 6 zero; shrinking 10 to 4
    // keeps the first 4.
    memcpy(fresh, data_, oldSize < newSize ? oldSize : newSize);
  }
  delete[] data_;
  data_ = fresh;
  return data_;
}

void CZRMem::Release() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void CZRMem::FreeData(unsigned char*& pointer) {
  delete[] pointer;
  pointer = nullptr;
}
