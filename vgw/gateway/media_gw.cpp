/*
 * Reads the options at start-up and builds up to sixteen gateways from them, each owning its
 * devices, a listening control socket and an info datagram socket. Set-up asks the audio driver
 * for one device per index until it yields no more, and adds input and data devices where
 * configured. The transport is initialised next, and the listeners open last. From then on the
 * event loop passes new connections to media_gw_accept, which attaches sessions to the gateway.
 * The file-wide list of gateways ties set-up to release, and releasing a gateway takes it out of
 * that list.
 */
#include "media_gw.h"

#include "fast_crypt.h"
#include "rtp_transport.h"

#include "media_session.h"
#include "relay_client.h"
#include "vpdsp.h"

#include "loop.h"
#include "options.h"
#include "root.h"
#include "sock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Stays at this default unless the option "rtp-report-interval" parses to a nonzero number.
int rtp_report_interval = 15;
int vgw_transport_type = 0;
int vgw_channel_count = 0;

namespace {

constexpr int max_gateways = 16;
// Measured on the finished address, after the index has replaced "%d".
constexpr size_t max_address = 255;
constexpr int default_tcp_port = 2427;

// Filled by setup_gateway and emptied by media_gw_release. A gateway made directly through
// create_media_gw is not in it.
std::vector<media_gw *> gateways;

using device_init = media_device *(*)(int index);

// A table of these ends at the row whose name is null; the searches below rely on that terminator.
struct driver_row {
    const char *name;
    device_init init;
};

const driver_row audio_devices[] = {{"vpdsp", vpdsp_init}, {nullptr, nullptr}};
// With no rows here, find_driver returns null for whatever "input" names, so gateways get no input
// device.
const driver_row input_devices[] = {{nullptr, nullptr}};
const driver_row data_devices[] = {{"vpdsp_t38fax", vpdsp_t38fax_init}, {nullptr, nullptr}};

// An absent option (null name) and an unknown name both give null. For audio, null makes set-up
// probe the table instead of failing.
const driver_row *find_driver(const driver_row *table, const char *name)
{
    for (const driver_row *row = table; name && row->name; row++)
        if (!strcmp(row->name, name))
            return row;
    return nullptr;
}

// Tries the rows in order; the first that yields a device stays chosen.
media_device *first_device(const driver_row *table, int index, const driver_row *&chosen)
{
    // When no row yields a device, `chosen` keeps its old value; on success the caller can use it
    // again for the next index.
    for (const driver_row *row = table; row->name; row++) {
        if (media_device *dev = row->init(index)) {
            chosen = row;
            return dev;
        }
    }
    return nullptr;
}

// The result points to a static string, so build_info stores it without copying. Types outside the
// four known words are reported as audio.
const char *device_type(const std::string &type)
{
    static const char *const types[] = {"audio", "video", "input", "data"};
    for (const char *t : types)
        if (type == t)
            return t;
    return "audio";
}

char *copy_text(const std::string &text)
{
    return strdup(text.c_str());
}

}  // namespace

media_fmt *new_media_fmt(const media_format &f)
{
    auto *mf = static_cast<media_fmt *>(calloc(1, sizeof(media_fmt)));
    if (!mf)
        return nullptr;
    // The name is a separate heap copy, so the record does not depend on the lifetime of `f`.
    mf->name = strdup(f.name.c_str());
    mf->payload_type = f.payload_type;
    mf->bitrate = f.bit_rate;
    mf->clock_rate = f.clock_rate;
    mf->frame_bytes = f.frame_bytes;
    mf->frame_samples = f.frame_samples;
    mf->frames_per_packet = f.frames_per_packet;
    mf->frame_ms = f.frame_ms;
    return mf;
}

