# The package layout that the launcher checks, written once: the code, the demo, the package
# build, the tests, the benchmarks and the tools take it from here. The version is the project's.
set(MOVRA_INTERPRETER_PATH "runtime/bin/python3")
set(MOVRA_SERVER_SCRIPT_PATH "app/V2/scripts/server_cli.py")
