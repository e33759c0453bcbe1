// Reads a fuzzer's input as a stream of choices. Past the end every read gives zeros, so each
// input, however short, is a complete run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace zuka::fuzz {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    // A number below n (n > 0): one byte for small n, four for larger ones.
    uint32_t pick(uint32_t n) {
        if (n <= 1) return 0;
        return (n <= 256 ? u8() : u32()) % n;
    }
    // Up to n bytes: fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t n) {
        size_t k = n < left() ? n : left();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + k);
        pos_ += k;
        return out;
    }

  private:
    void take(void* out, size_t n) {
        size_t k = n < left() ? n : left();
        memcpy(out, data_ + pos_, k);
        pos_ += k;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace zuka::fuzz
