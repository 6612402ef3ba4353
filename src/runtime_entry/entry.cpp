#include "runtime_entry/entry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "contract/contract.h"
#include "error/launch_error.h"
#include "paths/paths.h"
#include "runtime_entry/host_c_library.h"
#include "runtime_entry/venv_config.h"
#include "runtime_entry/version_definitions.h"
#include "system/system.h"

extern char** environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace movra {

namespace {

// A failure of the entry program: what it concerns (a path, or nothing) and why.
struct EntryError {
    std::string subject;
    LaunchError error;
};

template <class T> using Result = std::expected<T, EntryError>;

[[nodiscard]] std::unexpected<EntryError> fail(std::string subject, LaunchError error)
{
    return std::unexpected(EntryError{.subject = std::move(subject), .error = error});
}

enum class CLibrary { host, package };

constexpr const char* library_path_variable = "LD_LIBRARY_PATH";

// The files of a runtime: its real interpreter, the package's loader, the file that names what
// the runtime's objects need of a C library, and the package's iconv modules.
struct Runtime {
    std::string interpreter;
    std::string loader;
    std::string need;
    std::string gconv;
};

constexpr std::size_t max_need_size = 64;
constexpr std::size_t max_venv_config_size = std::size_t{64} * 1024;

[[nodiscard]] Runtime runtime_at(std::string_view directory)
{
    return {.interpreter = join_path(directory, runtime_interpreter_relative_path),
            .loader = join_path(directory, runtime_loader_relative_path),
            .need = join_path(directory, runtime_c_library_need_relative_path),
            .gconv = join_path(directory, runtime_gconv_relative_path)};
}

// The runtime that a venv's configuration names: the parent of its home, the runtime's bin
// directory. CPython would take a relative home from the working directory, which may be
// anybody's, so only an absolute one counts.
[[nodiscard]] Result<Runtime> venv_runtime(const std::string& config_path)
{
    const auto config = read_small_file(config_path.c_str(), max_venv_config_size);
    if (!config) {
        return fail(config_path, config.error());
    }
    // CPython stops reading the file at a NUL and the system calls stop a path there: either way
    // another home than the one checked here would be used.
    if (config->find('\0') != std::string::npos) {
        return fail(config_path, LaunchError::fixed(venv_config_nul_text));
    }
    const std::optional<std::string_view> home = venv_config_home(*config);
    if (!home || home->empty()) {
        return fail(config_path, LaunchError::fixed(venv_names_no_runtime_text));
    }
    if (!home->starts_with('/')) {
        return fail(config_path, LaunchError::fixed(venv_home_not_absolute_text));
    }
    const std::optional<std::string_view> base = parent_path(*home);
    if (!base) {
        return fail(config_path, LaunchError::fixed(venv_home_in_no_runtime_text));
    }
    return runtime_at(*base);
}

// The runtime is the parent of the directory that holds this program. A copy of the program in a
// venv (python -m venv --copies) finds it through the venv's configuration, which names the
// runtime's bin directory as the venv's home.
[[nodiscard]] Result<Runtime> locate_runtime(std::string_view executable)
{
    const std::optional<std::string_view> bin = parent_path(executable);
    const std::optional<std::string_view> prefix = bin ? parent_path(*bin) : std::nullopt;
    if (!prefix) {
        return fail(std::string{executable}, LaunchError::fixed(not_in_runtime_text));
    }
    Runtime runtime = runtime_at(*prefix);
    const auto missing = regular_file(runtime.interpreter.c_str());
    if (missing) {
        return runtime;
    }
    // Perhaps a copy in a venv; without a venv configuration, the runtime lacks its interpreter.
    auto based = venv_runtime(join_path(*prefix, venv_config_name));
    if (!based && based.error().error == LaunchError::os(ENOENT)) {
        return fail(std::move(runtime.interpreter), missing.error());
    }
    if (!based) {
        return std::unexpected(std::move(based.error()));
    }
    if (const auto found = regular_file(based->interpreter.c_str()); !found) {
        return fail(std::move(based->interpreter), found.error());
    }
    return based;
}

[[nodiscard]] Result<std::optional<CLibrary>> forced_c_library()
{
    const char* const value = std::getenv(c_library_variable.data());
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    if (value == host_c_library_value) {
        return CLibrary::host;
    }
    if (value == package_c_library_value) {
        return CLibrary::package;
    }
    return fail({}, LaunchError::fixed(bad_c_library_choice_text));
}

// The need file holds one version name ("GLIBC_2.36") and a newline.
[[nodiscard]] Result<std::string> read_need(const std::string& path)
{
    auto contents = read_small_file(path.c_str(), max_need_size);
    if (!contents) {
        return fail(path, contents.error());
    }
    if (contents->ends_with('\n')) {
        contents->pop_back();
    }
    if (!parse_version_name(*contents)) {
        return fail(path, LaunchError::fixed(damaged_need_text));
    }
    return std::move(*contents);
}

[[nodiscard]] Result<CLibrary> choose_c_library(const Runtime& runtime)
{
    const auto forced = forced_c_library();
    if (!forced) {
        return std::unexpected(forced.error());
    }
    if (*forced == CLibrary::package) {
        return CLibrary::package;
    }
    if (*forced == CLibrary::host) {
        // Forced, it must work: its failure would otherwise seem to be the real interpreter's, or
        // a hang on a FIFO, or SIGBUS in the loader on a truncated library.
        const auto loader = usable_host_loader();
        if (!loader) {
            return fail(std::string{loader.error().loader}, loader.error().error);
        }
        if (auto library = usable_host_c_library(*loader); !library) {
            return fail(std::move(library.error().library), library.error().error);
        }
        return CLibrary::host;
    }
    const auto need = read_need(runtime.need);
    if (!need) {
        return std::unexpected(need.error());
    }
    const auto loader = usable_host_loader();
    return loader && host_c_library_defines(*loader, std::getenv(library_path_variable), *need) ? CLibrary::host
                                                                                                : CLibrary::package;
}

// Whether `a` and `b` both name files, and the same one.
[[nodiscard]] bool same_file(const char* a, const char* b) noexcept
{
    const std::optional<FileIdentity> first = file_identity(a);
    return first && first == file_identity(b);
}

// Whether CPython, taking `path` for its executable, looks where the path leads: it makes the path
// absolute from the working directory as the system reports it and then treats "." and ".." by
// their text, which strays from where the kernel goes when a link comes before them. Only the
// leading ones of a relative path mean the same to both.
[[nodiscard]] bool plain_path(std::string_view path) noexcept
{
    bool leading = !path.starts_with('/');
    while (!path.empty()) {
        const std::size_t end = path.find('/');
        const std::string_view component = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (component == "." || component == "..") {
            if (!leading) {
                return false;
            }
        } else if (!component.empty()) {
            leading = false;
        }
    }
    return true;
}

// The directory above `directory` (a plain path's) where CPython looks: its textual parent, the
// working directory for a single name, and for "." and "..", which CPython takes from the working
// directory as the system names it, the directory that the kernel finds above them.
[[nodiscard]] std::optional<std::string> directory_above(std::string_view directory)
{
    const std::optional<std::string_view> parent = parent_path(directory);
    if (!parent) {
        return std::nullopt;
    }
    if (!parent->empty()) {
        return std::string{*parent};
    }
    return directory == "." || directory == ".." ? join_path(directory, "..") : std::string{"."};
}

// Whether `path` is this program in its own directory, below that directory's own parent: then
// CPython's search for its venv configuration and its prefix starts in the runtime. A hard link
// elsewhere, a link in another directory or to the runtime's bin/ itself, or a /proc alias names
// this file too, but CPython would search the directories around that name, which may be
// anybody's.
[[nodiscard]] bool in_own_directory(std::string_view path, std::string_view executable)
{
    const std::optional<std::string_view> directory = parent_path(path);
    const std::optional<std::string_view> own_directory = parent_path(executable);
    const std::optional<std::string_view> own_above = own_directory ? parent_path(*own_directory) : std::nullopt;
    if (!directory || directory->empty() || !own_directory || !own_above) {
        return false;
    }
    const std::optional<std::string> above = directory_above(*directory);
    return above && same_file(std::string{path}.c_str(), std::string{executable}.c_str()) &&
           same_file(std::string{*directory}.c_str(), std::string{*own_directory}.c_str()) &&
           same_file(above->c_str(), std::string{*own_above}.c_str());
}

// Whether `path` is a file in a venv (in its bin/, beside the venv's configuration) whose
// configuration leads to `runtime`: a copy of this program, or a link to it, that started it by
// that name.
[[nodiscard]] bool in_venv_of(std::string_view path, const Runtime& runtime)
{
    const std::optional<std::string_view> bin = parent_path(path);
    const std::optional<std::string> venv = bin && !bin->empty() ? directory_above(*bin) : std::nullopt;
    if (!venv || !regular_file(std::string{path}.c_str())) {
        return false;
    }
    const auto based = venv_runtime(join_path(*venv, venv_config_name));
    return based && same_file(based->interpreter.c_str(), runtime.interpreter.c_str());
}

// CPython takes its executable from argv[0], and from its directories its venv configuration and
// its prefix. A path is kept when it is this program in its own directory (a relative one, or by
// another path to the runtime) or a venv's link or copy that leads to this runtime, and only a
// plain path; any other, as a wrapper's "exec -a /usr/bin/python3", a hard link elsewhere or
// /proc/self/exe, would give the interpreter another runtime's library, a venv configuration of
// anybody's making or a name that means another file in each process. A bare name is what a PATH
// search found, so it becomes the first PATH entry that is this very file and would be kept:
// CPython's own search could find another python3 first. Otherwise, or without argv[0], it is
// the file's own path.
[[nodiscard]] std::string interpreter_name(const char* given, const std::string& executable, const Runtime& runtime)
{
    if (given == nullptr || *given == '\0') {
        return executable;
    }
    // The kernel's own name for this program, as the launcher gives it, needs no look.
    const auto kept = [&](const std::string& path) {
        return path == executable ||
               (plain_path(path) && (in_own_directory(path, executable) || in_venv_of(path, runtime)));
    };
    if (std::string_view{given}.find('/') != std::string_view::npos) {
        return kept(given) ? std::string{given} : executable;
    }
    const char* const search = std::getenv("PATH");
    if (search == nullptr) {
        return executable;
    }
    std::string_view entries = search;
    for (;;) {
        const std::size_t colon = entries.find(':');
        const std::string_view directory = entries.substr(0, colon);
        std::string candidate = join_path(directory.empty() ? "." : directory, given);
        if (same_file(candidate.c_str(), executable.c_str()) && kept(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return executable;
        }
        entries.remove_prefix(colon + 1);
    }
}

[[nodiscard]] char* pointer(const std::string& text)
{
    return const_cast<char*>(text.c_str()); // NOLINT(cppcoreguidelines-pro-type-const-cast): exec writes through none
}

// A word of the contract, a literal and so null-terminated, as an exec vector's entry.
[[nodiscard]] char* literal(std::string_view word)
{
    return const_cast<char*>(word.data()); // NOLINT(cppcoreguidelines-pro-type-const-cast): exec writes through none
}

// Only the package's loader searches the package's C library (package_c_library_directory), and
// it never reads the host's loader cache. The package's own libraries are the directory that the
// interpreter's RUNPATH names.
constexpr std::string_view own_library_directory = runpath_of_interpreter;

// The loader's list for a user's LD_LIBRARY_PATH: the package's own directories, then the
// user's. Given as the loader's option, it stands for LD_LIBRARY_PATH in this process alone,
// which the environment keeps as the user set it for whatever the interpreter starts.
[[nodiscard]] std::string library_path(std::string_view own, const char* user)
{
    std::string list{own};
    return list.append(":").append(user);
}

// The package's C library reads the directories of its iconv modules from a variable of its own:
// the user's iconv variable's (the user's setting goes first, as it would on the host's C library), then the
// package's. Any earlier value of that variable is replaced, so that a server's child that is
// again the package's interpreter gets the same.
[[nodiscard]] std::string package_gconv_setting(const Runtime& runtime)
{
    std::string setting{runtime_gconv_variable};
    setting += '=';
    const char* const user = std::getenv(user_gconv_variable.data());
    if (user != nullptr && *user != '\0') {
        setting += user;
        setting += ':';
    }
    setting += runtime.gconv;
    return setting;
}

// The caller's entries but those of the runtime's variable, then `setting`. Only pointers are
// copied, into one block of the size counted first. An entry's length is never measured: the
// name is compared up to its first differing byte, which for almost every entry is the first.
[[nodiscard]] std::vector<char*> package_environment(const std::string& setting)
{
    const std::string_view name = std::string_view{setting}.substr(0, runtime_gconv_variable.size() + 1);
    const auto named = [name](const char* entry) {
        return entry[0] == name[0] && std::strncmp(entry, name.data(), name.size()) == 0;
    };
    std::size_t count = 0;
    std::size_t replaced = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        ++count;
        replaced += named(*entry) ? 1U : 0U;
    }
    std::vector<char*> block;
    block.reserve(count - replaced + 2);
    if (replaced == 0) {
        block.assign(environ, environ + count);
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!named(*entry)) {
                block.push_back(*entry);
            }
        }
    }
    block.push_back(pointer(setting));
    block.push_back(nullptr);
    return block;
}

