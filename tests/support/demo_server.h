#pragma once

// The demo server script: what its reports say, and talking to its `serve` over loopback.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::test {

// What the server writes on stdout once it listens: this, then "PORT/health (pid N)".
inline constexpr std::string_view listening_announcement = "listening on http://127.0.0.1:";
inline constexpr std::string_view tls_listening_announcement = "listening on https://127.0.0.1:";

// What one of the demo script's reports says: its "name: value" lines in order (the value as the
// bytes that follow ": "), its "NAME (unset)" lines, and its argv and sys.path entries.
struct Report {
    std::vector<std::pair<std::string, std::string>> lines; // argv and sys.path excluded
    std::set<std::string> unset;
    std::vector<std::string> argv;
    std::vector<std::string> sys_path;

    // The value of the first line called `name`, or a text saying there is none.
    [[nodiscard]] std::string value(std::string_view name) const;
    // The values of every line called `name`, in order.
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};
Report parse_report(std::string_view text);

// The values of every line called `name` in a report's text.
std::vector<std::string> values_of(std::string_view output, std::string_view name);

// The port named by a line that holds the announcement.
int announced_port(std::string_view line);

// One HTTP/1.0 GET of `path` from 127.0.0.1:`port`, the whole response returned; empty when
// nothing answers. A server that hangs gives up the request after 20 seconds.
std::string http_get(int port, std::string_view path);

} // namespace movra::test
