/*
 * Downloads one file over FTP, with commands on a control connection and the body on a second,
 * passive one. do_ftp splits the URL, opens the output file, waits for the greeting and logs in,
 * then sends TYPE, SIZE, PASV and RETR in that order. The replies share one buffer in Session, so
 * each must be used before the next command overwrites it. Session also owns both sockets and the
 * output file and closes them when do_ftp returns. A bad greeting, login, SIZE value, PASV or RETR
 * removes the output, while a failure during or after the copy leaves what was written.
 */
#include "ftp.h"

#include "clock.h"
#include "root.h"
#include "sock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

const char *ftp_anonymous_password = "fetcher@";

namespace {

constexpr size_t reply_size = 512;
// The data connection is read, and the output file written, in blocks of
// this size.
constexpr size_t data_block = 64 * 1024;
// Two less than reply_size, which leaves room for the NUL; this is the only bound read_line puts
// on what it stores.
constexpr size_t max_line = 510;
constexpr int connect_wait_ms = 10000;
constexpr int read_wait_ms = 300000;

// `line` is a number given by the caller, not __LINE__, and `format` must be a string literal
// because it is joined to the prefix. Where it holds %m, errno must still be that of the failure,
// so cleanup such as close comes after the message.
#define FTP_FAIL(func, line, format, ...) fprintf(stderr, "%s:%s:%d: " format, "ftp", func, line, ##__VA_ARGS__)

// parse_url uses this to keep command lines whole: a CR LF inside the user name, password or path
// would end one FTP command and begin another.
bool has_control_chars(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// Waits until `fd` has data (or its end) for at most 300 s of the clock.
bool wait_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, app_clock_real_ms(read_wait_ms));
    while (n < 0 && errno == EINTR);
    if (n == 0)
        errno = ETIMEDOUT;
    return n > 0;
}

// One reply line without its CR LF, at most 510 characters kept; false when
// the connection ends or fails first.
bool read_line(int fd, char *buf)
{
    size_t len = 0;
    for (;;) {
        if (!wait_readable(fd))
            return false;
        // Reading a single byte at a time leaves whatever follows the LF in the socket for the
        // next call, so no buffer has to be kept between replies.
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read that returns 0 sets no errno, and ftpcmd prints the reason with %m.
            if (n == 0)
                errno = ECONNRESET;
            return false;
        }
        if (c == '\n')
            break;
        // Excess characters are dropped but still read up to the LF; otherwise the rest of a long
        // line would be taken for the next reply.
        if (len < max_line)
            buf[len++] = c;
    }
    if (len > 0 && buf[len - 1] == '\r')
        len--;
    buf[len] = '\0';
    return true;
}