// The refusal of the runtime's file that the kernel is to execute when it carries file
// capabilities: they would put it in the loader's secure mode, in which package mode cannot find
// its C library and host mode takes libraries from the host; and the loader would grant them to
// any program that any user names. The server's process should hold the capability instead.
[[nodiscard]] EntryError capabilities_refused(const std::string& program)
{
    return {.subject = program, .error = LaunchError::fixed(file_capabilities_text)};
}

// Host mode without the user's directories: the real interpreter itself, with the caller's own
// vector and argv[0] in place, nothing copied. Returns only when the exec failed.
[[nodiscard]] EntryError exec_real_interpreter(const Runtime& runtime, const std::string& name, int count,
                                               char** arguments)
{
    if (has_file_capabilities(runtime.interpreter.c_str())) {
        return capabilities_refused(runtime.interpreter);
    }
    if (count > 0) {
        arguments[0] = pointer(name);
    }
    char* without_arguments[] = {pointer(name), nullptr};
    const LaunchError error =
        replace_process(runtime.interpreter.c_str(), count > 0 ? arguments : without_arguments, environ);
    return {.subject = runtime.interpreter, .error = error};
}

// A loader's vector that runs the real interpreter: the loader, `options` (its own, then the list
// option and the list), the name for argv[0], the interpreter and the caller's arguments.
[[nodiscard]] std::vector<char*> loader_vector(const std::string& loader, std::initializer_list<char*> options,
                                               const std::string& name, const Runtime& runtime, int count,
                                               char** arguments)
{
    std::vector<char*> vector;
    vector.reserve(static_cast<std::size_t>(count) + options.size() + 5);
    vector.push_back(pointer(loader));
    vector.insert(vector.end(), options);
    vector.insert(vector.end(), {literal(loader_argv0_option), pointer(name), pointer(runtime.interpreter)});
    for (int index = 1; index < count; ++index) {
        vector.push_back(arguments[index]);
    }
    vector.push_back(nullptr);
    return vector;
}

