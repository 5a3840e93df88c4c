// The send path alone: what one audio datagram costs the sending thread
// when each of 200 sockets sends one to its own group, sent one call a
// datagram (as without io_uring) or in batches through CZRSendRing (as the
// stream senders do with a batch of coded frames).
//
//   scripts/netlab run --hosts 1 -- taskset -c CPU bench_send_ring [ROUNDS]
//
// Nobody on the lab's other host has joined the groups, so the figures are
// the sending host's path (system call, route, IP and veth output, the
// bridge) without a station's receive path. The thread's own CPU time
// (CLOCK_THREAD_CPUTIME_ID), per datagram, median of five passes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/zr_send_ring.h"
#include "kit/zr_udp.h"
#include "support/lab.h"

namespace {

constexpr int kSockets = 200;
constexpr int kDatagramBytes = 1052;

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  const int rounds = argc > 1 ? atoi(argv[1]) : 1000;
  if (rounds <= 0 || rounds > 100000) {
    fprintf(stderr, "usage: bench_send_ring [ROUNDS (1 to 100000)]\n");
    return 2;
  }
  std::vector<std::unique_ptr<CZRUDP>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    sockets.emplace_back(new CZRUDP());
    const std::string group = "225.0.1." + std::to_string(i + 1);
    if (sockets.back()->join_multicast_send(group.c_str(), 28100, orva::lab::HostIp(0)) < 0) {
      fprintf(stderr, "no send socket for %s\n", group.c_str());
      return 1;
    }
  }
  std::vector<char> data(kDatagramBytes, 0x55);
  std::vector<iovec> iov(kSockets);
  std::vector<msghdr> msgs(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    iov[i] = {data.data(), data.size()};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_name = const_cast<sockaddr_in*>(&sockets[i]->mcastAddr());
    msgs[i].msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_iov = &iov[i];
    msgs[i].msg_iovlen = 1;
  }
  CZRSendRing ring;
  const bool haveRing = ring.Open(32);
  if (!haveRing) printf("no io_uring on this kernel: one call a datagram only\n");
  // Batch 0: one sendto a datagram.
  const int batches[] = {0, 1, 8, 16, 32};
  printf("%d sockets, %d rounds a pass, %d-byte datagrams, microseconds of this thread's CPU "
         "per datagram (median of 5 passes)\n",
         kSockets, rounds, kDatagramBytes);
  double base = 0;
  for (int batch : batches) {
    if (batch > 0 && !haveRing) break;
    std::vector<double> passes;
    long failed = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const double t0 = ThreadCpu();
      for (int r = 0; r < rounds; ++r) {
        if (batch == 0) {
          for (int i = 0; i < kSockets; ++i)
            if (sockets[i]->send_multicast_data(data.data(), kDatagramBytes) < 0) ++failed;
          continue;
        }
        for (int i = 0; i < kSockets; i += batch) {
          const int n = std::min(batch, kSockets - i);
          for (int k = 0; k < n; ++k) ring.Queue(sockets[i + k]->mcastFd(), &msgs[i + k]);
          failed += n - ring.Flush();
        }
      }
      passes.push_back((ThreadCpu() - t0) / rounds / kSockets * 1e6);
    }
    std::sort(passes.begin(), passes.end());
    const double median = passes[2];
    if (batch == 0) base = median;
    if (batch == 0)
      printf("one sendto a datagram:   %.2f us\n", median);
    else
      printf("ring, batches of %2d:     %.2f us (%.2fx)\n", batch, median, median / base);
    if (failed > 0) printf("  %ld datagrams not sent\n", failed);
  }
  return 0;
}
