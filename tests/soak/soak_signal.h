#pragma once

// The test audio of the soak's stream tasks, shared by the host that pushes
// it and the fake play stations that check every packet against it. Each
// run of a task (a generation: the first start, then every restart) has its
// own sequence, so a packet of one run can never pass for one of another.
// Any sample can be had from its index, so the checker can look ahead.

#include <stdint.h>

namespace soak {

inline uint32_t SignalSeed(uint32_t task, uint32_t generation) {
  return task * 0x9E3779B1u ^ (generation * 0x85EBCA77u + 0x27D4EB2Fu);
}

// Sample n of a run: noise at a quarter of full scale.
inline int16_t SignalSample(uint32_t seed, uint64_t n) {
  uint64_t z = (static_cast<uint64_t>(seed) << 32) + n + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<int16_t>(static_cast<int16_t>(z & 0xFFFF) >> 2);
}

// Little-endian PCM bytes of samples [first, first + count).
inline void SignalBytes(uint32_t seed, uint64_t first, int count, unsigned char* out) {
  for (int i = 0; i < count; ++i) {
    const uint16_t s = static_cast<uint16_t>(SignalSample(seed, first + static_cast<uint64_t>(i)));
    out[2 * i] = static_cast<unsigned char>(s & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(s >> 8);
  }
}

}  // namespace soak