// Host mode with the user's directories: the host's loader, whose list takes the package's own
// libraries and then the user's, so that the user's add libraries (ctypes) and never replace the
// package's (libssl, libz, ...). The loader is the host's, so no capability of the runtime's is
// granted. Returns only when the exec failed.
[[nodiscard]] EntryError exec_through_host_loader(const Runtime& runtime, const std::string& name,
                                                  const char* user_library_path, int count, char** arguments)
{
    const std::string loader{host_loader_path()};
    const std::string list = library_path(own_library_directory, user_library_path);
    const std::vector<char*> vector =
        loader_vector(loader, {literal(loader_library_path_option), pointer(list)}, name, runtime, count, arguments);
    const LaunchError error = replace_process(loader.c_str(), vector.data(), environ);
    return {.subject = loader, .error = error};
}

// Package mode: the package's loader, without the host's cache, which serves the host's loader
// only; its list takes the package's C library, then, with the user's directories, the package's
// own libraries and the user's; its environment names the package's iconv modules. Returns only
// when the exec failed.
[[nodiscard]] EntryError exec_through_package_loader(const Runtime& runtime, const std::string& name,
                                                     const char* user_library_path, int count, char** arguments)
{
    if (has_file_capabilities(runtime.loader.c_str())) {
        return capabilities_refused(runtime.loader);
    }
    const std::string list =
        user_library_path == nullptr
            ? std::string{package_c_library_directory}
            : library_path(std::string{package_c_library_directory}.append(":").append(own_library_directory),
                           user_library_path);
    const std::vector<char*> vector = loader_vector(
        runtime.loader, {literal(loader_inhibit_cache_option), literal(loader_library_path_option), pointer(list)},
        name, runtime, count, arguments);
    const std::string gconv_setting = package_gconv_setting(runtime);
    std::vector<char*> environment = package_environment(gconv_setting);
    const LaunchError error = replace_process(runtime.loader.c_str(), vector.data(), environment.data());
    return {.subject = runtime.loader, .error = error};
}

