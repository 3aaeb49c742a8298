# Shell functions that the bench/run-* scripts share; sourced from the top of the checkout.

# Installs the Debian packages among the arguments that are missing. The benchmarks' servers and
# profilers are needed by nothing else, so they are installed here rather than by
# scripts/install-deps.
install_missing() {
    local package missing=() as_root=()
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && as_root=(sudo)
    echo "Installing for the benchmark: ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# Builds the given targets in the benchmark build folder, $BUILD_DIR (default build/bench), and
# prints that folder.
build_bench() {
    local build=${BUILD_DIR:-build/bench}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target "$@" >&2
    echo "$build"
}
