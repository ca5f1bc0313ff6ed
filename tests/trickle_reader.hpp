// A reader that gives its bytes a few at a time, in pieces of changing sizes, as a pipe may:
// decoders must come out the same whatever sizes their input arrives in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "io/io.hpp"

namespace kestravon::test {

class Trickle final : public io::Reader {
public:
    explicit Trickle(std::string data) : data_(std::move(data)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        static constexpr std::size_t steps[] = {1, 7, 300, 4093, 65536};
        std::size_t n = std::min({out.size(), data_.size() - at_, steps[turn_++ % 5]});
        std::memcpy(out.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t at_ = 0, turn_ = 0;
};

}  // namespace kestravon::test
