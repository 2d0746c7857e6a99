// The Ethernet link state of a network interface, read from its PHY.
//
// On the board this asks the interface for its PHY (SIOCGMIIPHY) and reads
// the PHY's status register (register 1, SIOCGMIIREG). With a root set, an
// interface that has no MII (as a veth interface on a PC) answers with its
// carrier instead (the IFF_RUNNING flag), so tests can flip a real link.
#pragma once

// 1 or more when the link is up, 0 when it is down, -1 when the interface
// cannot be asked.
int mii_link_up(const char *ifname, int phy_address);
