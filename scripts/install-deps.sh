#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it only calls apt-get
# when a package is missing, and it never downloads anything from elsewhere.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 curl time
  zlib1g-dev liblz4-dev python3-lz4 libminizip-dev zip unzip binutils
  libacl1-dev libcap-dev acl libcap2-bin
  liblua5.2-dev lua5.2 lua-filesystem-dev libpcre3-dev pcregrep libsqlite3-dev sqlite3
  locales-all
  xmlstarlet iproute2 hostname
  libblkid-dev libsmbclient-dev samba samba-common-bin smbclient libnss-wrapper
  attr samba-vfs-modules python3-samba python3-olefile liblnk-utils
  util-linux tzdata
  nlohmann-json3-dev
  libssl-dev python3-cryptography systemd
  openssl socat tinyproxy microsocks netcat-openbsd telnet tmux
  libldap-dev slapd ldap-utils libpam0g-dev libpam-wrapper libuid-wrapper pamtester
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core xvfb xdotool x11-utils python3-pil
  nodejs hyperfine time
  openjdk-17-jdk-headless librhino-java rhino
  libxml2-dev bind9 bind9-dnsutils rsyslog iputils-ping traceroute
  # tfrscan's network and shell natives: libnetapi's header, the FreeDesktop trash tools
  samba-dev trash-cli
  # bench: the peers of the scan benchmark (bench/src/duv)
  duc gdu ncdu
  # XMPP: the tests start their own prosody; slixmpp clients are the client-side peers.
  prosody python3-slixmpp
  # The agent's tray under Xvfb: an XEmbed tray host and screenshots.
  trayer imagemagick xdg-utils
  # Mail and paging peers of the tests (each started by its test on loopback, never as a service).
  python3-aiosmtpd dovecot-core dovecot-imapd dovecot-pop3d libnet-snpp-perl stunnel4
  # The agent's web pages: a browser, its screenshots read back, well-formedness of documents.
  chromium python3-pil libxml2-utils
  # The agent's web sessions across midnight: a faked clock for the agent under test.
  faketime libfaketime
  # The remote scanner's forms: a sans serif of Arial's metrics, the size their geometry expects.
  fonts-liberation2
  # web and transfer clients, and the servers their tests start on loopback
  libcurl4-openssl-dev nginx apache2 tftpd-hpa tftp-hpa vsftpd
  python3-pyftpdlib python3-spyne python3-zeep python3-feedparser
  # Reaching other machines: a KDC and its tools for SASL/GSSAPI binds to slapd, sshd for remote
  # services over `systemctl --host`, dnsmasq and dhclient on a veth pair in a test's namespace.
  krb5-kdc krb5-admin-server krb5-user libsasl2-modules-gssapi-mit openssh-server dnsmasq-base
  isc-dhcp-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  # The servers among the packages (slapd, named, smbd, rsyslogd) are the tests' own, started on
  # loopback by each test: none may start as a machine service when its package is installed.
  added_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    added_policy=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$added_policy" ]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
fi
