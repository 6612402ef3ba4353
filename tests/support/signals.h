#pragma once

#include <cstdint>

namespace movra::test {

// A signal's bit in a mask as /proc/<pid>/status prints it (SigIgn, SigBlk): signal 1 is bit 0.
constexpr std::uint64_t signal_bit(int signal_number)
{
    return std::uint64_t{1} << (signal_number - 1);
}

} // namespace movra::test
