#pragma once

namespace movra {

// Makes sure descriptors 0, 1 and 2 are open (missing ones on /dev/null, read-write) and
// ignores SIGPIPE, so that output failures arrive as errors. Aborts when either cannot be done.
void prepare_process() noexcept;

} // namespace movra
