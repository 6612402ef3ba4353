/*
 * Generates environment strings that are the same on every run and exposes them as a
 * null-terminated pointer array. The constructor appends the generated entries to the caller's
 * base entries, shuffles them all together, and only then takes pointers into the finished
 * strings. Every choice draws from one seeded generator, so adding, removing or reordering a draw
 * changes whatever is generated after it.
 */
#include "environment.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace movra::bench {

namespace {

// A fixed-seed generator: the environments must not change from run to run.
class Random {
  public:
    std::uint64_t next() noexcept
    {
        // Each step maps zero to zero, so the state must never be zero; from a nonzero state these
        // shifts never reach it.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Gives 0 to bound - 1; bound must not be zero.
    std::size_t below(std::size_t bound) noexcept { return static_cast<std::size_t>(next() % bound); }

  private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

constexpr std::array<std::string_view, 24> common_names{"PATH",
                                                        "HOME",
                                                        "LANG",
                                                        "LC_ALL",
                                                        "LC_CTYPE",
                                                        "TERM",
                                                        "SHELL",
                                                        "USER",
                                                        "LOGNAME",
                                                        "PWD",
                                                        "OLDPWD",
                                                        "SHLVL",
                                                        "XDG_RUNTIME_DIR",
                                                        "XDG_DATA_DIRS",
                                                        "XDG_CONFIG_DIRS",
                                                        "XDG_SESSION_TYPE",
                                                        "DBUS_SESSION_BUS_ADDRESS",
                                                        "SSH_AUTH_SOCK",
                                                        "EDITOR",
                                                        "PAGER",
                                                        "TZ",
                                                        "HOSTNAME",
                                                        "MAIL",
                                                        "_"};
constexpr std::array<std::string_view, 12> services{"PAYMENTS", "ORDERS",  "AUTH",    "SEARCH", "CACHE", "QUEUE",
                                                    "BILLING",  "GATEWAY", "METRICS", "USERS",  "MEDIA", "NOTIFY"};
constexpr std::array<std::string_view, 8> suffixes{
    "_SERVICE_HOST",       "_SERVICE_PORT",        "_PORT", "_PORT_8080_TCP",
    "_PORT_8080_TCP_ADDR", "_PORT_8080_TCP_PROTO", "_URL",  "_TOKEN"};
constexpr std::array<std::string_view, 6> value_heads{"/usr/local/lib/", "https://",  "10.0.",
                                                      "tcp://",          "/var/run/", ""};

// The first 24 indexes take the fixed names without a draw; later ones give names such as
// ORDERS_4821_PORT, which can repeat by chance.
std::string make_name(Random& random, std::size_t index)
{
    if (index < common_names.size()) {
        return std::string{common_names[index]};
    }
    std::string name{services[random.below(services.size())]};
    name += '_';
    name += std::to_string(random.below(100000));
    name += suffixes[random.below(suffixes.size())];
    return name;
}

std::string make_value(Random& random)
{
    std::string value{value_heads[random.below(value_heads.size())]};
    // 4 to 83 letters follow the head, so a value is never empty even when the head is.
    const std::size_t length = 4 + random.below(80);
    for (std::size_t at = 0; at < length; ++at) {
        value += static_cast<char>('a' + random.below(26));
    }
    return value;
}

} // namespace

SyntheticEnvironment::SyntheticEnvironment(std::size_t size, std::vector<std::string> base) : texts_{std::move(base)}
{
    // Local, so each construction restarts the same sequence.
    Random random;
    texts_.reserve(texts_.size() + size);
    std::vector<std::string> names;
    for (std::size_t index = 0; index < size; ++index) {
        const std::size_t roll = random.below(1000);
        // Of 1000 rolls, 0 to 4 give an empty entry, 5 to 9 a name without "=", and 10 to 29 a
        // repeated name. Each uses up its index, so a common name whose turn falls here is
        // skipped.
        if (roll < 5) {
            texts_.emplace_back();
            continue;
        }
        if (roll < 10) {
            // The offset moves the index past the common names, so a malformed entry always has a
            // service-style name.
            texts_.push_back(make_name(random, index + common_names.size()));
            continue;
        }
        // Only names of well-formed entries are repeated; while there are none, a new name is made
        // instead.
        std::string name = (roll < 30 && !names.empty()) ? names[random.below(names.size())] : make_name(random, index);
        texts_.push_back(name + '=' + make_value(random));
        names.push_back(std::move(name));
    }
    // Shuffle, so that nothing arrives in order; the common names end up anywhere.
    for (std::size_t index = texts_.size(); index > 1; --index) {
        // Position index - 1 swaps with one from 0 to index - 1, possibly itself, and is then
        // settled.
        std::swap(texts_[index - 1], texts_[random.below(index)]);
    }
    pointers_.reserve(texts_.size() + 1);
    for (std::string& text : texts_) {
        // A short string may keep its characters inside the string object, so texts_ must not be
        // reordered or reallocated from here on.
        pointers_.push_back(text.data());
    }
    // The terminator is not counted by size(), and an empty environment still has it.
    pointers_.push_back(nullptr);
}

} // namespace movra::bench
