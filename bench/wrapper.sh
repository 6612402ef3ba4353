#!/bin/sh
# The launcher's job done by a POSIX sh script, as a yardstick for the launcher's cost, written to
# be as cheap as sh allows: one subshell and no other program unless the script is started
# through a link, which it follows as the launcher does.
self=$0
if [ -L "$self" ]; then
    self=$(realpath -- "$self") || exit 1
fi
case $self in
*/*) here=${self%/*} ;;
*) here=. ;;
esac
root=$(cd -P -- "$here" && pwd -P) || exit 1
interpreter=$root/runtime/bin/python3
script=$root/app/V2/scripts/server_cli.py
if [ ! -f "$interpreter" ] || [ ! -f "$script" ]; then
    printf '%s\n' "Movra Server: Incomplete package: keep movra-server with its runtime, app and bin directories" >&2
    exit 1
fi
if [ -z "${MOVRA_HOME+set}" ]; then
    if [ -z "${HOME+set}" ]; then
        printf '%s\n' "Movra Server: Cannot locate home directory" >&2
        exit 1
    fi
    case $HOME in
    '' | */) MOVRA_HOME=$HOME.movra ;;
    *) MOVRA_HOME=$HOME/.movra ;;
    esac
fi
MOVRA_BUNDLE_ROOT=$root
PYTHONDONTWRITEBYTECODE=1
PYTHONNOUSERSITE=1
PYTHONUTF8=1
export MOVRA_HOME MOVRA_BUNDLE_ROOT PYTHONDONTWRITEBYTECODE PYTHONNOUSERSITE PYTHONUTF8
unset PYTHONHOME PYTHONPATH
exec "$interpreter" "$script" "$@"