namespace {

// Fills the description that clients get from a getinfo request. Devices and formats beyond the
// protocol's limits are left out of it, but the gateway still owns and uses such devices.
void build_info(media_gw *gw)
{
    gw->info.name = copy_text("simple vgw");
    for (media_device *dev : gw->devices) {
        if (gw->info.count >= VGW_MAX_DEVICES)
            break;
        device_info *di = create_device_info(0);
        di->type = device_type(dev->info.type);
        di->name = copy_text(dev->info.name);
        for (const media_format &f : dev->info.formats) {
            if (di->count >= VGW_MAX_FORMATS)
                break;
            di->formats[di->count++] = new_media_fmt(f);
        }
        gw->info.devices[gw->info.count++] = di;
    }
}

// Reads a decimal number of 0 to 255 and leaves `p` on the first character after it; -1 without a
// digit or above 255. Testing inside the loop keeps `v` from overflowing on long digit runs: "256"
// fails at its third digit. Leading zeros do not mean octal, so "010" is 10.
int parse_byte(const char *&p)
{
    if (*p < '0' || *p > '9')
        return -1;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 255)
            return -1;
    }
    return v;
}

// Accepts numeric addresses only, with no name lookup, and writes `addr` only once the whole text
// has passed.
bool parse_tcp_address(const char *text, sockaddr_in &addr)
{
    const char *p = text;
    uint32_t ip = 0;
    for (int i = 0; i < 4; i++) {
        int b = parse_byte(p);
        if (b < 0)
            return false;
        ip = ip << 8 | uint32_t(b);
        // The dot is consumed only after the first three bytes, so after the fourth `p` still
        // points at ':' or the end.
        if (i < 3 && *p++ != '.')
            return false;
    }
    long port = default_tcp_port;
    if (*p == ':') {
        p++;
        if (*p < '0' || *p > '9')
            return false;
        port = 0;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + (*p++ - '0');
            // Checked per digit, so a long port number cannot overflow `port`.
            if (port > 65535)
                return false;
        }
        if (port == 0)
            return false;
    }
    if (*p)
        return false;
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(uint16_t(port));
    return true;
}

// Chooses the socket family: an explicit "unix:" or "tcp:" prefix decides first, then a slash
// means a socket path, and the rest is taken as a TCP address. `is_unix` later tells
// media_gw_accept whether to check the connecting user.
int open_listener(const std::string &address, bool &is_unix)
{
    is_unix = false;
    if (address.rfind("unix:", 0) == 0) {
        is_unix = true;
        return unix_listen(-1, address.c_str() + 5);
    }
    if (address.rfind("tcp:", 0) == 0)
        return media_gw_tcp_listen(address.c_str() + 4);
    if (address.find('/') != std::string::npos) {
        is_unix = true;
        return unix_listen(-1, address.c_str());
    }
    return media_gw_tcp_listen(address.c_str());
}

// "vgwaddr" wins over "vgwdir", which wins over the default. An address without "%d" is allowed,
// but then set-up stops after one gateway.
std::string listen_pattern()
{
    if (const char *addr = app_getopt("vgwaddr"))
        return addr;
    if (const char *dir = app_getopt("vgwdir"))
        return std::string(dir) + "/vgw%d";
    return "/tmp/vgw%d";
}

// The media cipher's key from the store (the built-in words without one).
bool set_fast_crypt_key()
{
    const char *text = app_getopt("fast-crypt-key");
    if (!text || !*text)
        return true;
    uint32_t words[4];
    if (parse_crypto_key(text, words) < 0) {
        fprintf(stderr, "invalid fast crypt key\n");
        return false;
    }
    return set_crypto_key(words, 4) == 0;
}

// False only when relay sockets cannot be initialised; an unrecognised word falls back to type 0
// with a message and set-up goes on.
bool transport_type(int &type)
{
    const char *word = app_getopt("transport");
    if (!word || !strcasecmp(word, "normal")) {
        type = 0;
    } else if (!strcasecmp(word, "portfwd")) {
        type = 1;
    } else if (!strcasecmp(word, "stun")) {
        type = 3;
    } else if (!strcasecmp(word, "relay")) {
        if (relay_socket_init() < 0) {
            fprintf(stderr, "cannot initialize relay sockets!\n");
            return false;
        }
        type = 2;
    } else {
        char *end;
        errno = 0;
        // Base 0 also takes hexadecimal and octal, so "0x3" selects 3. The test below refuses an
        // empty word, trailing characters and values that do not fit an int.
        long n = strtol(word, &end, 0);
        if (*word && !*end && errno == 0 && n >= INT32_MIN && n <= INT32_MAX) {
            type = int(n);
        } else {
            fprintf(stderr, "invalid transport type: \"%s\"\n", word);
            fprintf(stderr, "unsing default transport type: %d\n", 0);
            type = 0;
        }
    }
    return true;
}

