#!/usr/bin/env bash
# Builds the Debian packages the Debian way and checks them on this machine without changing it:
#
#   1. dpkg-buildpackage -b -us -uc on a copy of the tree, then lintian (no error allowed); then
#      a second build of the same copy with a changed settings template and a higher version;
#   2. in a throwaway mount namespace whose /etc, /usr and /var are overlays (their upper layers
#      in a temporary directory) and whose /run is empty, so that no service manager is reached:
#      apt-get install ./<package>.deb; every installed file with its mode and owner; the settings
#      file that postinst made from the template (0600, no conffile, sets nothing); the lines of
#      the ExecCondition for the template and for each missing host file; systemd-analyze verify
#      on the service and its path unit; the programs start; they link neither libcurl nor SQLite
#      (opened at run time) and the packages depend on both;
#   3. the second build installed over the first with the settings filled in: no prompt, and the
#      settings file stays byte for byte as it was;
#   4. remove keeps the settings (and the backups); purge removes the settings, the alert
#      configuration and /var/lib/quorvel, and leaves nothing but dpkg's and apt's own records.
#
# Usage: tests/packaging/check-packages.sh [--no-build]   (root; the machine stays as it was)
#        --no-build checks the packages that the previous run built.
# Environment: QUORVEL_PACKAGE_WORKDIR (default /tmp/quorvel-packages) is where the tree is copied
# and built. The path stays the same from run to run because the compiler's file-prefix maps name
# it, so ccache (CCACHE_DIR, when set) finds the objects of the previous build.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=${QUORVEL_PACKAGE_WORKDIR:-/tmp/quorvel-packages}

say() { printf '\n==== check-packages: %s\n' "$*"; }
fail() { echo "check-packages: FAILED: $*" >&2; exit 1; }

# ---- inside the namespace -------------------------------------------------------------------

