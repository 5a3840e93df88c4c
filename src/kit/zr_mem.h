/*
 * Keeps one heap array together with its length; a pointer taken from it dies at the next SetSize,
 * Release or destruction, as each frees the array.
 */
#pragma once

#include "orvasdk.h"

// A resizable, zero-filled byte buffer that owns its data.
class ORVA_EXPORT CZRMem {
 public:
  CZRMem();
  CZRMem(unsigned char** out, int size);
  virtual ~CZRMem();
  CZRMem(const CZRMem&) = delete;
  CZRMem& operator=(const CZRMem&) = delete;

  unsigned char* SetSize(unsigned int size);
  void Release();
  static void FreeData(unsigned char*& pointer);
  unsigned int GetSize() const { return size_; }
  unsigned char* GetData() const { return data_; }

 private:
  unsigned int size_;
  unsigned char* data_;
};
