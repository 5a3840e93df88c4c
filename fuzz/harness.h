#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace orva {
namespace fuzz {

// Refuses to run outside the network lab, then wires the application object
// together without starting its threads or listening sockets, and registers
// one device of each family so that the sender checks of the dispatch pass
// for some inputs.
void SetUpApplication();

// What the log writer thread would do: empties the log queues (to the log
// file under the lab's working directory), so that each input frees what it
// allocated and the leak check stays cheap and meaningful.
void DrainLog();

// Addresses a datagram may come from: the registered devices' own
// addresses, strangers on the lab's subnet, and the null address.
struct SenderTable {
  static const char* const kAddresses[];
  static const size_t kCount;
};
const char* SenderFromByte(uint8_t selector);

// Splits an input into the datagrams one receiving socket would read one
// after another: each is a two-byte little-endian length and that many
// bytes, the last one what is left. At most kMaxDatagrams per input.
constexpr size_t kMaxDatagrams = 16;
template <typename Handle>
void ForEachDatagram(const uint8_t* data, size_t size, Handle handle) {
  for (size_t n = 0; n < kMaxDatagrams && size > 0; ++n) {
    size_t length = size;
    if (size >= 2) {
      const size_t want = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
      data += 2;
      size -= 2;
      length = want < size ? want : size;
    } else {
      length = size;
    }
    handle(data, length);
    data += length;
    size -= length;
  }
}

// Reads every byte of audio handed to a host callback, so that the
// sanitizer sees a length beyond the buffer; traps on a length that no
// buffer of the library holds.
void CheckAudio(const unsigned char* audio, int length, int bufferBytes);

// Ids registered by SetUpApplication.
constexpr int kStation = 33;          // zone control station at host 1
constexpr int kStationB = 34;         // zone control station at host 2
constexpr int kVirtualStation = 900;  // played by the library
constexpr int kPagingStation = 5000;  // at host 1 (as 10.213.0.12)
constexpr int kTerminal = 5500;       // intercom terminal played by the library
constexpr int kAuxInterface = 7000;   // at 10.213.0.13

}  // namespace fuzz
}  // namespace orva
