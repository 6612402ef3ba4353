#pragma once

// Talking to the demo server script's `serve` over loopback.

#include <string>
#include <string_view>

namespace movra::test {

// What the server writes on stdout once it listens: this, then "PORT/health (pid N)".
inline constexpr std::string_view listening_announcement = "listening on http://127.0.0.1:";
inline constexpr std::string_view tls_listening_announcement = "listening on https://127.0.0.1:";

// The port named by a line that holds the announcement.
int announced_port(std::string_view line);

// One HTTP/1.0 GET of `path` from 127.0.0.1:`port`, the whole response returned; empty when
// nothing answers. A server that hangs gives up the request after 20 seconds.
std::string http_get(int port, std::string_view path);

} // namespace movra::test