// Creates gateway `index`; false ends the set-up with a failure.
bool setup_gateway(int index, media_device *audio, const driver_row *input, const driver_row *&data,
                   const std::string &address)
{
    // The gateway keeps this order: audio, then input, then data.
    std::vector<media_device *> devices{audio};
    if (input)
        if (media_device *dev = input->init(index))
            devices.push_back(dev);
    if (app_getopt("enable-fax")) {
        media_device *dev = nullptr;
        // `data` is the caller's variable. The first successful probe sets it, and later gateways
        // then use the same driver without probing again.
        if (data) {
            dev = data->init(index);
        } else if ((dev = first_device(data_devices, index, data))) {
            fprintf(stderr, "using data device: %s\n", data->name);
        } else {
            // Not fatal: the gateway is created without a data device.
            fprintf(stderr, "cannot initialize data device!\n");
        }
        if (dev)
            devices.push_back(dev);
    }
    char info_path[64];
    snprintf(info_path, sizeof info_path, "/tmp/vgwinfo%d", index);
    media_gw *gw = create_media_gw(address, devices, info_path);
    if (!gw) {
        fprintf(stderr, "cannot create vgw#%d\n", index);
        // create_media_gw received a copy of the list, so the devices are still known here and
        // must be released. After success they belong to the gateway.
        for (media_device *dev : devices)
            dev->ops->release(dev);
        return false;
    }
    gw->index = index;
    gateways.push_back(gw);
    return true;
}

} // namespace

// For "/tmp/vgw%d" and index 3, `at` is 8, `rest` is "/tmp/vgw" and the address is "/tmp/vgw3".
// The index is spliced in as text, so the pattern never serves as a printf format.
bool media_gw_listen_address(const std::string &pattern, int index, std::string &address, bool &indexed,
                             std::string &error)
{
    size_t at = pattern.find("%d");
    indexed = at != std::string::npos;
    std::string rest = indexed ? pattern.substr(0, at) + pattern.substr(at + 2) : pattern;
    if (rest.find('%') != std::string::npos) {
        error = "invalid listen address: \"" + pattern + "\" (only one %d may stand in it)";
        return false;
    }
    address = indexed ? pattern.substr(0, at) + std::to_string(index) + pattern.substr(at + 2) : pattern;
    if (address.size() > max_address) {
        error = "invalid listen address: \"" + pattern + "\" (too long)";
        return false;
    }
    return true;
}

