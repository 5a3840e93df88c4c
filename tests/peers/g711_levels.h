/*
 * Decodes all 256 codes of a law into a sorted list of distinct levels and compares the positions
 * of two values in it.
 */
#pragma once

// Whether two decoded G.711 values are neighbouring levels of their law.

#include <algorithm>
#include <vector>

#include "audio/g711.h"

namespace peers {

inline bool Adjacent(short a, short b, short (*expand)(unsigned char)) {
  std::vector<short> levels;
  for (int c = 0; c < 256; ++c) levels.push_back(expand(static_cast<unsigned char>(c)));
  std::sort(levels.begin(), levels.end());
  // Mu-law has two codes for zero; left in twice, they would put 0 and the next level up two
  // places apart.
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  const auto ia = std::lower_bound(levels.begin(), levels.end(), a) - levels.begin();
  const auto ib = std::lower_bound(levels.begin(), levels.end(), b) - levels.begin();
  return ia - ib == 1 || ib - ia == 1;
}

inline bool AdjacentUlaw(short a, short b) { return Adjacent(a, b, ulaw2linear); }
inline bool AdjacentAlaw(short a, short b) { return Adjacent(a, b, alaw2linear); }

}  // namespace peers
