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
// new "dhclient -1 -lf <file> <adapter>" for renewal and "-r" for release.
// systemd-networkd's leases: renewal is "networkctl renew <adapter>" (a request to the server
// that gave the lease), and after a release in this process "networkctl up <adapter>"; release
// is a DHCPRELEASE sent to the lease's server (server identifier, address and client
// identifier as the lease file keeps them: networkd 252's own release lacks the server
// identifier, which servers such as dnsmasq require, and is sent only after the link is down)
// and then "networkctl down <adapter>", networkd's one way to let the lease go: the link stays
// down until the renewal. NetworkManager's: renewal is "nmcli device connect <adapter>" (the
// connection activated again, which asks for the lease anew; nmcli has no renewal of its own,
// and "device reapply" applies changed settings only), release the same DHCPRELEASE and then
// "nmcli device disconnect <adapter>", which keeps the device from connecting again until the
// renewal. The caller then waits for the client to show the new state (the lease file, the
// address).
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
  std::string clientId;   //!< the client identifier in hex, as a networkd-form file keeps it
  std::string hardware;   //!< the adapter's MAC address ("aa:bb:..."), set by the caller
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
//! `remembered`: the lease this process released earlier for the adapter (client empty when
//! none); for a dhclient, clientArguments are those to start it again with.
DhcpOutcome dhcpRelease(const DhcpLease& lease, DhcpLease& remembered);
DhcpOutcome dhcpRenew(const DhcpLease* lease, const std::string& adapter, const DhcpLease& remembered);

//! A file's version (inode and modification time in nanoseconds); all 0 when it does not exist.
struct DhcpStamp {
  uint64_t inode = 0;
  int64_t modified = 0;
  bool operator==(const DhcpStamp&) const = default;
};
DhcpStamp dhcpStamp(const std::string& file);
//! A client that applies a release or renewal after its tool returns, so the caller waits for it.
bool dhcpAppliesLater(const std::string& client);
//! Whether what `client` shows now (`now`: the lease held, or null) has the action done: after a
//! release no lease (and from networkd, which drops the address before the file, no file
//! `heldFile`); after a renewal a lease, and from networkd, whose tool returns before the server
//! answers, one written after `before` (the stamp of `heldFile`) when one was held before.
bool dhcpSettled(const std::string& client, bool renew, const std::string& heldFile, const DhcpStamp& before,
                 const DhcpLease* now);

//! The DHCPRELEASE message of `lease` (RFC 2131: ciaddr, chaddr, options 53, 54 and 61); empty
//! when the lease lacks an address or server, or its address or hardware is malformed.
std::string dhcpReleaseMessage(const DhcpLease& lease, uint32_t transaction);

//! The argv of a running dhclient of this network namespace for `adapter`; empty when none.
std::vector<std::string> runningDhclient(const std::string& adapter);

}  // namespace netkit
