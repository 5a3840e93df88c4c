// The windowed-sinc low-pass designs against SciPy's firwin(N, fc,
// window=..., scale=False), which uses the same Nyquist-normalised cutoff.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "public/fa_resample/fa_fir.h"

namespace {

// One filter to compare: n taps, cutoff fc as a fraction of the Nyquist frequency, and an FA_WIN_
// window constant.
struct Design {
  int n;
  float fc;
  int win;
};

const char* WindowName(int win) {
  return win == FA_WIN_HAMMING ? "hamming" : win == FA_WIN_BLACKMAN ? "blackman" : "kaiser";
}

// Runs the script once for all designs and returns one row of taps per output line, in the order
// given. A failed start or a non-zero exit gives an empty result, which the caller's size check
// catches.
std::vector<std::vector<double>> RunScipy(const std::vector<Design>& designs) {
  std::string cmd = std::string(ORVA_SCIPY_PYTHON) + " " + ORVA_SCIPY_SCRIPT;
  for (const Design& d : designs) {
    char arg[64];
    // Nine significant digits are enough to restore a float exactly, so both sides design for the
    // same cutoff. The first design becomes "31:0.5:hamming".
    snprintf(arg, sizeof(arg), " %d:%.9g:%s", d.n, static_cast<double>(d.fc), WindowName(d.win));
    cmd += arg;
  }
  std::vector<std::vector<double>> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, got);
  if (pclose(p) != 0) return {};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<double> taps;
    double v;
    while (in >> v) taps.push_back(v);
    out.push_back(taps);
  }
  return out;
}

TEST(Scipy, LowPassDesignsMatchFirwin) {
  std::vector<Design> designs;
  for (int win : {FA_WIN_HAMMING, FA_WIN_BLACKMAN, FA_WIN_KAISER})
    for (Design d : {Design{31, 0.5f, 0}, Design{64, 0.25f, 0}, Design{101, 0.1f, 0},
                     Design{85, 0.5f, 0}, Design{255, 1.0f / 44.1f, 0}}) {
      // The 0 in the list above is only a placeholder; each shape is run with all three windows,
      // 15 designs in all.
      d.win = win;
      designs.push_back(d);
    }
  const std::vector<std::vector<double>> want = RunScipy(designs);
  ASSERT_EQ(want.size(), designs.size()) << "scipy run failed";
  for (size_t i = 0; i < designs.size(); ++i) {
    const Design& d = designs[i];
    SCOPED_TRACE(std::string(WindowName(d.win)) + " N=" + std::to_string(d.n) +
                 " fc=" + std::to_string(d.fc));
    float* h = nullptr;
    // The call allocates the taps and returns their count; the array belongs to the test, which
    // releases it with free.
    ASSERT_EQ(fa_fir_lpf_cof(&h, d.n, d.fc, d.win), d.n);
    ASSERT_EQ(want[i].size(), static_cast<size_t>(d.n));
    double worst = 0;
    for (int k = 0; k < d.n; ++k) worst = std::max(worst, std::abs(h[k] - want[i][k]));
    EXPECT_LT(worst, 1e-6);
    free(h);
  }
}

}  // namespace
