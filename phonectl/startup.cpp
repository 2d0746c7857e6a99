// Start-up of the handset front end: the main object from the store, the
// inputs (display server, voipd's datagrams, the fifo), the timers, the
// end of stale voipd and dialbot processes, the SIGHUP reload, the uptime
// counter and the display channels.
#include "phonectl.h"

#include "audio_path.h"
#include "backlight.h"
#include "calls.h"
#include "applog.h"
#include "browser.h"
#include "device.h"
#include "loop.h"
#include "root.h"
#include "syscfg.h"
#include "timer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Sets up the one phonectl object and connects it to the event loop, after which the work is done
// by callbacks. phonectl_init first has init_phonectl_struct clear the object and fill it from the
// store, then opens the display and inputs, creates the timers, signals leftover processes and
// loads the star codes. A SIGHUP passes through a flag and a pipe, so the reload runs in the loop
// and not in the signal handler. The channel functions exchange the display client in ctx->head
// with a saved copy.
struct phonectl_struct phonectl;

namespace {

constexpr int udp_port = 5005;
// Both ends are -1 until phonectl_init makes the pipe; sighup_handler tests the write end, so an
// earlier signal just sets the flag.
int hup_pipe[2] = {-1, -1};
// The display client as it was before channel 2 was opened; returning to channel 1 puts it back.
struct ui_client saved_head;

// A missing variable, or any text other than exactly "1", counts as off.
bool is_one(const char *name)
{
    const char *v = getsyscfg(name);
    return v && strcmp(v, "1") == 0;
}

void clear_app_dial(void *context)
{
    static_cast<struct phonectl_struct *>(context)->app_dial = 0;
}

void hup_readable(void *context, int, int fd)
{
    char buf[64];
    // The pipe must be emptied, or it would stay readable and wake the loop again. It is
    // non-blocking, so read fails once nothing is left. Several signals in a row thus end in one
    // reload.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    phonectl_reload_if_asked(static_cast<struct phonectl_struct *>(context));
}

void display_lost(struct ui_client *, int)
{
    // supd starts the front end again; a dead display socket is never polled.
    app_log(2, "FAILED");
    fprintf(stderr, "phonectl: the display server closed the connection\n");
    exit(0);
}

bool hup_asked;

// The volume pair: the saved level into the live variable; the level, 3
// when none was saved.
int take_level(const char *saved_name, const char *live_name)
{
    const char *saved = getsyscfg(saved_name);
    std::string value = saved ? saved : "";
    // With nothing saved, the live variable becomes empty while the caller gets level 3.
    setsyscfg(live_name, value.c_str());
    return value.empty() ? 3 : atoi(value.c_str());
}

int open_ipin(struct phonectl_struct *ctx)
{
    std::string path = phone_path("/etc/ipin");
    // The read end has to come first: opened non-blocking it succeeds without a writer, whereas a
    // non-blocking open for writing fails with ENXIO while the fifo has no reader.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    struct stat st;
    // A plain file would read as end of file for ever.
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        // A successful fstat on the wrong kind of file sets no error, so errno is given a value
        // for the %m in the log line.
        errno = ENOTSUP;
        app_log(1, "SYS ERROR: %m: /etc/ipin is not a fifo");
        close(fd);
        return -1;
    }
    // An unused writer keeps the fifo from ever reporting end of file.
    if (open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) < 0) {
        app_log(1, "SYS ERROR: %m");
        close(fd);
        return -1;
    }
    // The writer's descriptor isn't kept in a variable; it stays open until the process ends.
    register_sock(fd, SOCK_EVENT_READ, ctx, phonectl_info_callback);
    return 0;
}

