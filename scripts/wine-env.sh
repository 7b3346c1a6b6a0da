# Sourced by every script that runs Wine, so that all of them find the same one: WINE is kept
# when set, else it is the first of wine64, then wine, looked for in each PATH directory and
# then in /usr/lib/wine (the order of the CMake toolchain's find_program). WINESERVER, kept
# when set, is the server beside it, for the scripts' own -p, -k and -w. Exports the settings
# every run of Wine here takes.
marrowby_find_wine() {
  local name directory IFS=:
  for name in wine64 wine; do
    for directory in $PATH /usr/lib/wine; do
      if [ -n "$directory" ] && [ -f "$directory/$name" ] && [ -x "$directory/$name" ]; then
        WINE=$directory/$name
        return 0
      fi
    done
  done
  echo "Wine is missing: no wine64 or wine on PATH or in /usr/lib/wine" >&2
  return 1
}
if [ -z "${WINE:-}" ]; then
  marrowby_find_wine || return 1
fi
unset -f marrowby_find_wine
if [ -z "${WINESERVER:-}" ]; then
  WINESERVER=$(command -v "$WINE" || true)
  WINESERVER=${WINESERVER%/*}/wineserver
  [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || echo wineserver)
fi
export WINE
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
