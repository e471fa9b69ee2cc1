# Shared by the set-up scripts: where the build lives and how it is configured.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/KORVELTessary}"
# The build folder lives outside the clone (one per clone path) so repeated runs stay fast.
clone_key="$(printf '%s' "$repo_root" | sha256sum | cut -c1-12)"
build_dir="${KORVEL_BUILD_DIR:-$cache_root/build-$clone_key}"
jobs="${KORVEL_JOBS:-$(nproc)}"

export CCACHE_DIR="${CCACHE_DIR:-$cache_root/ccache}"
export CCACHE_BASEDIR="$repo_root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export KORVEL_FIXTURES_DIR="${KORVEL_FIXTURES_DIR:-$cache_root/fixtures}"

korvel_configure() {
  cmake -S "$repo_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVEL_FIXTURES_DIR="$KORVEL_FIXTURES_DIR" "$@" >/dev/null
}

korvel_build() {
  cmake --build "$build_dir" -j "$jobs"
}
