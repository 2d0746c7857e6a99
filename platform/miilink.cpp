/*
 * Answers a link query with ioctls on a datagram socket opened for that one call; the PHY is tried
 * first, and the interface flags only when that fails as unsupported under a set root.
 */
#include "miilink.h"

#include "root.h"

#include <cerrno>
#include <cstring>

#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MII_STATUS_REGISTER = 1;
constexpr int MII_STATUS_LINK = 0x0004;

ifreq request_for(const char *ifname)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated; a
    // longer name is cut.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    return ifr;
}

mii_ioctl_data *mii_of(ifreq &ifr)
{
    return reinterpret_cast<mii_ioctl_data *>(&ifr.ifr_ifru);
}

int read_status(int sock, const char *ifname, int phy_address)
{
    ifreq ifr = request_for(ifname);
    if (ioctl(sock, SIOCGMIIPHY, &ifr) < 0)
        return -1;
    // Replaces the PHY address the first ioctl filled in with the caller's.
    mii_of(ifr)->phy_id = static_cast<__u16>(phy_address);
    mii_of(ifr)->reg_num = MII_STATUS_REGISTER;
    if (ioctl(sock, SIOCGMIIREG, &ifr) < 0)
        return -1;
    // Link up yields 4 here, not 1, so callers must test for > 0.
    return mii_of(ifr)->val_out & MII_STATUS_LINK;
}

int read_carrier(int sock, const char *ifname)
{
    ifreq ifr = request_for(ifname);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    return (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

} // namespace

int mii_link_up(const char *ifname, int phy_address)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    int up = read_status(sock, ifname, phy_address);
    if (up < 0 && errno == EOPNOTSUPP && phone_root_set())
        up = read_carrier(sock, ifname);
    // close() may change errno, so the failed ioctl's value is kept for the caller.
    int err = errno;
    close(sock);
    errno = err;
    return up;
}
