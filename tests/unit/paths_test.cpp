/*
 * Checks the two path operations, taking the parent of a path and joining a relative part to a
 * base, as plain work on bytes: the sample paths need not exist. Both are driven by tables of
 * examples, with a separate test for a path of several thousand bytes. The parent must be a view
 * into the path it was given, so callers have to keep that path alive as long as they use the
 * result.
 */
#include "paths/paths.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "contract/contract.h"

namespace movra {
namespace {

struct ParentCase {
    std::string_view path;
    // No value means that the path has no component to remove, as with "/" or "". An empty view is
    // a different answer: "movra-server" has a last component, but nothing stands before it.
    std::optional<std::string_view> parent;
};

void PrintTo(const ParentCase& c, std::ostream* os)
{
    *os << "[" << c.path << "]";
}

class ParentPath : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentPath, IsTheLeadingPartBeforeTheLastComponent)
{
    const ParentCase& example = GetParam();
    const std::optional<std::string_view> parent = parent_path(example.path);
    ASSERT_EQ(parent, example.parent) << "path [" << example.path << "]";
    if (parent) {
        // Never rebuilt: the parent is the input's own leading bytes.
        EXPECT_EQ(parent->data(), example.path.data());
    }
}

// In "/opt//pkg/./movra-server" the last component goes, then the "." and the slashes before it,
// which leaves "/opt//pkg" with its inner double slash untouched. The last case gives explicit
// lengths, as a view made from the literal alone would stop at the NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Examples, ParentPath,
    ::testing::Values(
        // The kernel's form: absolute, no "." and no doubled or trailing slashes.
        ParentCase{"/opt/pkg/movra-server", "/opt/pkg"}, ParentCase{"/movra-server", "/"},
        ParentCase{"/a/b/c/d/e", "/a/b/c/d"},
        // Other forms go by components.
        ParentCase{"/opt//pkg/./movra-server", "/opt//pkg"}, ParentCase{"/opt/pkg/movra-server/", "/opt/pkg"},
        ParentCase{"/opt/pkg/..", "/opt/pkg"}, ParentCase{"/", std::nullopt}, ParentCase{"", std::nullopt},
        ParentCase{"movra-server", ""}, ParentCase{"//", std::nullopt}, ParentCase{"/.", std::nullopt},
        ParentCase{"/./", std::nullopt}, ParentCase{"//movra-server", "/"}, ParentCase{"/./movra-server", "/"},
        ParentCase{"/opt/./", "/"}, ParentCase{"/opt/pkg//", "/opt"}, ParentCase{"/opt//pkg//x", "/opt//pkg"},
        ParentCase{"a/b", "a"}, ParentCase{"a/./b", "a"}, ParentCase{"a//b/", "a"}, ParentCase{"a/", ""},
        ParentCase{"..", ""}, ParentCase{"../x", ".."}, ParentCase{"/..", "/"},
        // A leading "." of a relative path is a component of its own.
        ParentCase{".", ""}, ParentCase{"./", ""}, ParentCase{"./x", "."}, ParentCase{".//x", "."},
        ParentCase{"./x/y", "./x"}, ParentCase{"x/.", ""}, ParentCase{"x/./.", ""}, ParentCase{".x/y", ".x"},
        // Bytes are bytes: none is special but "/".
        ParentCase{"/\xff\xfe/\x80", "/\xff\xfe"}, ParentCase{"/with space/x y", "/with space"},
        ParentCase{"/line\nbreak/x", "/line\nbreak"},
        ParentCase{"/app (deleted)/movra-server (deleted)", "/app (deleted)"},
        ParentCase{std::string_view{"/a\0b/c", 6}, std::string_view{"/a\0b", 4}}));

TEST(ParentPathLong, KeepsEveryByteOfAVeryLongPath)
{
    std::string path;
    // Forty levels of a slash and 100 letters make 4040 bytes. The letter changes with the level
    // and starts again at 'a' after 26, so neighbouring components differ and a cut at the wrong
    // level would show.
    for (int level = 0; level < 40; ++level) {
        path += "/" + std::string(100, static_cast<char>('a' + level % 26));
    }
    const std::string parent = path.substr(0, path.rfind('/'));
    // The joined string is a temporary that the returned view points into. It lives until the
    // comparison is done, so the view must not be stored for later use.
    EXPECT_EQ(parent_path(path + "/movra-server"), std::optional<std::string_view>{path});
    EXPECT_EQ(parent_path(path), std::optional<std::string_view>{parent});
}

struct JoinCase {
    std::string base;
    std::string relative;
    std::string joined;
};

// The component that the server home joins to the user's home.
const std::string home_name{server_home_directory_name};

void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << "[" << c.base << "] + [" << c.relative << "]";
}

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, AddsOneSlashOnlyWhereNeeded)
{
    EXPECT_EQ(join_path(GetParam().base, GetParam().relative), GetParam().joined);
}

// A slash is added unless the base is empty or already ends in one. An empty relative part does
// not prevent it, so "a" and "" give "a/", while "/home/user//" keeps both of its slashes and
// gains none.
INSTANTIATE_TEST_SUITE_P(Examples, JoinPath,
                         ::testing::Values(JoinCase{"/opt/pkg", "bin/tool", "/opt/pkg/bin/tool"},
                                           JoinCase{"/", "bin/tool", "/bin/tool"}, JoinCase{"", home_name, home_name},
                                           JoinCase{"/home/user/", home_name, "/home/user/" + home_name},
                                           JoinCase{"/home/user//", home_name, "/home/user//" + home_name},
                                           JoinCase{"~", home_name, "~/" + home_name},
                                           JoinCase{"rel/dir", "x", "rel/dir/x"}, JoinCase{"a", "", "a/"},
                                           JoinCase{"", "", ""}, JoinCase{"/p\xff", "x", "/p\xff/x"}));

} // namespace
} // namespace movra
