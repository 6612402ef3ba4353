/*
 * Turns the demo server's text output into values a test can compare, and talks to the server over
 * a blocking socket. parse_report passes once over the text and files its lines into a Report,
 * whose lookups scan the collected pairs in order. The port that announced_port reads from the
 * start-up line can go to http_get, where a socket failure shows as a short or empty response, not
 * as an exception.
 */
#include "support/demo_server.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace movra::test {

std::string Report::value(std::string_view name) const
{
    for (const auto& [line_name, value] : lines) {
        if (line_name == name) {
            return value;
        }
    }
    // A comparison with this text fails with the absent line's name in it.
    return "<no line for " + std::string{name} + ">";
}

std::vector<std::string> Report::values(std::string_view name) const
{
    std::vector<std::string> found;
    for (const auto& [line_name, value] : lines) {
        if (line_name == name) {
            found.push_back(value);
        }
    }
    return found;
}

Report parse_report(std::string_view text)
{
    Report report;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a final newline `end` is npos; npos + 1 would wrap to 0, remove nothing and
        // repeat the loop for good.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // The first ": " divides the line, so "a: b: c" has the name "a" and the value "b: c".
        if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
            std::string name{line.substr(0, colon)};
            std::string value{line.substr(colon + 2)};
            if (name.starts_with("argv[")) {
                report.argv.push_back(std::move(value));
            } else if (name.starts_with("sys.path[")) {
                report.sys_path.push_back(std::move(value));
            } else {
                report.lines.emplace_back(std::move(name), std::move(value));
            }
        } else if (line.ends_with(" (unset)")) {
            report.unset.emplace(line.substr(0, line.size() - std::string_view{" (unset)"}.size()));
        }
    }
    return report;
}

std::vector<std::string> values_of(std::string_view output, std::string_view name)
{
    return parse_report(output).values(name);
}

int announced_port(std::string_view line)
{
    for (const std::string_view announcement : {listening_announcement, tls_listening_announcement}) {
        if (const std::size_t at = line.find(announcement); at != std::string_view::npos) {
            // stoi stops at the first non-digit, so "8080/health (pid 7)" gives 8080; without a
            // number it throws.
            return std::stoi(std::string{line.substr(at + announcement.size())});
        }
    }
    throw std::runtime_error("not the server's announcement: " + std::string{line});
}

std::string http_get(int port, std::string_view path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    // On Linux the send limit bounds connect too; a recv that runs out returns -1 and ends the
    // read loop.
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // In HTTP/1.0 without keep-alive the server closes the connection after its response,
        // which is how the recv loop learns the end.
        const std::string request = "GET " + std::string{path} + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::array<char, 4096> buffer{};
            for (ssize_t got = 0; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                response.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    return response;
}

} // namespace movra::test
