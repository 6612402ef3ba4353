# Every word that a user of the launcher, the package or its tools can see, written once: the
# request, the package layout, the environment variables read and handed on, every text and every
# exit status; and the words that the builder, the entry program and the tests share. CMake writes
# them into the header for the code, the tests and the benchmarks (src/contract/contract.h.in),
# the shell include for the tools (cmake/contract.sh.in), the JSON file for the builder
# (cmake/contract.json.in) and the manual page (docs/movra-server.1.in). The version is the one of
# project(); the launcher's file name is the project's name. No text may hold a double quote, a
# single quote or a backslash: each is pasted between quotes into C++, shell, JSON and roff alike.

set(MOVRA_PRODUCT_NAME "Movra Server")

# --- the request ----------------------------------------------------------------------------------

set(MOVRA_VERSION_OPTION "--version")
set(MOVRA_VERSION_LINE "${MOVRA_PRODUCT_NAME} ${PROJECT_VERSION}")

# --- the package layout, under the bundle root ----------------------------------------------------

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
set(MOVRA_USER_GCONV_VARIABLE "GCONV_PATH")
set(MOVRA_RUNTIME_GCONV_DIRECTORY "libc/gconv")
# The venv file beside a copied entry program, and its key that names the base runtime's bin/.
set(MOVRA_VENV_CONFIG_NAME "pyvenv.cfg")
set(MOVRA_VENV_HOME_KEY "home")

# --- the environment ------------------------------------------------------------------------------

# Read: the server home, else the user's home joined with the directory name.
set(MOVRA_SERVER_HOME_VARIABLE "MOVRA_HOME")
set(MOVRA_USER_HOME_VARIABLE "HOME")
set(MOVRA_SERVER_HOME_DIRECTORY ".movra")
# Handed on: the server's two variables, the interpreter's isolation settings (each set to the one
# value) and its search-path overrides, which are removed.
set(MOVRA_BUNDLE_ROOT_VARIABLE "MOVRA_BUNDLE_ROOT")
set(MOVRA_NO_USER_SITE_VARIABLE "PYTHONNOUSERSITE")
set(MOVRA_UTF8_MODE_VARIABLE "PYTHONUTF8")
set(MOVRA_NO_BYTECODE_VARIABLE "PYTHONDONTWRITEBYTECODE")
set(MOVRA_ISOLATION_VALUE "1")
set(MOVRA_PYTHON_HOME_VARIABLE "PYTHONHOME")
set(MOVRA_PYTHON_PATH_VARIABLE "PYTHONPATH")
# For diagnosis: forces the C library that the runtime runs on; unset or empty, it is chosen at
# each start.
set(MOVRA_C_LIBRARY_VARIABLE "MOVRA_C_LIBRARY")
set(MOVRA_HOST_C_LIBRARY_VALUE "host")
set(MOVRA_PACKAGE_C_LIBRARY_VALUE "package")

# --- the error line: the prefix, one error text, a newline ----------------------------------------

set(MOVRA_ERROR_LINE_PREFIX "${MOVRA_PRODUCT_NAME}: ")
set(MOVRA_NO_PROC_TEXT "no /proc/self/exe available. Is /proc mounted?")
set(MOVRA_NO_APPLICATION_DIRECTORY_TEXT "Cannot locate application directory")
set(MOVRA_INCOMPLETE_PACKAGE_TEXT
    "Incomplete package: keep ${PROJECT_NAME} with its runtime, app and bin directories")
set(MOVRA_NO_HOME_TEXT "Cannot locate home directory")
# An operating-system error: the C library's message, then these around the number in decimal.
set(MOVRA_OS_ERROR_NUMBER_OPENING " (os error ")
set(MOVRA_OS_ERROR_NUMBER_CLOSING ")")

# --- the fatal output report: the prefix, the stream, the separator, the failure's text ----------

set(MOVRA_OUTPUT_FAILURE_PREFIX "failed printing to ")
set(MOVRA_STDOUT_NAME "stdout")
set(MOVRA_STDERR_NAME "stderr")
set(MOVRA_OUTPUT_FAILURE_SEPARATOR ": ")
set(MOVRA_SHORT_WRITE_TEXT "failed to write whole buffer")

# --- exhausted memory: the prefix, the size of the failed request in decimal, the suffix ---------

set(MOVRA_EXHAUSTED_MEMORY_PREFIX "memory allocation of ")
set(MOVRA_EXHAUSTED_MEMORY_SUFFIX " bytes failed")

# --- the runtime's entry program: the prefix, the path concerned and the separator, the text -----

set(MOVRA_RUNTIME_ERROR_PREFIX "${MOVRA_PRODUCT_NAME} runtime: ")
set(MOVRA_RUNTIME_SUBJECT_SEPARATOR ": ")
set(MOVRA_BAD_C_LIBRARY_CHOICE_TEXT
    "${MOVRA_C_LIBRARY_VARIABLE} is neither ${MOVRA_HOST_C_LIBRARY_VALUE} nor ${MOVRA_PACKAGE_C_LIBRARY_VALUE}")
