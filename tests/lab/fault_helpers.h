#pragma once

// Shared pieces of the fault tests: nftables rules inside the lab's
// namespaces, extra addresses on a lab host, the figures they write for
// docs/reliability.md, and the binomial bounds that judge counts made under
// random loss.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "support/lab.h"

namespace faults {

// Loads an nftables ruleset into a lab host's namespace (never this
// machine's own: every host of the lab is a namespace of its own).
inline bool Nft(int host, const std::string& ruleset) {
  static int files = 0;
  const std::string path = "nft-" + std::to_string(host) + "-" + std::to_string(files++) + ".nft";
  std::ofstream(path) << ruleset;
  orva::lab::Process nft = orva::lab::Spawn(host, {"nft", "-f", path});
  return nft.Wait(5000) == 0;
}

// The packets counted so far by the rule of `table` on `host` that carries
// comment "name"; -1 when there is no such rule.
inline long long NftCount(int host, const std::string& table, const std::string& name) {
  orva::lab::Process nft = orva::lab::Spawn(host, {"nft", "list", "table", table}, true);
  std::string line;
  long long count = -1;
  while (nft.ReadLine(&line, 5000)) {
    if (line.find("comment \"" + name + "\"") == std::string::npos) continue;
    const size_t at = line.find("packets ");
    if (at != std::string::npos) count = atoll(line.c_str() + at + 8);
  }
  nft.Wait(5000);
  return count;
}

// Adds `ip` to eth0 of a lab host, for a second fake on that host.
inline bool AddAddress(int host, const std::string& ip) {
  orva::lab::Process add = orva::lab::Spawn(host, {"ip", "addr", "add", ip + "/32", "dev", "eth0"});
  return add.Wait(5000) == 0;
}

// An address of the lab's subnet that no host has: the host part `last`.
inline std::string SubnetIp(int last) {
  std::string ip = orva::lab::HostIp(0);
  return ip.substr(0, ip.rfind('.') + 1) + std::to_string(last);
}

// Figures for docs/reliability.md, one key=value file per case. They go to
// build/reliability/ of the source tree, where the generator of
// docs/reliability.md reads them.
inline void Record(const std::string& name, const std::string& lines) {
  const std::string source = orva::lab::SourceDir();
  if (source.empty()) return;
  const std::string out = source + "/build/reliability";
  mkdir((source + "/build").c_str(), 0755);
  mkdir(out.c_str(), 0755);
  std::ofstream(out + "/" + name + ".txt") << lines;
}

inline long ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "Threads:") == 0) return atol(line.c_str() + 8);
  return -1;
}

// The largest k with P(X < k) <= tail for X ~ Binomial(n, p): a count below
// it is a fault, not bad luck, with odds of `tail` at most.
inline long BinomialLowerBound(long n, double p, double tail = 1e-5) {
  if (n <= 0) return 0;
  if (p >= 1) return n;
  if (p <= 0) return 0;
  double cdf = 0;
  for (long k = 0; k <= n; ++k) {
    const double logPmf = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                          k * std::log(p) + (n - k) * std::log1p(-p);
    cdf += std::exp(logPmf);
    if (cdf > tail) return k;
  }
  return n;
}

// The smallest k with P(X > k) <= tail.
inline long BinomialUpperBound(long n, double p, double tail = 1e-5) {
  return n - BinomialLowerBound(n, 1 - p, tail);
}

inline std::string Fixed(double value, int decimals = 3) {
  char text[64];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace faults
