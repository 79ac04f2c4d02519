#!/usr/bin/env bash
# Installs the Debian packages the build and the main job need (with --tests: the tests' peers
# too). Idempotent: one dpkg-query for the
# whole list, and apt-get only when a package is missing; nothing is downloaded from elsewhere.
#
# The servers among the packages (smbd, slapd, named, nginx, apache2, ...) are the tests' own:
# each test starts its instance on loopback and ends it. None starts while its package is
# installed, and every service the installed packages enabled is disabled and masked afterwards,
# so none runs at the machine's next boot.
set -euo pipefail

# Two lists, one name per word; a group of your own starts with a comment line. Each name once
# in both. `install-deps.sh` installs the first (the build and the main job: what `make run`
# needs), `install-deps.sh --tests` both (what `make test` needs besides).
build_packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  # The build compiles the tests and benchmarks too; configuring the test tree looks for these.
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl sqlite3 lua5.2
  python3
  zlib1g-dev liblz4-dev libminizip-dev
  libacl1-dev libcap-dev
  liblua5.2-dev lua-filesystem-dev libpcre3-dev libsqlite3-dev
  libblkid-dev libsmbclient-dev
  nlohmann-json3-dev
  libssl-dev
  libldap-dev libpam0g-dev
  qt6-base-dev
  # The Java side of the Java VM bridge compiles against Rhino's jar.
  openjdk-17-jdk-headless librhino-java
  libxml2-dev
  # tfrscan's network natives: libnetapi's header
  samba-dev
  # Domain accounts through winbind: libwbclient's header (the library is loaded at the first
  # domain look-up).
  libwbclient-dev
  libcurl4-openssl-dev
  # A directory object opened with a user and password logs on to Kerberos: the platform layer
  # compiles against libkrb5's headers (the library itself is loaded at the first such logon).
  libkrb5-dev
)

# The tests' peers: the servers each test starts on loopback, the clients and tools that check
# the system's answers, the sanitizer and fuzz builds' compiler.
test_packages=(
  clang libclang-rt-14-dev
  time
  python3-lz4 zip unzip binutils
  acl libcap2-bin
  pcregrep
  locales-all
  xmlstarlet iproute2 hostname
  samba samba-common-bin smbclient libnss-wrapper
  attr samba-vfs-modules python3-samba python3-olefile liblnk-utils
  util-linux tzdata e2fsprogs
  python3-cryptography systemd
  openssl socat tinyproxy microsocks netcat-openbsd telnet tmux
  slapd ldap-utils libpam-wrapper libuid-wrapper pamtester
  qt6-qpa-plugins fonts-dejavu-core xvfb xdotool x11-utils python3-pil
  nodejs hyperfine
  rhino
  bind9 bind9-dnsutils rsyslog iputils-ping traceroute
  # tfrscan's shell natives: the FreeDesktop trash tools
  trash-cli
  # bench: the peers of the scan benchmark (bench/src/duv)
  duc gdu ncdu
  # XMPP: the tests start their own prosody; slixmpp clients are the client-side peers.
  prosody python3-slixmpp
  # The agent's tray under Xvfb: an XEmbed tray host and screenshots.
  trayer imagemagick xdg-utils
  # Mail and paging peers of the tests (each started by its test on loopback, never as a service).
  python3-aiosmtpd dovecot-core dovecot-imapd dovecot-pop3d libnet-snpp-perl stunnel4
  # The agent's web pages: a browser, its screenshots read back, well-formedness of documents.
  chromium libxml2-utils
  # The agent's web sessions across midnight: a faked clock for the agent under test.
  faketime libfaketime
  # The remote scanner's forms: a sans serif of Arial's metrics, the size their geometry expects.
  fonts-liberation2
  # web and transfer clients' servers, which their tests start on loopback
  nginx apache2 tftpd-hpa tftp-hpa vsftpd
  python3-pyftpdlib python3-spyne python3-zeep python3-feedparser
  # Reaching other machines: a KDC and its tools for SASL/GSSAPI binds to slapd, sshd for remote
  # services over `systemctl --host`, dnsmasq and dhclient on a veth pair in a test's namespace,
  # and systemd-networkd (systemd, above) as the DHCP client there, with a D-Bus system bus of its own.
  krb5-kdc krb5-admin-server krb5-user libsasl2-modules-gssapi-mit openssh-server dnsmasq-base
  isc-dhcp-client dbus-daemon
  # Domain accounts: the tests provision their own AD domain controller (its samba runs its own
  # winbindd) and read the domain's accounts back with wbinfo.
  samba-ad-dc samba-ad-provision winbind
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  --list) printf '%s\n' "${build_packages[@]}" | grep -v '^#' || true; exit 0 ;;
  --list-tests) printf '%s\n' "${build_packages[@]}" "${test_packages[@]}" | grep -v '^#' || true; exit 0 ;;
  *) echo "usage: install-deps.sh [--tests | --list | --list-tests]" >&2; exit 2 ;;
