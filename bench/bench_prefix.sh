# Sourced by the Windows benchmarks after scripts/wine-env.sh: one Wine prefix of their own,
# made once and kept between runs, so that no run times Wine making it.
export WINEPREFIX=${MARROWBY_BENCH_PREFIX:-/tmp/marrowby-bench-wine-prefix}
export WINEARCH=win64
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "making the Wine prefix $WINEPREFIX" >&2
  "$WINE" wineboot -i >/dev/null 2>&1
  "$WINESERVER" -w
fi
