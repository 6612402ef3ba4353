#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace movra::test {

// Throws `what` with the C library's message for the current errno: a call the test itself
// needed failed, which says nothing about the program under test.
[[noreturn]] inline void throw_errno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace movra::test
