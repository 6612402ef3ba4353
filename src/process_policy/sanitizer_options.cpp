// Only in the sanitizer build, where CMake compiles this file into every executable that links
// movra_sanitizers: the launcher, the test programs. This is the one place of the sanitizers'
// runtime options. The process tests start the launcher with an exact environment, which holds
// no *SAN_OPTIONS, so the options that make every finding fatal are compiled in: a report always
// ends the process by SIGABRT instead of an exit status that could pass for the launcher's own 1.

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
const char* __asan_default_options()
{
    return "abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options()
{
    return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

} // extern "C"