esac

# The list as names (comments dropped), each once.
declare -A wanted=()
names=()
for p in "${packages[@]}"; do
  case "$p" in '#'*) continue ;; esac
  if [ -n "${wanted[$p]:-}" ]; then
    echo "install-deps: $p is listed twice" >&2
    continue
  fi
  wanted[$p]=1
  names+=("$p")
done

# One query for all names; a name dpkg has never seen is simply absent from the answer.
declare -A installed=()
while read -r status name; do
  if [ "$status" = installed ]; then installed[${name%%:*}]=1; fi
done < <(dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' "${names[@]}" 2>/dev/null || true)

missing=()
for p in "${names[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# What starts at boot: systemd's enablement links and the SysV start links of the multi-user
# runlevels (rcS.d holds the boot's own steps, no servers).
boot_links() {
  { find /etc/systemd/system \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null
    ls -d /etc/rc[2-5].d/S* 2>/dev/null || true; } | LC_ALL=C sort
}
# The package that ships `file`; the init system's own parts stay as they are.
init_system_file() {
  local owner
  owner=$(dpkg-query -S "$1" 2>/dev/null | head -1 || true)
  case "${owner%%:*}" in systemd | systemd-sysv | udev | dbus | dbus-*) return 0 ;; esac
  return 1
}
before=$(mktemp)
trap 'rm -f "$before"' EXIT
boot_links > "$before"

echo "install-deps: installing ${missing[*]}"
# No service may start while its package is installed (invoke-rc.d and deb-systemd-invoke ask
# policy-rc.d; 101 means "not now").
added_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  added_policy=1
  trap '$SUDO rm -f /usr/sbin/policy-rc.d; rm -f "$before"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The services the packages enabled: every new start link, except the init system's own.
units=()
sysv=()
while read -r link; do
  case "$link" in
    /etc/rc*)
      name=${link##*/S[0-9][0-9]}
      if init_system_file "/etc/init.d/$name"; then continue; fi
      if [[ " ${sysv[*]} " != *" $name "* ]]; then sysv+=("$name"); fi
      ;;
    *)
      unit=${link##*/}
      if init_system_file "/lib/systemd/system/${unit/@*./@.}"; then continue; fi
      if [[ " ${units[*]} " != *" $unit "* ]]; then units+=("$unit"); fi
      ;;
  esac
done < <(boot_links | LC_ALL=C comm -13 "$before" -)

# Under a running systemd a unit is stopped too (its own cgroup only: the tests' instances are
# not the machine's service); elsewhere policy-rc.d kept them from starting.
running_systemd=""
if [ -d /run/systemd/system ]; then running_systemd=1; fi
for name in "${sysv[@]}"; do
  $SUDO update-rc.d "$name" disable >/dev/null 2>&1 || true
  if [ -n "$running_systemd" ]; then $SUDO systemctl stop --quiet "$name.service" 2>/dev/null || true; fi
done
for unit in "${units[@]}"; do
  if [ -n "$running_systemd" ]; then
    $SUDO systemctl disable --now --quiet "$unit" || true
  else
    $SUDO systemctl disable --quiet "$unit" || true
  fi
  $SUDO systemctl mask --quiet "$unit" 2>/dev/null || true
done

if [ -n "$added_policy" ]; then
  $SUDO rm -f /usr/sbin/policy-rc.d
  trap 'rm -f "$before"' EXIT
fi
# A SysV script with a unit of the same name is named once.
named=("${units[@]}")
for name in "${sysv[@]}"; do
  if [[ " ${units[*]} " != *" $name.service "* ]]; then named+=("$name"); fi
done
if [ ${#named[@]} -gt 0 ]; then
  echo "install-deps: the tests start their own servers; none was left running, and the services" \
       "the packages enabled are disabled and masked (none runs at boot): ${named[*]}"
else
  echo "install-deps: the packages enabled no service"
fi