bool send_line(int fd, const char *cmd, const char *arg)
{
    std::string line = std::string(cmd) + (arg ? arg : "") + "\r\n";
    size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error here instead of
        // a SIGPIPE. A partial send goes on from `done`.
        ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

// Works backwards from the last comma, so the text and address in front don't matter. For "227
// Entering Passive Mode (192,168,1,5,19,137)" p1 is 19 and p2 is 137, giving 19 * 256 + 137 =
// 5001. p1 must end exactly at the last comma, while p2 may be followed by anything, such as the
// bracket.
int pasv_port(const char *reply)
{
    const char *last = strrchr(reply, ',');
    if (!last || last == reply)
        return -1;
    const char *before = last - 1;
    while (before > reply && *before != ',')
        before--;
    if (*before != ',')
        return -1;
    char *end;
    long p1 = strtol(before + 1, &end, 10);
    if (end == before + 1 || end != last)
        return -1;
    long p2 = strtol(last + 1, &end, 10);
    if (end == last + 1 || p1 < 0 || p1 > 255 || p2 < 0 || p2 > 255)
        return -1;
    int port = int(p1 * 256 + p2);
    return port > 0 ? port : -1;
}

namespace {

struct Session {
    int control = -1;
    int data = -1;
    FILE *out = nullptr;
    const char *name = nullptr;
    char reply[reply_size] = {};

    ~Session()
    {
        if (data >= 0)
            close(data);
        if (control >= 0)
            close(control);
        if (out && out != stdout)
            fclose(out);
    }
    // A failed step of the command sequence removes the output file.
    int drop()
    {
        drop_output_file(out, name);
        // Already closed by drop_output_file; the null keeps the destructor from closing it a
        // second time.
        out = nullptr;
        return -1;
    }
};

// Reads the data connection into the output file: `size` bytes, or to its
// end when the size is unknown (-1).
int copy_data(Session &s, long long size)
{
    std::vector<char> block(data_block);
    long long remaining = size;
    while (size < 0 || remaining > 0) {
        // A size of 100000 asks for 65536 bytes and then for the remaining 34464, so the loop ends
        // without waiting for the server to close. With an unknown size each request is a full
        // block and `remaining` has no effect.
        size_t want = size < 0 ? data_block : size_t(std::min<long long>(remaining, data_block));
        ssize_t n = read_bytes(block.data(), want, s.data);
        // Saved at once, since the fwrite below may change errno before the short read is judged.
        int read_errno = errno;
        if (n > 0 && safe_fwrite(block.data(), 1, n, s.out) != size_t(n)) {
            FTP_FAIL("do_ftp", 296, "safe_fwrite error");
            return -1;
        }
        remaining -= n;
        if (size_t(n) < want) {
            if (size < 0 && read_errno == 0)
                break;  // the end of a file of unknown size
            // Reached when the data stops before an announced size, even at a clean end, or when a
            // read fails or times out.
            FTP_FAIL("do_ftp", 302, "read error");
            return -1;
        }
    }
    return 0;
}

int login(Session &s, const ftp_url &url)
{
    std::string user = "anonymous";
    std::string password = ftp_anonymous_password;
    if (url.user_info) {
        std::string info = url.user_info;
        // The first colon divides the two, so "bob:a:b" gives user "bob" and password "a:b";
        // without a colon the password is empty.
        size_t colon = info.find(':');
        user = info.substr(0, colon);
        password = colon == std::string::npos ? "" : info.substr(colon + 1);
    }
    int code = ftpcmd("USER ", user.c_str(), s.control, s.reply);
    // A server that answers USER with 230 has already logged the user in, so PASS is sent only on
    // request (331).
    if (code == 331)
        code = ftpcmd("PASS ", password.c_str(), s.control, s.reply);
    if (code != 230) {
        FTP_FAIL("do_ftp", 240, "ftp login: %s\n", s.reply);
        return -1;
    }
    return 0;
}

}  // namespace

int parse_url(char *url, ftp_url *out)
{
    *out = ftp_url{};
    if (strncasecmp(url, "ftp://", 6) != 0) {
        fprintf(stderr, "not a ftp url: %s\n", strchr(url, '@') ? "(with user information)" : url);
        return -1;
    }
    if (has_control_chars(url)) {
        fprintf(stderr, "ftp url with control characters refused\n");
        return -1;
    }
    out->is_ftp = 1;
    out->port = htons(21);
    char *host = url + 6;
    // The path is cut off first, so an '@' or ':' in it cannot be mistaken for user information or
    // a port. No slash leaves the path null, while a trailing slash makes it empty.
    if (char *slash = strchr(host, '/')) {
        *slash = '\0';
        out->path = slash + 1;
    }
    // The last '@' counts, which lets a password contain one: "bob:p@q@host" gives "bob:p@q" and
    // "host".
    if (char *at = strrchr(host, '@')) {
        *at = '\0';
        out->user_info = host;
        host = at + 1;
    }
    if (char *colon = strchr(host, ':')) {
        *colon = '\0';
        char *end;
        long port = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || *end || port <= 0 || port > 65535) {
            fprintf(stderr, "bad port in ftp url\n");
            return -1;
        }
        out->port = htons(uint16_t(port));
    }
    out->host = host;
    return 0;
}

int lookup_host(struct sockaddr_in *addr, const char *host)
{
    *addr = {};
    addr->sin_family = AF_INET;
    struct hostent *entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
        fprintf(stderr, "cannot resolve %s\n", host);
        return -1;
    }
    memcpy(&addr->sin_addr, entry->h_addr_list[0], sizeof addr->sin_addr);
    return 0;
}

int open_socket(const struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FTP_FAIL("open_socket", 85, "socket error: %m\n");
        return -1;
    }
    int result = timed_connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr,
                               app_clock_real_ms(connect_wait_ms));
    if (result != 1) {
        // A result of 0 means that the time ran out, which needs an errno of its own for the %m
        // below.
        if (result == 0)
            errno = ETIMEDOUT;
        FTP_FAIL("open_socket", 90, "connect error: %m\n");
        close(fd);
        return -1;
    }
    return fd;
}

int ftpcmd(const char *cmd, const char *arg, int fd, char *buf)
{
    buf[0] = '\0';
    if (cmd && !send_line(fd, cmd, arg)) {
        FTP_FAIL("ftpcmd", 116, "%m\n");
        return -1;
    }
    for (;;) {
        if (!read_line(fd, buf)) {
            FTP_FAIL("ftpcmd", 116, "%m\n");
            return -1;
        }
        // Only a line with a space after the three-digit code ends a reply. In a multi-line one,
        // "230-Welcome" and the text lines are read over until "230 Logged in" arrives, and just
        // that last line stays in `buf`.
        if (isdigit(static_cast<unsigned char>(buf[0])) && strlen(buf) >= 4 && buf[3] == ' ')
            return atoi(buf);
    }
}

