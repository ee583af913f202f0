# Sourced by the set-up scripts: installs the Debian packages named as arguments that are not
# installed yet, as root or through sudo, refreshing the package lists once if the first try
# fails (a fresh machine may have none). Prefixes its messages with $tag.
#   . scripts/apt-missing.sh; apt_install_missing pkg...
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else printf '%s: error: need root to run: %s\n' "${tag:-deps}" "$*" >&2; exit 1; fi
}

apt_install_missing() {
    local want=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
    done
    [ ${#want[@]} -gt 0 ] || return 0
    printf '%s: installing Debian packages: %s\n' "${tag:-deps}" "${want[*]}" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${want[@]}" >&2 \
        || { as_root apt-get update >&2 && as_root env DEBIAN_FRONTEND=noninteractive \
             apt-get install -y --no-install-recommends "${want[@]}" >&2; } \
        || { printf '%s: error: could not install Debian packages: %s\n' "${tag:-deps}" "${want[*]}" >&2; exit 1; }
}