inside() {
  local debs=$1 layers=$2
  # Private mounts, then overlays over what dpkg and apt write, and an empty /run.
  mount --make-rprivate /
  for dir in etc usr var; do
    mkdir -p "$layers/$dir/upper" "$layers/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layers/$dir/upper,workdir=$layers/$dir/work,index=off" "/$dir"
  done
  mount -t tmpfs -o size=16m tmpfs /run
  export DEBIAN_FRONTEND=noninteractive

  local agent=quorvel-network-agent unit=/lib/systemd/system/quorvel-network-agent.service
  local path_unit=/lib/systemd/system/quorvel-network-agent.path
  local settings=/etc/quorvel/network-agent.conf template=/usr/share/quorvel-network-agent/network-agent.conf
  local check=/usr/lib/quorvel-network-agent/check-settings
  # Host files a test of this machine's own /etc could find there.
  rm -f /etc/quorvel.conf /etc/quorvel.key

  say "apt-get install"
  (cd "$debs" && apt-get install -y -q --no-install-recommends ./quorvel-network-agent_*.deb ./quorvel-server_*.deb) \
    || fail "apt-get install"

  say "files and modes"
  # Every path of both packages but the directories every Debian system has.
  local listed expected
  listed=$(dpkg -L "$agent" quorvel-server | sed '/^$/d' | sort -u | grep -vxE '/\.|/etc|/lib|/lib/systemd|/lib/systemd/system|/usr|/usr/bin|/usr/lib|/usr/sbin|/usr/share|/usr/share/doc|/usr/share/man|/usr/share/man/man1|/usr/share/man/man5|/usr/share/man/man8|/var|/var/lib|/usr/libexec' \
    | while read -r path; do stat -c '%a %U:%G %F %n' "$path"; done)
  expected=$(sort -k4 <<'LIST'
700 root:root directory /etc/quorvel
644 root:root regular file /lib/systemd/system/quorvel-network-agent.path
644 root:root regular file /lib/systemd/system/quorvel-network-agent.service
755 root:root regular file /usr/bin/quorvel-rpc
755 root:root directory /usr/lib/quorvel-network-agent
755 root:root regular file /usr/lib/quorvel-network-agent/check-settings
755 root:root directory /usr/libexec/quorvel
755 root:root regular file /usr/sbin/quorvel-broker-account
755 root:root regular file /usr/sbin/quorvel-network-agent
755 root:root regular file /usr/sbin/quorvel-server
755 root:root regular file /usr/sbin/quorvelctl
755 root:root directory /usr/share/doc/quorvel-network-agent
644 root:root regular file /usr/share/doc/quorvel-network-agent/changelog.gz
644 root:root regular file /usr/share/doc/quorvel-network-agent/copyright
755 root:root directory /usr/share/doc/quorvel-server
644 root:root regular file /usr/share/doc/quorvel-server/changelog.gz
644 root:root regular file /usr/share/doc/quorvel-server/copyright
755 root:root directory /usr/share/lintian
755 root:root directory /usr/share/lintian/overrides
644 root:root regular file /usr/share/lintian/overrides/quorvel-network-agent
644 root:root regular file /usr/share/man/man1/quorvel-rpc.1.gz
644 root:root regular file /usr/share/man/man5/quorvel_network_agent.json.conf.5.gz
644 root:root regular file /usr/share/man/man8/quorvel-broker-account.8.gz
644 root:root regular file /usr/share/man/man8/quorvel-network-agent.8.gz
644 root:root regular file /usr/share/man/man8/quorvel-server.8.gz
644 root:root regular file /usr/share/man/man8/quorvelctl.8.gz
755 root:root directory /usr/share/quorvel-network-agent
644 root:root regular file /usr/share/quorvel-network-agent/network-agent.conf
700 root:root directory /var/lib/quorvel
LIST
)
  listed=$(sort -k4 <<<"$listed")
  diff <(echo "$expected") <(echo "$listed") || fail "installed files differ from the list above (< expected, > installed)"
  # The settings file is postinst's, made from the template: no conffile, so no upgrade asks.
  [ "$(stat -c '%a %U:%G %F' "$settings")" = "600 root:root regular file" ] \
    || fail "postinst did not make $settings 0600 root: $(stat -c '%a %U:%G %F' "$settings")"
  cmp -s "$template" "$settings" || fail "$settings is not a copy of $template"
  [ -z "$(dpkg-query -W -f='${Conffiles}' "$agent")" ] \
    || fail "the agent has conffiles: $(dpkg-query -W -f='${Conffiles}' "$agent")"
  if dpkg -S "$settings" 2>/dev/null; then fail "$settings belongs to a package"; fi

  say "nothing secret, nothing started"
  if grep -vE '^[[:space:]]*(#|$)' "$settings"; then fail "the settings template sets something"; fi
  [ -L /etc/systemd/system/multi-user.target.wants/quorvel-network-agent.service ] || fail "the service is not enabled"
  [ -L /etc/systemd/system/paths.target.wants/quorvel-network-agent.path ] || fail "the path unit is not enabled"

  say "the ExecCondition"
  # Host files of a host linked long ago: the ExecCondition waits for the second host file
  # only while the first one is new.
  host_files() {
    rm -f /etc/quorvel.conf /etc/quorvel.key
    local file
    for file in "$@"; do echo "$file" >"/etc/$file" && touch -d '1 hour ago' "/etc/$file"; done
  }
  local out status files named unnamed
  # Host files present | lines expected | text that must not appear.
  while IFS='|' read -r files named unnamed; do
    host_files $files
    status=0; out=$("$check" 2>&1) || status=$?
    echo "host files [$files]: $out"
    [ "$status" = 1 ] || fail "the ExecCondition lets [$files] through (status $status)"
    local texts text
    IFS=';' read -ra texts <<<"$named"
    for text in "${texts[@]}"; do
      grep -qF -- "$text" <<<"$out" || fail "host files [$files]: no line with '$text': $out"
    done
    if [ -n "$unnamed" ] && grep -qF -- "$unnamed" <<<"$out"; then
      fail "host files [$files]: '$unnamed' is named: $out"
    fi
  done <<'CASES'
quorvel.conf quorvel.key|still holds the template|not linked
|still holds the template;not linked yet (no /etc/quorvel.conf and /etc/quorvel.key)|
quorvel.key|still holds the template;not linked yet (no /etc/quorvel.conf)|no /etc/quorvel.conf and
quorvel.conf|still holds the template;not linked yet (no /etc/quorvel.key)|no /etc/quorvel.conf
CASES
  # A settings file that is missing, or no readable file, is told apart from the template.
  host_files quorvel.conf quorvel.key
  mv "$settings" "$layers/settings.saved"
  local form
  for form in missing directory; do
    [ "$form" = directory ] && mkdir "$settings"
    status=0; out=$("$check" 2>&1) || status=$?
    echo "settings file $form: $out"
    local want="$settings is missing. Make it from the template"
    [ "$form" = directory ] && want="$settings cannot be read"
    [ "$status" = 1 ] && grep -qF "$want" <<<"$out" && ! grep -qF 'still holds the template' <<<"$out" \
      || fail "settings file $form: status $status, $out"
    rmdir "$settings" 2>/dev/null || true
  done
  mv "$layers/settings.saved" "$settings"

  say "systemd-analyze verify"
  out=$(systemd-analyze verify "$unit" "$path_unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify is not clean: $out"
  systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1 || true

  say "the programs run"
  status=0; /usr/sbin/quorvel-network-agent -h 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "quorvel-network-agent -h ended with $status, not 2"
  status=0; /usr/sbin/quorvel-server -h 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "quorvel-server -h ended with $status, not 2"
  status=0; /usr/bin/quorvel-rpc 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "quorvel-rpc without arguments ended with $status, not 2"
  status=0; /usr/sbin/quorvel-broker-account -h 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "quorvel-broker-account -h ended with $status, not 2"
  status=0; /usr/sbin/quorvelctl -h 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "quorvelctl -h ended with $status, not 2"
  # No agent runs here (/run is empty): status says so from the files, with its own status.
  status=0; out=$(/usr/sbin/quorvelctl status --json 2>/dev/null) || status=$?
  [ "$status" = 3 ] && grep -qF '"running":false' <<<"$out" || fail "quorvelctl status without an agent: status $status, $out"
  status=0; out=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/sbin/quorvelctl status 2>&1) || status=$?
  [ "$status" = 1 ] && grep -qF 'only root' <<<"$out" || fail "quorvelctl as nobody: status $status, $out"
  for page in quorvel-network-agent quorvel-server quorvel-rpc quorvel-broker-account quorvelctl quorvel_network_agent.json.conf; do
    man -w "$page" >/dev/null || fail "no manual page for $page"
  done
  # -version prints the package's version.
  local version
  version=$(dpkg-query -W -f='${Version}' "$agent")
  [ "$(/usr/sbin/quorvel-network-agent -version)" = "quorvel-network-agent $version" ] \
    || fail "quorvel-network-agent -version does not print $version"
  [ "$(/usr/sbin/quorvel-server -version)" = "quorvel-server $version" ] \
    || fail "quorvel-server -version does not print $version"

  say "libcurl and SQLite: depended on, opened at run time, not linked"
  bash "$here/check-needed.sh" /usr/sbin/quorvel-network-agent /usr/sbin/quorvel-server /usr/sbin/quorvel-broker-account \
    /usr/bin/quorvel-rpc /usr/sbin/quorvelctl \
    || fail "a program links libcurl or SQLite"
  local package library
  while read -r package library; do
    dpkg-query -W -f='${Depends}\n' "$package" | grep -qE "(^|, )$library( |,|\$)" \
      || fail "$package does not depend on $library"
  done <<LIST
$agent libcurl4
$agent libsqlite3-0
quorvel-server libcurl4
LIST

  # An administrator fills in the settings; the agent writes its document and state; a backup
  # lies in the backup directory.
  printf 'rabbit_server=broker.example.net\nrabbit_password=secret\n' >"$settings"
  host_files quorvel.conf
  status=0; out=$("$check" 2>&1) || status=$?
  [ "$status" = 1 ] && grep -qF 'not linked yet (no /etc/quorvel.key)' <<<"$out" && ! grep -q template <<<"$out" \
    || fail "filled-in settings without the server key: status $status, $out"
  # Linking writes one host file, then the other a moment later: the start the first one
  # triggered goes ahead.
  host_files
  echo key >/etc/quorvel.key
  (sleep 1; echo conf >/etc/quorvel.conf.tmp && mv /etc/quorvel.conf.tmp /etc/quorvel.conf) &
  status=0; out=$("$check" 2>&1) || status=$?
  wait
  [ "$status" = 0 ] && [ -z "$out" ] || fail "the ExecCondition did not wait for the second host file: status $status, $out"
  "$check" || fail "the ExecCondition refuses filled-in settings on a linked host"

  say "upgrade with a changed template"
  cp -p "$settings" "$layers/settings.before"
  # As on a stock host, dpkg asks about a changed conffile: a machine whose dpkg configuration
  # answers by itself (force-confold and the like) must not hide the question.
  local ask=()
  for option in confold confnew confdef confmiss; do ask+=(-o "Dpkg::Options::=--no-force-$option"); done
  out=$(cd "$debs/upgrade" && apt-get install -y -q --no-install-recommends "${ask[@]}" ./quorvel-network-agent_*.deb </dev/null 2>&1) \
    || { echo "$out"; fail "apt-get install of the second build"; }
  grep -qF 'the second build' "$template" || fail "the upgrade did not bring the changed template"
  cmp "$layers/settings.before" "$settings" || fail "the upgrade changed $settings"
  [ "$(stat -c '%a %U:%G' "$settings")" = "600 root:root" ] || fail "the upgrade changed the mode of $settings"
  if grep -i conffile <<<"$out"; then fail "the upgrade spoke of a conffile"; fi
  echo "upgraded to $(dpkg-query -W -f='${Version}' "$agent"), settings unchanged"
  echo '{}' >/etc/quorvel_network_agent.json.conf
  echo state >/var/lib/quorvel/state
  mkdir -p /var/www/backup && echo archive >/var/www/backup/keep.tgz
  # Two trunks still blocked when the package goes, and a ledger the agent set aside as unreadable.
  local ledger=/var/lib/quorvel/trunk-blocks.json
  printf '%s\n' '{"blocks":[{"trunk":"7","value":"5","due":1,"route":"Intl","route_until":1},{"trunk":"12","value":"\\ ","due":1,"route":"Intl","route_until":1}]}' >"$ledger"
  echo '{"blocks":[{"tru' >"$ledger.broken-1700000000"

  say "apt-get remove"
  apt-get remove -y -q "$agent" quorvel-server || fail "apt-get remove"
  for path in /usr/sbin/quorvel-network-agent /usr/sbin/quorvel-server /usr/sbin/quorvel-broker-account \
              /usr/bin/quorvel-rpc /usr/sbin/quorvelctl "$unit"; do
    [ ! -e "$path" ] || fail "remove left $path"
  done
  grep -qx 'rabbit_server=broker.example.net' "$settings" || fail "remove did not keep the settings"
  dpkg-query -W -f='${db:Status-Abbrev}\n' "$agent" | grep -q '^rc' || fail "$agent is not left with its conffiles"
  [ "$(stat -c %a "$settings")" = 600 ] || fail "the kept settings file is no longer 0600"
  [ -e /var/www/backup/keep.tgz ] || fail "remove touched the backups"

  say "apt-get purge"
  out=$(apt-get purge -y -q "$agent" 2>&1) || { echo "$out"; fail "apt-get purge"; }
  out=$(tr -d '\r' <<<"$out")  # dpkg's progress lines
  echo "$out"
  # A ledger that lists blocks is the only record of the limits to put back: purge keeps it, its
  # unreadable copy too, names every trunk with its limit, and removes the rest of the state.
  [ -f "$ledger" ] && [ -f "$ledger.broken-1700000000" ] || fail "purge removed the trunk ledger"
  [ "$(ls -A /var/lib/quorvel | sort | tr '\n' ' ')" = "trunk-blocks.json trunk-blocks.json.broken-1700000000 " ] \
    || fail "purge left more than the ledger in /var/lib/quorvel: $(ls -A /var/lib/quorvel)"
  grep -qxF '  OUTMAXCHANS_7=5' <<<"$out" && grep -qxF '  OUTMAXCHANS_12=\ ' <<<"$out" \
    || fail "purge did not name the blocked trunks and their limits"
  rm -f "$ledger" "$ledger.broken-1700000000"
  # A ledger without blocks holds nothing to put back: the state directory goes whole.
  printf '{"blocks":[]}\n' >"$ledger"
  sh "$repo/debian/quorvel-network-agent.postrm" purge || fail "postrm purge with an empty ledger"
  for path in /etc/quorvel /var/lib/quorvel /etc/quorvel_network_agent.json.conf /usr/lib/quorvel-network-agent \
              /usr/libexec/quorvel /etc/systemd/system/multi-user.target.wants/quorvel-network-agent.service \
              /etc/systemd/system/paths.target.wants/quorvel-network-agent.path /usr/share/quorvel-network-agent \
              /usr/share/doc/quorvel-network-agent /usr/share/doc/quorvel-server; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "purge left $path"
  done
  [ -e /var/www/backup/keep.tgz ] || fail "purge touched the backups"
  [ -f /etc/quorvel.conf ] && [ -f /etc/quorvel.key ] || fail "purge touched the host files"
  if dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$agent" quorvel-server 2>/dev/null | grep -v '^un '; then
    fail "dpkg still knows the packages"
  fi
  # What is left in the upper layers but files of the backup and the host files left on purpose,
  # apt's and dpkg's records and logs, and the caches their triggers rebuild.
  local left
  left=$(cd "$layers" && find etc/upper usr/upper var/upper ! -type d \
    | grep -vE '^var/upper/(lib/dpkg|lib/apt|cache|log)/|^var/upper/www/backup/keep\.tgz$|^etc/upper/ld\.so\.cache$|^etc/upper/quorvel\.(conf|key)$' || true)
  [ -z "$left" ] || fail "purge left behind: $left"
  echo "purge left nothing but dpkg's and apt's records"
}

