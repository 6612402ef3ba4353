/*
 * Splits and joins paths purely as text, without asking the file system, so links and ".." stay
 * unresolved.
 */
#include "paths/paths.h"

namespace movra {

std::optional<std::string_view> parent_path(std::string_view path) noexcept
{
    // Only the ends of the last two components matter. `root` marks a component that is the
    // root itself, whose parent part is the leading "/".
    struct Component {
        std::size_t end;
        bool root;
    };
    std::optional<Component> last;
    std::optional<Component> before_last;
    auto add = [&](Component component) {
        before_last = last;
        last = component;
    };

    std::size_t position = 0;
    if (path.starts_with('/')) {
        add({.end = 1, .root = true});
        position = 1;
    } else if (path == "." || path.starts_with("./")) {
        add({.end = 1, .root = false});
        position = 1;
    }
    // For "/usr//bin/" the recorded ends are 1 (root), 4 and 9; the empty piece adds none, so the
    // parent is the first 4 bytes, "/usr".
    while (position < path.size()) {
        const std::size_t slash = path.find('/', position);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view piece = path.substr(position, end - position);
        if (!piece.empty() && piece != ".") {
            add({.end = end, .root = false});
        }
        // After a last piece without a slash this is size + 1, which ends the loop before find or
        // substr would use it.
        position = end + 1;
    }

    if (!last || last->root) {
        return std::nullopt;
    }
    if (!before_last) {
        // Empty but present: a lone "bin" has a parent, unlike "/" or "".
        return path.substr(0, 0);
    }
    return path.substr(0, before_last->end);
}

std::string join_path(std::string_view base, std::string_view relative)
{
    // An empty base gets no "/", which would make a relative result absolute.
    const bool needs_separator = !base.empty() && !base.ends_with('/');
    std::string joined;
    joined.reserve(base.size() + (needs_separator ? 1 : 0) + relative.size());
    joined.append(base);
    if (needs_separator) {
        joined.push_back('/');
    }
    joined.append(relative);
    return joined;
}

} // namespace movra
