/*
 * Loads a whole file of named, typed arrays into memory in the constructor, then hands out copies
 * by key. After an eight-byte mark, each record holds a one-byte name length, the name, a kind
 * letter, a four-byte element count and the elements. A file that cannot be opened or lacks the
 * mark throws, and so does asking for an unknown key or for a type other than the stored one.
 */
#pragma once

// Reads the golden vectors written by tests/golden/generate.py.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace golden {

class File {
 public:
  explicit File(const std::string& name) {
    const std::string path = Dir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (b.size() < 8 || memcmp(b.data(), "ORVAGOLD", 8) != 0)
      throw std::runtime_error("not a golden file: " + path);
    size_t p = 8;
    while (p < b.size()) {
      const size_t nameLen = b.at(p++);
      std::string key(reinterpret_cast<const char*>(&b.at(p)), nameLen);
      p += nameLen;
      const char kind = static_cast<char>(b.at(p++));
      const uint32_t count = Le32(&b.at(p));
      p += 4;
      // Kinds 'i' and 'f' both take four bytes, so three 'h' elements fill 6 bytes and three 'f'
      // elements 12.
      const size_t width = kind == 'B' ? 1 : kind == 'h' ? 2 : 4;
      if (p + width * count > b.size()) throw std::runtime_error("truncated " + path);
      // A key that occurs twice keeps the later record, since the same entry is overwritten.
      Entry& e = entries_[key];
      e.kind = kind;
      e.bytes.assign(b.begin() + static_cast<long>(p),
                     b.begin() + static_cast<long>(p + width * count));
      p += width * count;
    }
  }

  bool Has(const std::string& key) const { return entries_.count(key) != 0; }

  std::vector<int16_t> I16(const std::string& key) const { return Get<int16_t>(key, 'h'); }
  std::vector<uint8_t> U8(const std::string& key) const { return Get<uint8_t>(key, 'B'); }
  std::vector<int32_t> I32(const std::string& key) const { return Get<int32_t>(key, 'i'); }
  std::vector<float> F32(const std::string& key) const { return Get<float>(key, 'f'); }

  // The folder of the vectors: ORVA_SOURCE_DIR when ctest sets it, else
  // found from this header's own path.
  static std::string Dir() {
    if (const char* src = getenv("ORVA_SOURCE_DIR")) return std::string(src) + "/tests/golden";
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/'));
  }

 private:
  struct Entry {
    char kind;
    std::vector<unsigned char> bytes;
  };

  // Bytes 10 02 00 00 (hex) give 0x10 + 0x200 = 528. Each byte is widened to unsigned before its
  // shift, because a signed int could overflow when the top byte is 0x80 or more.
  static uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }

  template <typename T>
  std::vector<T> Get(const std::string& key, char kind) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw std::runtime_error("no vector " + key);
    // Without this check a float array would be returned as integers of the same width, and a test
    // would compare meaningless values.
    if (it->second.kind != kind) throw std::runtime_error("wrong type for " + key);
    std::vector<T> v(it->second.bytes.size() / sizeof(T));
    // The host is little-endian, like the file.
    memcpy(v.data(), it->second.bytes.data(), it->second.bytes.size());
    return v;
  }

  std::map<std::string, Entry> entries_;
};

}  // namespace golden
