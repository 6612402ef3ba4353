// The standard library's containers report impossible sizes through these functions, and its own
// definitions throw. The launcher is built without exceptions, so a throw could only end in
// std::terminate; defining them here ends the process the same way, by abort, and keeps the
// whole exception, type-information and demangling machinery out of the static binary. They are
// linked into the launcher only: tests keep the library's throwing versions.

#include <cstdlib>

namespace std {

// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier): these replace the library's definitions in this binary
// only.
[[noreturn]] void __throw_bad_alloc()
{
    std::abort();
}
[[noreturn]] void __throw_bad_array_new_length()
{
    std::abort();
}
[[noreturn]] void __throw_length_error(const char*)
{
    std::abort();
}
[[noreturn]] void __throw_logic_error(const char*)
{
    std::abort();
}
[[noreturn]] void __throw_out_of_range(const char*)
{
    std::abort();
}
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...)
{
    std::abort();
}
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier)

} // namespace std