if [ "${1:-}" = --inside ]; then
  inside "$2" "$3"
  exit 0
fi

# ---- build ----------------------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || fail "needs root (namespaces, overlays)"
for tool in dpkg-buildpackage lintian systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run tools/install-deps.sh"
done

build() {
  say "copying the tree to $work/src"
  rm -rf "$work"
  mkdir -p "$work/src"
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) \
      | tar -C "$work/src" -xf -
  else
    tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
  fi

  say "dpkg-buildpackage -b -us -uc"
  export CCACHE_BASEDIR=$work/src
  # No debug-symbol packages: nothing here checks them, and they cost a minute.
  export DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}"
  (cd "$work/src" && dpkg-buildpackage -b -us -uc -j2) >"$work/build.log" 2>&1 \
    || { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage (log: $work/build.log)"; }
  ls -l "$work"/*.deb

  say "lintian"
  lintian --fail-on error "$work"/quorvel_*_*.changes || fail "lintian reports errors"

  # The second build, for the upgrade: in the same directory, so that ccache finds every object
  # of the first, with a line added to the template and a higher version.
  say "second build, with a changed template"
  local version started=$SECONDS
  version=$(cd "$work/src" && dpkg-parsechangelog -S Version)+1
  echo "# (changed in the second build)" >>"$work/src/debian/network-agent.conf"
  { printf 'quorvel (%s) bookworm; urgency=medium\n\n  * Second build of the package check.\n\n' "$version"
    printf ' -- Quorvel Packaging <packaging@quorvel.net>  %s\n\n' "$(date -R)"
    cat "$work/src/debian/changelog"; } >"$work/changelog.new"
  mv "$work/changelog.new" "$work/src/debian/changelog"
  mkdir -p "$work/upgrade"
  (cd "$work/src" && dpkg-buildpackage -b -us -uc -j2) >"$work/build-upgrade.log" 2>&1 \
    || { tail -40 "$work/build-upgrade.log" >&2; fail "second dpkg-buildpackage (log: $work/build-upgrade.log)"; }
  mv "$work"/*_"$version"_* "$work/upgrade/"
  ls -l "$work/upgrade"/*.deb
  echo "second build: $((SECONDS - started)) s"
}

if [ "${1:-}" = --no-build ]; then
  ls "$work"/quorvel-network-agent_*.deb "$work"/quorvel-server_*.deb "$work"/upgrade/quorvel-network-agent_*.deb >/dev/null \
    || fail "nothing built in $work yet"
else
  build
fi

layers=$(mktemp -d /tmp/quorvel-packages-layers-XXXXXX)
trap 'rm -rf "$layers"' EXIT
unshare --mount -- bash "$here/check-packages.sh" --inside "$work" "$layers"
say "all package checks passed"