// The user's LD_LIBRARY_PATH when it names any directory: an empty one names none.
[[nodiscard]] const char* user_library_directories()
{
    const char* const value = std::getenv(library_path_variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Runs the steps in their order; returns only with the first failure.
[[nodiscard]] EntryError enter(int count, char** arguments)
{
    const auto executable = read_executable_path();
    if (!executable) {
        return {.subject = {}, .error = executable.error()};
    }
    const auto runtime = locate_runtime(*executable);
    if (!runtime) {
        return runtime.error();
    }
    const auto c_library = choose_c_library(*runtime);
    if (!c_library) {
        return c_library.error();
    }
    const std::string name = interpreter_name(count > 0 ? arguments[0] : nullptr, *executable, *runtime);
    const char* const user_library_path = user_library_directories();
    if (*c_library == CLibrary::package) {
        return exec_through_package_loader(*runtime, name, user_library_path, count, arguments);
    }
    return user_library_path == nullptr ? exec_real_interpreter(*runtime, name, count, arguments)
                                        : exec_through_host_loader(*runtime, name, user_library_path, count, arguments);
}

void report(const EntryError& failure) noexcept
{
    // Whatever happens to the line itself is ignored: the status still tells.
    auto write_piece = [](std::string_view piece) {
        static_cast<void>(write_fully(STDERR_FILENO, piece));
        return true;
    };
    write_piece(runtime_error_prefix);
    if (!failure.subject.empty()) {
        write_piece(failure.subject);
        write_piece(runtime_subject_separator);
    }
    for_each_error_piece(failure.error, write_piece);
    write_piece("\n");
}

} // namespace

int run_entry(int count, char** arguments)
{
    report(enter(count, arguments));
    return runtime_failure_status;
}

} // namespace movra
