// Gateways: one per DSP device, each with its devices, its listening socket
// for control connections (one media session per connection) and its info
// datagram socket.
#pragma once

#include "media_device.h"
#include "vgwproto.h"

#include <string>
#include <vector>

#include <sys/un.h>

struct media_session;

struct media_gw {
    int index = 0;
    std::string address;  // where it listens, once set-up is complete
    int listen_fd = -1;
    bool unix_listener = false;
    std::vector<media_device *> devices;  // audio, then input, then data
    std::vector<media_session *> sessions;
    media_gateway_info info{};
    int info_fd = -1;
    sockaddr_un info_addr{};
    bool has_info_addr = false;
};

// Seconds between RTCP reports and statistics datagrams (default 15).
extern int rtp_report_interval;
// The media transport of every RTP session (0 normal, 1 portfwd, 2 relay,
// 3 stun) and the number of RTP channels, as set-up chose them.
extern int vgw_transport_type;
extern int vgw_channel_count;

// Reads the options and creates the gateways: 0, or -1 after a message.
int media_gw_setup();
// The gateways set-up created, by index.
const std::vector<media_gw *> &media_gw_list();

// A gateway for `address`, not listening yet.
media_gw *create_media_gw(const std::string &address, std::vector<media_device *> devices, const char *info_path);
// Starts listening for control connections: 0, or -1.
int media_gw_listen(media_gw *gw);
// "a.b.c.d[:port]" (port 1 to 65535, default 2427): a listening TCP socket
// bound to exactly that address, or -1.
int media_gw_tcp_listen(const char *text);
const media_gateway_info *media_gw_getinfo(const media_gw *gw);
// A device format in the control codec's form (calloc, free with
// media_fmt_free and free), or null.
media_fmt *new_media_fmt(const media_format &f);
void media_gw_release(media_gw *gw);
// Releases every gateway that set-up created.
void media_gw_release_all();

// The listen address of gateway `index` from `pattern`: the one "%d" is
// replaced by the index. False (with `error`) for a pattern with any other
// '%', more than one "%d" or more than 255 characters. `indexed` tells
// whether the pattern names the index at all.
bool media_gw_listen_address(const std::string &pattern, int index, std::string &address, bool &indexed,
                             std::string &error);
