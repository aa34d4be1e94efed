# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Sourced (not run) by the scripts that run Windows programs under wine64. Provides:
#   $wine, $wineserver  wine64's loader and server (WINE64 and WINESERVER name others);
#   wine_environment    exports WINEDEBUG=-all and WINEDLLOVERRIDES=mscoree,mshtml= (silent, no
#                       .NET or HTML engine prompts) unless the caller set them;
#   wine_start PREFIX   wine_environment, then makes PREFIX the exported WINEPREFIX, starts one
#                       wineserver kept running there (every later run takes a fraction of a
#                       second, and nothing waits for wine's background processes) and
#                       initialises the prefix;
#   wine_stop           stops that wineserver (the caller's EXIT trap calls it).
wine=${WINE64:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}

wine_environment() {
    export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
}

wine_start() {
    wine_environment
    mkdir -p "$1"
    export WINEPREFIX=$1
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
}

wine_stop() {
    "$wineserver" -k 2>/dev/null || true
}
