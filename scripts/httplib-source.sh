# Shared by scripts/build-linux-deps and scripts/build-windows-deps: sourced, not run, after
# scripts/debian-sources.sh.
#
# The dashboard and the metrics listener are served by cpp-httplib. Debian 12's build (0.11.4)
# buffers a request line or a header line whole before it checks its length and never counts
# headers, so one endless request grows the node without bound. Debian 13's security update of
# 0.18.7 bounds every line (CPPHTTPLIB_MAX_LINE_LENGTH) and the number of headers
# (CPPHTTPLIB_HEADER_MAX_COUNT): its sources are taken from Debian 13's security archive, with
# Debian's patches, whatever release this machine runs.
#
# One patch of the project's own goes on top (scripts/patches/cpp-httplib-vet-connections.patch):
# it makes the function that serves an accepted connection reachable from a derived server
# class, so that the node's servers refuse another account's connection, count connections and
# start each one's deadline before any byte of the request is read.

# The identity of the source a prefix holds: a build of another one is redone.
HTTPLIB_SOURCE_ID="cpp-httplib 0.18.7-1+deb13u1, vet-connections patch 1"
HTTPLIB_DEBIAN_RELEASE=trixie

# httplib_built <stamp file>: true when the stamp names this source.
httplib_built() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$HTTPLIB_SOURCE_ID" ]
}

# fetch_httplib: unpacks the sources, applies the project's patch and prints the folder that
# holds httplib.h. Stops when the version is not the one the patch and the limits were written
# for.
fetch_httplib() {
  local source here_dir
  here_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  source=$(fetch_from_release "$HTTPLIB_DEBIAN_RELEASE" cpp-httplib)
  grep -q '#define CPPHTTPLIB_VERSION "0.18.7"' "$source/httplib.h" &&
    grep -q 'CPPHTTPLIB_HEADER_MAX_COUNT' "$source/httplib.h" &&
    grep -q 'CPPHTTPLIB_MAX_LINE_LENGTH' "$source/httplib.h" ||
    { echo "$log_name: cpp-httplib from Debian $HTTPLIB_DEBIAN_RELEASE is not 0.18.7 with its security fixes" >&2
      exit 1; }
  patch --quiet --forward -p1 -d "$source" < "$here_dir/patches/cpp-httplib-vet-connections.patch" >&2 ||
    { echo "$log_name: the project's cpp-httplib patch does not apply" >&2; exit 1; }
  echo "$source"
}