set(MOVRA_DAMAGED_NEED_TEXT "names no C library version: damaged runtime")
set(MOVRA_NOT_IN_RUNTIME_TEXT "lies in no runtime")
set(MOVRA_VENV_NAMES_NO_RUNTIME_TEXT "names no runtime (no ${MOVRA_VENV_HOME_KEY})")
set(MOVRA_VENV_HOME_NOT_ABSOLUTE_TEXT "names a ${MOVRA_VENV_HOME_KEY} that is not an absolute path")
set(MOVRA_VENV_HOME_IN_NO_RUNTIME_TEXT "names a ${MOVRA_VENV_HOME_KEY} that lies in no runtime")
set(MOVRA_NOT_REGULAR_FILE_TEXT "is not a regular file")
set(MOVRA_DANGLING_LINK_TEXT "is a dangling symbolic link")
set(MOVRA_NOT_A_LOADER_TEXT "is no ELF program of this machine")
set(MOVRA_NOT_A_WHOLE_LIBRARY_TEXT "is no whole ELF library of this machine")
set(MOVRA_VENV_CONFIG_NUL_TEXT "holds a NUL byte, which no path holds")
string(CONCAT MOVRA_FILE_CAPABILITIES_TEXT
       "carries file capabilities, which it would grant to any program that anyone starts with it: remove them and "
       "give the server's process the capability instead")

# --- the init, the image's first process: at the bundle root beside the launcher ----------------

set(MOVRA_INIT_PATH "movra-init")
# Its error line: the prefix, the program it could not start and the separator when there is one,
# the text.
set(MOVRA_INIT_ERROR_PREFIX "${MOVRA_PRODUCT_NAME} init: ")
set(MOVRA_INIT_SUBJECT_SEPARATOR ": ")
set(MOVRA_INIT_NO_PROGRAM_TEXT "names no program to start (give its path and its arguments)")

# --- between the builder, the entry program and the tests: words that no user reads ---------------

# Where each ELF object of the runtime finds the copied libraries, relative to its own directory:
# the real interpreter (runtime/libexec), an extension module (runtime/lib/python3.X/lib-dynload)
# and a copied library (runtime/lib).
set(MOVRA_RUNPATH_OF_INTERPRETER "$ORIGIN/../lib")
set(MOVRA_RUNPATH_OF_EXTENSION "$ORIGIN/../..")
set(MOVRA_RUNPATH_OF_LIBRARY "$ORIGIN")
# The package's C library, for the package's loader's list: "$ORIGIN" is the real interpreter's
# directory, so no path of the package, which may hold the list separator, goes into the list.
get_filename_component(movra_runtime_c_library_directory "${MOVRA_RUNTIME_LOADER}" DIRECTORY)
get_filename_component(movra_runtime_interpreter_directory "${MOVRA_RUNTIME_INTERPRETER}" DIRECTORY)
file(RELATIVE_PATH movra_runtime_c_library_directory "/${movra_runtime_interpreter_directory}"
     "/${movra_runtime_c_library_directory}")
set(MOVRA_PACKAGE_C_LIBRARY_DIRECTORY "$ORIGIN/${movra_runtime_c_library_directory}")
# The loader's options, when it is run as a program: no loader cache, the list of library
# directories, the program's argv[0].
set(MOVRA_LOADER_INHIBIT_CACHE_OPTION "--inhibit-cache")
set(MOVRA_LOADER_LIBRARY_PATH_OPTION "--library-path")
set(MOVRA_LOADER_ARGV0_OPTION "--argv0")
# The program interpreter that the distributions' C library gives every program of each
# architecture, and that the runtime's interpreter names; the C library beside it.
set(MOVRA_HOST_LOADER_X86_64 "/lib64/ld-linux-x86-64.so.2")
set(MOVRA_HOST_LOADER_AARCH64 "/lib/ld-linux-aarch64.so.1")
set(MOVRA_C_LIBRARY_NAME "libc.so.6")
# The image's user and group (nobody's ids, which own nothing in the image but its home) and the
# home, where the launcher finds the server home.
set(MOVRA_IMAGE_USER 65534)
set(MOVRA_IMAGE_HOME "/home/movra")

# --- exit statuses --------------------------------------------------------------------------------

set(MOVRA_VERSION_STATUS 0)          # the version line was written
set(MOVRA_FAILURE_STATUS 1)          # the error line was written
set(MOVRA_OUTPUT_FAILURE_STATUS 101) # a line could not be written; the fatal output report was
# The runtime's entry program could not start the interpreter (as a loader that misses a library).
set(MOVRA_RUNTIME_FAILURE_STATUS 127)
# The init could not start its child (none named, the fork or the exec failed), as a shell's status
# for a command that it cannot run; a child that a signal N ended makes it end with the base + N,
# as a shell reports such a child.
set(MOVRA_INIT_FAILURE_STATUS 127)
set(MOVRA_INIT_SIGNAL_STATUS_BASE 128)

# The manual page's forms of the texts: roff takes "-" for a hyphen and "\-" for the minus sign
# that the bytes are.
foreach(word IN ITEMS PROJECT_NAME MOVRA_VERSION_OPTION MOVRA_VERSION_LINE MOVRA_INTERPRETER_PATH
                      MOVRA_SERVER_SCRIPT_PATH MOVRA_ERROR_LINE_PREFIX MOVRA_NO_PROC_TEXT
                      MOVRA_NO_APPLICATION_DIRECTORY_TEXT MOVRA_INCOMPLETE_PACKAGE_TEXT MOVRA_NO_HOME_TEXT)
  string(REPLACE "-" "\\-" ${word}_ROFF "${${word}}")
endforeach()
string(TOUPPER "${PROJECT_NAME_ROFF}" PROJECT_NAME_ROFF_TITLE)