int media_gw_tcp_listen(const char *text)
{
    sockaddr_in addr;
    if (!parse_tcp_address(text, addr))
        return -1;
    return tcp_listen(-1, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

// Takes over the devices on success; null, with nothing taken, for an empty list. A null
// `info_path` leaves the gateway without an info socket.
media_gw *create_media_gw(const std::string &address, std::vector<media_device *> devices, const char *info_path)
{
    if (devices.empty())
        return nullptr;
    auto *gw = new media_gw;
    gw->address = address;
    gw->devices = std::move(devices);
    build_info(gw);
    if (info_path) {
        std::string path = phone_path(info_path);
        gw->info_addr.sun_family = AF_UNIX;
        // A path longer than sun_path is cut to fit, with its terminator kept.
        snprintf(gw->info_addr.sun_path, sizeof gw->info_addr.sun_path, "%s", path.c_str());
        gw->has_info_addr = true;
        // A failed socket call leaves info_fd at -1 and does not stop the gateway from being
        // created.
        gw->info_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    return gw;
}

// Calling it again on a listening gateway does nothing and succeeds. The callback gets `gw` as its
// context, so the gateway must stay alive until media_gw_release unregisters it.
int media_gw_listen(media_gw *gw)
{
    if (gw->listen_fd >= 0)
        return 0;
    int fd = open_listener(gw->address, gw->unix_listener);
    if (fd < 0)
        return -1;
    gw->listen_fd = fd;
    register_sock(fd, SOCK_EVENT_READ, gw, media_gw_accept);
    return 0;
}

const media_gateway_info *media_gw_getinfo(const media_gw *gw)
{
    // Points into the gateway, so it is valid only until the gateway is released.
    return &gw->info;
}

void media_gw_release(media_gw *gw)
{
    // Sessions go first because their channels hold pointers to the devices released next. Each
    // media_session_release removes its session from this list, which ends the loop.
    while (!gw->sessions.empty())
        media_session_release(gw->sessions.back());
    for (media_device *dev : gw->devices)
        dev->ops->release(dev);
    if (gw->listen_fd >= 0) {
        unregister_sock(gw->listen_fd, gw, media_gw_accept);
        close(gw->listen_fd);
    }
    if (gw->info_fd >= 0)
        close(gw->info_fd);
    media_gateway_info_free(&gw->info);
    // Has no effect for a gateway that set-up did not register.
    gateways.erase(std::remove(gateways.begin(), gateways.end(), gw), gateways.end());
    delete gw;
}

void media_gw_release_all()
{
    while (!gateways.empty())
        media_gw_release(gateways.back());
}

const std::vector<media_gw *> &media_gw_list()
{
    return gateways;
}

// After a failure, gateways already created stay in the list, where media_gw_release_all can find
// them.
int media_gw_setup()
{
    const char *interval = app_getopt("rtp-report-interval");
    if (interval && atoi(interval) != 0)
        rtp_report_interval = atoi(interval);
    const driver_row *audio = find_driver(audio_devices, app_getopt("audio"));
    const driver_row *input = find_driver(input_devices, app_getopt("input"));
    const driver_row *data = nullptr;

    std::string pattern = listen_pattern();
    for (int i = 0; i < max_gateways; i++) {
        std::string address, error;
        bool indexed;
        if (!media_gw_listen_address(pattern, i, address, indexed, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            fprintf(stderr, "cannot create vgw#%d\n", i);
            return -1;
        }
        media_device *dev;
        // The first round may probe for a driver, which sets `audio`; later rounds take this
        // branch and keep to that driver.
        if (audio) {
            dev = audio->init(i);
        } else if ((dev = first_device(audio_devices, i, audio))) {
            fprintf(stderr, "using audio device: %s\n", audio->name);
        } else {
            fprintf(stderr, "cannot initialize audio device!\n");
            return -1;
        }
        // The driver has no device for this index, so the gateways made so far are the full set.
        if (!dev)
            break;
        if (!setup_gateway(i, dev, input, data, address))
            return -1;
        if (!indexed) {
            // Another gateway on the same address would take it over.
            fprintf(stderr, "listen address \"%s\" has no %%d: only vgw#0 is served\n", pattern.c_str());
            break;
        }
    }
    // Reached when a driver named by the option gives no device even for index 0.
    if (gateways.empty()) {
        fprintf(stderr, "cannot initial devices!\n");
        return -1;
    }
    if (!transport_type(vgw_transport_type))
        return -1;
    const char *channels = app_getopt("channels");
    // Without a nonzero option the count is two per gateway: three gateways give 6.
    vgw_channel_count = channels && atoi(channels) ? atoi(channels) : 2 * int(gateways.size());
    if (!set_fast_crypt_key())
        return -1;
    if (rtp_transport_init(vgw_transport_type, vgw_channel_count) < 0)
        return -1;
    // Clients connect only once the transport and its pools are ready.
    for (media_gw *gw : gateways) {
        if (media_gw_listen(gw) < 0) {
            fprintf(stderr, "cannot create vgw#%d\n", gw->index);
            return -1;
        }
    }
    return 0;
}