// The program name of /proc/<pid>: argv[0] after its last '/'.
std::string program_name(const std::string &dir)
{
    FILE *f = fopen((dir + "/cmdline").c_str(), "rb");
    if (!f)
        return "";
    // The arguments in cmdline are separated by zero bytes, so strrchr sees argv[0] alone:
    // "/usr/bin/voipd" gives "voipd". A process that has already gone gives "", which matches no
    // program name.
    char buf[128] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *slash = strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

// With a root set, only processes of the same root are ours to end.
bool same_root(const std::string &dir)
{
    if (!phone_root_set())
        return true;
    // If the environment can't be read, the process counts as foreign and is left running.
    FILE *f = fopen((dir + "/environ").c_str(), "rb");
    if (!f)
        return false;
    std::string env;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        env.append(buf, n);
    fclose(f);
    std::string want = "PHONE_ROOT=" + std::string(getenv("PHONE_ROOT") ? getenv("PHONE_ROOT") : "");
    // Entries are separated by zero bytes and compared whole, so "PHONE_ROOT=/a" does not match a
    // process with "PHONE_ROOT=/ab".
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, end - at, want) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

// Linear, 17 per level: level 0 gives -96 and level 5 gives -11.
int level_gain(int level)
{
    return level * 17 - 96;
}

// A flatter line than level_gain, 7 per level: level 0 gives -60 and level 5 gives -25.
int key_tone_gain(int level)
{
    return level * 7 - 60;
}

// Binds the caller's socket, or a new non-blocking one when fd is negative, and returns the
// descriptor. On failure a socket made here is closed, while the caller's stays open and remains
// the caller's.
int unix_datagram_listen(int fd, const char *path)
{
    bool made = fd < 0;
    if (made && (fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    std::string real = phone_path(path);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminator.
    if (real.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        app_log(1, "SYS ERROR: %m");
        if (made)
            close(fd);
        return -1;
    }
    memcpy(addr.sun_path, real.c_str(), real.size() + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(real.c_str());
    // Only phonectl's own user may send to it.
    mode_t old = umask(0177);
    // bind creates the file, and with the mask 0177 its mode is at most 0600. The mask belongs to
    // the whole process, so it is put back right after, before the result is examined.
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (bound < 0) {
        app_log(1, "SYS ERROR: %m");
        if (made)
            close(fd);
        return -1;
    }
    return fd;
}

// A second way in for the datagrams that also arrive on the unix socket: both are handled by
// voipdinfo_callback. If the port is taken, bind fails and phonectl_init fails with it.
int udp_init(struct phonectl_struct *ctx)
{
    // Only programs of this device talk to it: loopback.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(udp_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        app_log(2, "FAILED");
        app_log(1, "SYS ERROR: %m");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    register_sock(fd, SOCK_EVENT_READ, ctx, voipdinfo_callback);
    return 0;
}

// Signals this user's processes whose argv[0] ends in the given name, leaving out the caller
// itself. Returns how many were signalled, 0 if none, or -1 when the process directory can't be
// opened.
int killall(const char *name, int signal)
{
    std::string proc = phone_path("/proc");
    DIR *d = opendir(proc.c_str());
    if (!d) {
        fprintf(stderr, "phonectl: %s:%d: cannot open /proc\n", __FILE__, __LINE__);
        return -1;
    }
    uid_t me = getuid();
    int sent = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string dir = proc + "/" + e->d_name;
        struct stat st;
        // stat also fails when a process ended after readdir listed it; such an entry is passed
        // over.
        if (stat(dir.c_str(), &st) < 0 || st.st_uid != me)
            continue;
        if (program_name(dir) != name || !same_root(dir))
            continue;
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid != getpid() && kill(pid, signal) == 0)
            sent++;
    }
    closedir(d);
    return sent;
}

// One count stands for one period of the 360000 ms timer, which is 6 minutes, so ten counts make
// an hour. A missing counter starts from 0, and saving at each step carries the count over a
// restart.
void update_uptime(void *)
{
    fprintf(stderr, "%s:%d: Update uptime\n", __func__, __LINE__);
    const char *v = getsyscfg("UPTIME_COUNTER");
    int count = v ? atoi(v) : 0;
    setsyscfg("UPTIME_COUNTER", std::to_string(count + 1).c_str());
    syscfg_save();
}

// Does no more than a signal handler may: the flag is set before the byte is written, so the loop
// finds it when it wakes. If the pipe is full the byte is lost, but those already in it wake the
// loop. errno is restored for the code that was interrupted.
void sighup_handler(int)
{
    hup_asked = true;
    if (hup_pipe[1] >= 0) {
        int saved = errno;
        (void)!write(hup_pipe[1], "h", 1);
        errno = saved;
    }
}

void phonectl_reload_if_asked(struct phonectl_struct *ctx)
{
    if (!hup_asked)
        return;
    // Cleared before the work, so a signal that arrives during the reload asks for another one.
    hup_asked = false;
    fprintf(stderr, "Reload config\n\n");
    set_title(ctx);
    set_mode(ctx);
}

int init_phonectl_struct(struct phonectl_struct *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    // 0 is a valid descriptor, so -1 marks the device as not open; it stays so unless
    // phonectl_init opens the device.
    ctx->glcd_fd = -1;
    ctx->redial = static_cast<char *>(calloc(1, 128));
    if (!ctx->redial) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    ctx->network_up = ctx->cable_plugged = 1;
    ctx->volume_target = 1;
    const char *st = getsyscfg("SIDE_TONE");
    side_tone = st && st[0] ? atoi(st) : 0;
    ctx->cid_withheld = is_one("DISABLE_ALL_CID");
    ctx->dnd = is_one("ENABLE_DO_NOT_DISTURB");
    ctx->link_state = is_one("USEPPPOE") ? 0 : -1;
    const char *lcd = getsyscfg("LCD");
    // A missing variable, or any value other than "0" and "1", selects the colour display.
    ctx->display_kind = lcd && strcmp(lcd, "0") == 0 ? DISPLAY_SEGMENT0
                        : lcd && strcmp(lcd, "1") == 0 ? DISPLAY_SEGMENT
                                                       : DISPLAY_COLOUR;
    snprintf(ctx->call_time, sizeof ctx->call_time, "00:00:00");
    set_default(ctx);
    if (ctx->display_kind < 2)
        set_language();
    ui_client_init(&ctx->head);
    ctx->browser = browser_create("127.0.0.1", 80, nullptr);
    if (!ctx->browser) {
        // A missing browser is not fatal: ctx->browser stays null and the set-up goes on.
        app_log(2, "FAILED");
        printf(" \n \n phonectl->browser crease error \n \n  ");
    } else {
        browser_filter_exit(ctx->browser);
    }
    ctx->ep_level = take_level("SAVEEP_VOL", "EP_VOL");
    ctx->rg_level = take_level("SAVERG_VOL", "RG_VOL");
    ctx->kt_level = take_level("SAVEKT_VOL", "KT_VOL");
    // The gains follow from the levels just taken. With nothing saved, each level is 3, which
    // gives -45 for ep_vol and rg_vol and -39 for kt_vol.
    ep_vol = level_gain(ctx->ep_level);
    rg_vol = level_gain(ctx->rg_level);
    kt_vol = key_tone_gain(ctx->kt_level);
    build_index_phonebook();
    return 0;
}

int phonectl_init(struct phonectl_struct *ctx)
{
    init_phonectl_struct(ctx);
    // Set before the display is opened, so that a connection lost right away already reaches
    // display_lost.
    ui_client_set_lost_hook(display_lost);
    if (ui_client_open(&ctx->head) < 0) {
        app_log(2, "FAILED");
        return -1;
    }
    ctx->channel = 1;
    ctx->audio = nullptr;
    init_vgw_prefix(ctx);
    int fd = unix_datagram_listen(-1, "/tmp/.phonectl");
    if (fd < 0) {
        app_log(2, "FAILED");
        return -1;
    }
    register_sock(fd, SOCK_EVENT_READ, ctx, voipdinfo_callback);
    if (open_ipin(ctx) < 0)
        return -1;
    if (udp_init(ctx) < 0)
        return -1;
    if (ctx->display_kind < 2) {
        ctx->glcd_fd = device_open("/dev/glcd", O_WRONLY);
        if (ctx->glcd_fd < 0) {
            app_log(1, "SYS ERROR: %m");
            return -1;
        }
        ctx->icon_flash_timer = create_timer(1000, ctx, icon_flashing);
        start_timer(ctx->icon_flash_timer, 1);
    }
    // Of the timers from here to call_wait_timer, only the uptime timer is started now; the others
    // are just created.
    ctx->arrow_timer = create_timer(100, ctx, arrow_timeout);
    ctx->app_dial_timer = create_timer(1000, ctx, clear_app_dial);
    ctx->uptime_timer = create_timer(360000, ctx, update_uptime);
    start_timer(ctx->uptime_timer, 0);
    ctx->rsip_timer = create_timer(10000, ctx, rsip_timeout);
    ctx->volume_timer = create_timer(1000, ctx, set_vol_timeout);
    // Must exist before a star code can run, because matching_star_cmd stops it without testing
    // the pointer.
    ctx->star_timer = create_timer(30000, ctx, star_cmd_timeout);
    ctx->call_wait_timer = create_timer(10500, ctx, play_call_wait_tone);
    lights_init(ctx);
    // Without the pipe the start goes on, but a SIGHUP then sets the flag without waking the loop.
    if (pipe2(hup_pipe, O_NONBLOCK | O_CLOEXEC) == 0)
        register_sock(hup_pipe[0], SOCK_EVENT_READ, ctx, hup_readable);
    // The signals are sent without waiting for the processes to end.
    killall("voipd", SIGTERM);
    killall("dialbot", SIGTERM);
    reload_star_cmd();
    init_phonebook("/var/lib/voipd/phonebook.db", 200);
    fprintf(stderr, "%s():%d: CHECKPOINT\n", __func__, __LINE__);
    show_rsip_info(ctx);
    set_mode(ctx);
    ui_client_load_state(&ctx->head, "START UP", startup_state, 0);
    return 0;
}

// To be called after init_phonectl_struct, which zeroes the whole object and with it the prefix.
// An unknown parameter, or -p as the last word without a value, is reported and skipped; the
// result is 0 in any case.
int phonectl_args(struct phonectl_struct *ctx, int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        bool is_prefix = strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "--prefix") == 0;
        if (is_prefix && i + 1 < argc) {
            snprintf(ctx->prefix, sizeof ctx->prefix, "%s", argv[++i]);
            fprintf(stderr, "phonectl: prefix=\"%s\"\n", ctx->prefix);
        } else {
            fprintf(stderr, "invalid parameter: %s\n", argv[i]);
        }
    }
    return 0;
}