void drop_output_file(FILE *out, const char *name)
{
    if (!out || out == stdout)
        return;
    fclose(out);
    unlink(phone_path(name).c_str());
}

ssize_t read_bytes(char *buf, size_t count, int fd)
{
    size_t got = 0;
    errno = 0;
    while (got < count) {
        if (!wait_readable(fd))
            break;
        ssize_t n = read(fd, buf + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // An earlier interrupted call may have left EINTR in errno, which copy_data would take
            // for a failed read.
            if (n == 0)
                errno = 0;
            break;
        }
        got += n;
    }
    return got;
}

size_t safe_fwrite(const void *buf, size_t size, size_t count, FILE *out)
{
    size_t done = 0;
    while (done < count) {
        size_t n = fwrite(static_cast<const char *>(buf) + done * size, size, count - done, out);
        done += n;
        // A call that wrote nothing ends the loop unless a signal was the cause. After progress
        // the error flag is cleared and the rest tried again, so a lasting error shows up as a
        // zero on the next round.
        if (n == 0 && !(ferror(out) && errno == EINTR))
            break;
        clearerr(out);
    }
    return done;
}

int do_ftp(const char *url_text, const char *output_name)
{
    // Declared before the Session because `name` may point into it, and Session::drop still needs
    // that name to remove the file.
    std::string copy = url_text;
    ftp_url url;
    if (parse_url(copy.data(), &url) < 0)
        return -1;

    const char *name = output_name;
    if (!name) {
        if (!url.path || !*url.path || url.path[strlen(url.path) - 1] == '/') {
            fprintf(stderr, "target file name not found\n");
            return -1;
        }
        const char *slash = strrchr(url.path, '/');
        name = slash ? slash + 1 : url.path;
    }

    Session s;
    s.name = name;
    s.out = fopen(phone_path(name).c_str(), "w");
    if (!s.out) {
        FTP_FAIL("do_ftp", 205, "fopen error: %m");
        return -1;
    }
    // Must come before the first write to the stream, as setvbuf is only valid then.
    setvbuf(s.out, nullptr, _IOFBF, data_block);
    struct sockaddr_in server;
    if (lookup_host(&server, url.host) < 0)
        return -1;
    server.sin_port = url.port;
    s.control = open_socket(&server);
    if (s.control < 0)
        return -1;

    if (ftpcmd(nullptr, nullptr, s.control, s.reply) != 220) {
        FTP_FAIL("do_ftp", 221, "%s", s.reply);
        return s.drop();
    }
    if (login(s, url) < 0)
        return s.drop();
    ftpcmd("TYPE I", nullptr, s.control, s.reply);

    const char *path = url.path ? url.path : "";
    long long size = -1;
    if (ftpcmd("SIZE ", path, s.control, s.reply) == 213) {
        char *end;
        size = strtoll(s.reply + 4, &end, 10);
        if (end == s.reply + 4 || size < 0) {
            FTP_FAIL("do_ftp", 255, "SIZE value is garbage\n");
            return s.drop();
        }
        if (size == 0)
            size = -1;  // read to the end and let the server's 226 decide
    }
    int port = ftpcmd("PASV", nullptr, s.control, s.reply) == 227 ? pasv_port(s.reply) : -1;
    if (port < 0) {
        FTP_FAIL("do_ftp", 265, "PASV: %s\n", s.reply);
        return s.drop();
    }
    // Just the port is taken from the PASV reply; the address stays that of the control
    // connection, whatever h1 to h4 say.
    struct sockaddr_in data_addr = server;
    data_addr.sin_port = htons(uint16_t(port));
    // Connected before RETR is sent, so the server finds its data connection ready when it starts
    // the transfer.
    s.data = open_socket(&data_addr);
    if (s.data < 0)
        return s.drop();
    int code = ftpcmd("RETR ", path, s.control, s.reply);
    // Lets the preliminary replies 125 and 150 through; a completion or error code here means no
    // data will follow.
    if (code < 0 || code > 150) {
        FTP_FAIL("do_ftp", 278, "RETR: %s\n", s.reply);
        return s.drop();
    }

    int result = copy_data(s, size);
    close(s.data);
    // Keeps the destructor from closing this descriptor number again.
    s.data = -1;
    if (result == 0 && ftpcmd(nullptr, nullptr, s.control, s.reply) != 226) {
        FTP_FAIL("do_ftp", 307, "ftp error");
        result = -1;
    }
    if (result == 0)
        ftpcmd("QUIT", nullptr, s.control, s.reply);
    // The last part of the file may still be in the stream's buffer, so a full disk can first show
    // here, after the server has reported success.
    if (fflush(s.out) != 0)
        result = -1;
    return result;
}
