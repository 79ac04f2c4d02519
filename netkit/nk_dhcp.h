// netkit/nk_dhcp.h — an adapter's DHCP lease as the DHCP clients Debian uses keep it, and its
// release and renewal through the client that holds it.
//
// Where a lease is read, for an adapter by name and index, first that answers:
// - a running dhclient of this network namespace whose command line names the adapter: its lease
//   file ("-lf", default /var/lib/dhcp/dhclient.leases);
// - the files given to `findDhcpLease` (the component's "LeaseFiles" setting), then
//   /var/lib/dhcp/dhclient.<adapter>.leases, /var/lib/dhcp/dhclient.leases, NetworkManager's
//   /var/lib/NetworkManager/dhclient-*-<adapter>.lease and internal-*-<adapter>.lease, and
//   systemd-networkd's /run/systemd/netif/leases/<index>.
// dhclient's form ("lease { interface ...; fixed-address ...; option dhcp-server-identifier
// ...; option dhcp-lease-time N; expire W YYYY/MM/DD HH:MM:SS; }", times in UTC, or "epoch N;")
// gives the last lease block of the adapter; systemd-networkd's and NetworkManager's internal
// client's form ("ADDRESS=", "SERVER_ADDRESS=", "LIFETIME=") has no times: the file's time is
// when the lease was obtained. A lease counts only while it has not expired and its address is
// one of the adapter's own. Files are read up to 1 MiB.
//
// Release and renewal: a lease held by a running (or, in this process, earlier released)
// dhclient → that dhclient's own arguments with "-r" (release), or "-x" and then a new start
// (renewal: the same address asked for again); one read from a dhclient lease file alone → a
// new "dhclient -1 -lf <file> <adapter>" for renewal and "-r" for release. Leases of
// systemd-networkd and NetworkManager are read but not released or renewed here (their own
// tools, networkctl and nmcli, own them): notSupported.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace netkit {

struct DhcpLease {
  std::string client;     //!< "dhclient", "systemd-networkd" or "NetworkManager"
  std::string adapter;
  std::string address;
  std::string server;     //!< the server identifier
  int64_t obtained = 0;   //!< seconds since 1970, 0 when unknown
  int64_t expires = 0;    //!< seconds since 1970, 0 when unknown
  std::string leaseFile;
  std::vector<std::string> clientArguments;  //!< the holding dhclient's argv, when one runs
};

//! The last lease block of `adapter` in dhclient lease text; false when there is none.
bool parseDhclientLeases(const std::string& text, const std::string& adapter, DhcpLease& out);
//! A systemd-networkd (or NetworkManager internal) lease file, obtained at `fileTime`.
bool parseNetworkdLease(const std::string& text, int64_t fileTime, DhcpLease& out);

//! The lease that holds one of `addresses` on the adapter `name` (kernel index `index`) now;
//! `extraFiles` are read before the standard places.
bool findDhcpLease(const std::string& name, int index, const std::vector<std::string>& addresses,
                   const std::vector<std::string>& extraFiles, int64_t now, DhcpLease& out);

//! What a release or renewal did: 0, or a netkit result code with its text.
struct DhcpOutcome {
  int code = 0;
  std::string text;
};
//! `remembered`: the arguments of a dhclient this process released earlier for the adapter.
DhcpOutcome dhcpRelease(const DhcpLease& lease, std::vector<std::string>& remembered);
DhcpOutcome dhcpRenew(const DhcpLease* lease, const std::string& adapter, const std::vector<std::string>& remembered);

//! The argv of a running dhclient of this network namespace for `adapter`; empty when none.
std::vector<std::string> runningDhclient(const std::string& adapter);

}  // namespace netkit