// Returns -1 when the channel is already active or can't be opened. A number outside 1 to 3
// returns 0 and changes nothing.
int change_channel(struct phonectl_struct *ctx, int n)
{
    printf("change_channel %d\n", n);
    if (n == ctx->channel)
        return -1;
    switch (n) {
    case 2:
        // Saved before ui_client_open2 alters the head, so that a failed opening can be undone.
        // Channel 3 saves nothing, so this copy still serves for the way back to 1.
        saved_head = ctx->head;
        if (ui_client_open2(&ctx->head) < 0) {
            app_log(2, "FAILED");
            ctx->head = saved_head;
            return -1;
        }
        break;
    case 3:
        if (ui_client_open3(&ctx->head) < 0) {
            app_log(2, "FAILED");
            return -1;
        }
        break;
    case 1:
        ui_client_close2(&ctx->head);
        // Coming from channel 3, fd2 is taken from the live head as ui_client_close2 left it, so
        // the assignment below doesn't bring back the older value.
        if (ctx->channel == 3)
            saved_head.fd2 = ctx->head.fd2;
        ctx->head = saved_head;
        break;
    default:
        return 0;
    }
    ctx->channel = n;
    return 0;
}

// Closing 3 while it is active falls back to channel 2 with the head kept, whereas closing 2
// restores the saved head and leads to channel 1. Other numbers are ignored.
void close_channel(struct phonectl_struct *ctx, int n)
{
    if (n == 3) {
        ui_client_close3(&ctx->head);
        if (ctx->channel == 3)
            ctx->channel = 2;
    } else if (n == 2) {
        ui_client_close2(&ctx->head);
        ctx->head = saved_head;
        ctx->channel = 1;
    }
}
