#pragma once

// The contract's words as the tests put them together: an environment entry of a name, and the
// near-misses of a word that differ from it in the case of its letters alone. Formed from the
// words, so that a changed word changes every test that uses it.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace movra::test {

// "name=value", as an environment block holds it.
inline std::string entry(std::string_view name, std::string_view value)
{
    return std::string{name}.append("=").append(value);
}

// The word with its letters from `from` on (`count` of them, or all) in capitals.
inline std::string in_capitals(std::string_view word, std::size_t from = 0, std::size_t count = std::string_view::npos)
{
    std::string text{word};
    const std::size_t end = count == std::string_view::npos ? text.size() : std::min(text.size(), from + count);
    for (std::size_t i = from; i < end; ++i) {
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    return text;
}

// The word with every letter small.
inline std::string in_small_letters(std::string_view word)
{
    std::string text{word};
    std::ranges::transform(text, text.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace movra::test
