#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/package.h"
#include "support/sanitized.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace movra::e2e {

// Paths fixed when the build was configured.
std::filesystem::path launcher_path();
// The demo package that the build assembled; empty when no python3 was found.
std::filesystem::path demo_package_dir();

using test::Child;
using test::Finished;
using test::read_file;
using test::run;
using test::runtime_relative_dir;
using test::TempDir;
using test::write_file;

// Puts the demo package's Python runtime and server script under `root`, which holds a
// launcher already or gets one later.
void add_demo_runtime_and_script(const std::filesystem::path& root);

// Lays out a complete package at `root` (created): a copy of the launcher, a copy of the demo
// package's Python runtime and the demo server script, each at its place in the layout.
void make_package(const std::filesystem::path& root);

using test::parse_report;
using test::Report;

} // namespace movra::e2e
