# The package layout that the launcher checks, written once: the code, the demo, the package
# build, the tests, the benchmarks and the tools take it from here. The version is the project's.
set(MOVRA_INTERPRETER_PATH "runtime/bin/python3")
set(MOVRA_SERVER_SCRIPT_PATH "app/V2/scripts/server_cli.py")

# Inside the runtime (the interpreter's prefix, the parent of its bin/): the real interpreter, kept
# out of bin/; the package's own loader, named like the interpreter so that the process is, in the
# directory of the package's C library, which only that loader searches; and the file there that
# names the newest C library version that the runtime's objects need.
set(MOVRA_RUNTIME_INTERPRETER "libexec/python3")
set(MOVRA_RUNTIME_LOADER "libc/python3")
set(MOVRA_RUNTIME_C_LIBRARY_NEED "libc/needs")
# The package's C library reads its iconv modules' directories from a variable of its own, which the
# entry program sets in package mode to GCONV_PATH's directories (when set) and then the package's
# modules beside the C library: a host program that the server starts reads GCONV_PATH alone, so
# it never takes the package's modules. The name is as long as GCONV_PATH, whose place it takes in
# the package's copy of the C library.
set(MOVRA_RUNTIME_GCONV_VARIABLE "_PKG_GCONV")
set(MOVRA_RUNTIME_GCONV_DIRECTORY "libc/gconv")
