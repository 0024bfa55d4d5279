# Shared by the scripts that build libraries from Debian's own source packages (their security
# patches applied): sourced, not run. The sources come through apt from a temporary source list,
# so the machine's own apt configuration is left untouched; apt checks them against Debian's
# signed index.
#
# The sourcing script sets `work` (a temporary folder it removes) and `log_name` (the prefix of
# its messages), then calls debian_sources_open once before `fetch`.

# debian_sources_open: a source list of this release's main, updates and security archives,
# with its own package lists under $work.
debian_sources_open() {
  . /etc/os-release
  local codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  cat > "$work/sources.list" <<SOURCES
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main
SOURCES
  mkdir -p "$work/lists/partial"
  apt_options=(
    -o Dir::Etc::SourceList="$work/sources.list"
    -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$work/lists"
    -o APT::Sandbox::User=root
  )
  echo "$log_name: fetching Debian's sources"
  apt-get "${apt_options[@]}" -q update >/dev/null
}

# fetch_from_release <codename> <source package>: as `fetch`, but from another Debian
# release's main and security archives (a library whose security fixes only that release
# carries), through apt lists of its own under $work, so that every other `fetch` still takes
# this release's sources.
fetch_from_release() {
  local codename=$1 package=$2 saved=("${apt_options[@]}") folder
  local state="$work/apt-$codename"
  apt_options=(
    -o Dir::Etc::SourceList="$state/sources.list"
    -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$state/lists"
    -o APT::Sandbox::User=root
  )
  if [ ! -f "$state/sources.list" ]; then
    mkdir -p "$state/lists/partial"
    cat > "$state/sources.list" <<SOURCES
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian-security $codename-security main
SOURCES
    echo "$log_name: fetching Debian $codename's sources" >&2
    apt-get "${apt_options[@]}" -q update >/dev/null
  fi
  folder=$(fetch "$package")
  apt_options=("${saved[@]}")
  echo "$folder"
}

# fetch <source package>: unpacks it in $work/<package> and prints that folder. The newest
# version that the mirror holds in full is taken (a mirror may list a version whose files it
# does not hold yet). When none is held in full but the upstream sources are (Debian's
# packaging missing), those are used without Debian's patches; apt checks them against the
# signed index all the same.
fetch() {
  local package=$1 version downloads="$work/dl-$1" upstream="" upstream_version=""
  local versions
  versions=$(apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null |
             sed -n 's/^Version: //p' | sort -u | sort -r -V)
  for version in $versions; do
    rm -rf "$downloads" && mkdir -p "$downloads"
    if (cd "$downloads" &&
        apt-get "${apt_options[@]}" -q source --download-only "$package=$version" >/dev/null 2>&1); then
      dpkg-source -x "$downloads"/*.dsc "$work/$package" >/dev/null 2>&1 ||
        { echo "$log_name: could not unpack $package $version" >&2; exit 1; }
      echo "$work/$package"
      return 0
    fi
    if [ -z "$upstream" ]; then
      upstream=$(ls "$downloads"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
      if [ -n "$upstream" ]; then
        upstream_version=$version
        mv "$upstream" "$work/$package-upstream.tar"
        upstream="$work/$package-upstream.tar"
      fi
    fi
  done
  if [ -n "$upstream" ]; then
    echo "$log_name: $package $upstream_version: upstream sources without Debian's patches" >&2
    mkdir -p "$work/$package"
    tar -xf "$upstream" -C "$work/$package" --strip-components=1
    echo "$work/$package"
    return 0
  fi
  echo "$log_name: no source of $package could be fetched" >&2
  exit 1
}

# run <log name> <command...>: keeps the output in a log, shown only on failure.
run() {
  local log="$work/$1.log"
  shift
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; echo "$log_name: $* failed" >&2; exit 1; }
}
