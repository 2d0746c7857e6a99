/*
 * Speaks the client side of TFTP over one UDP socket: a packet goes out, and the next is built
 * only after the right answer to it. do_tftp splits the target, opens the local file and resolves
 * the host; tftp builds the request and then calls run_step as long as it returns next. run_step
 * sends what is in Transfer's buf, waits, filters senders and hands the datagram to on_answer,
 * whose handlers write or read the local file and build the following packet in buf. A resend
 * repeats buf as it stands.
 */
#include "tftp.h"

#include "fileio.h"
#include "message.h"

#include "clock.h"
#include "root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5 };

constexpr int header_size = 4;
// Silent waits and unexpected packets in one step both use these up; five waits of 5 s make 25 s.
constexpr int max_tries = 5;
constexpr int answer_wait_ms = 5000;
// With 512-byte blocks the longest request takes 2 + 507 + 6 = 515 bytes of the 516-byte buffer.
constexpr size_t max_remote_name = 506;

const char *const error_texts[] = {
    "Undefined error",  "File not found",      "Access violation",     "Disk full or allocation error",
    "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
};

void put16(unsigned char *p, uint16_t value)
{
    p[0] = value >> 8;
    p[1] = value & 0xff;
}

uint16_t get16(const unsigned char *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// A remote path that would name a local file outside the current
// directory when it is used as the local name.
bool leaves_directory(std::string_view path)
{
    if (path.empty() || path[0] == '/')
        return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        // Components are compared whole: "..x" passes, while a/../x is refused although it would
        // end up inside.
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// State of one transfer. It owns and closes only sock; local_fd and stream belong to the caller
// and stay open.
struct Transfer {
    int cmd;
    int sock = -1;
    int local_fd;
    int blocksize;
    FILE *stream;
    std::vector<unsigned char> buf;  // the packet to send
    std::vector<unsigned char> in;   // the datagram received, NUL-terminated
    size_t send_len = 0;
    struct sockaddr_in server {};
    bool port_known = false;
    // The next DATA number to receive in a download or to send in an upload; it wraps from 65535
    // to 0.
    uint16_t block = 1;
    bool finished = false;

    ~Transfer()
    {
        if (sock >= 0)
            close(sock);
    }
};

// next: a new packet is ready in buf; again: send buf once more; wait: keep listening without
// sending; stop: no further step.
enum class Step { next, again, wait, stop };

bool send_current(Transfer &t)
{
    ssize_t n = sendto(t.sock, t.buf.data(), t.send_len, 0, reinterpret_cast<struct sockaddr *>(&t.server),
                       sizeof t.server);
    if (n < 0) {
        say(t.stream, "%s: %m\n", "send error");
        return false;
    }
    return true;
}

// Built apart from buf, which still holds the packet the server may need again. The text goes with
// its NUL, 4 + 20 = 24 bytes.
void refuse_stranger(Transfer &t, const struct sockaddr_in &from)
{
    unsigned char packet[header_size + sizeof "Unknown transfer ID"];
    put16(packet, ERROR);
    put16(packet + 2, 5);
    memcpy(packet + header_size, "Unknown transfer ID", sizeof "Unknown transfer ID");
    sendto(t.sock, packet, sizeof packet, 0, reinterpret_cast<const struct sockaddr *>(&from), sizeof from);
}

// A datagram counts only when it comes from the server's address and, once
// the server has chosen its transfer port, from that port.
bool from_server(Transfer &t, const struct sockaddr_in &from)
{
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != t.server.sin_addr.s_addr)
        return false;
    if (!t.port_known) {
        // The request went to the well-known port; from here on packets go to the port that
        // answered.
        t.server.sin_port = from.sin_port;
        t.port_known = true;
        return true;
    }
    return from.sin_port == t.server.sin_port;
}

void make_ack(Transfer &t, uint16_t block)
{
    put16(t.buf.data(), ACK);
    put16(t.buf.data() + 2, block);
    t.send_len = header_size;
}

// The server's own text wins over the table. It can be printed as a C string because run_step puts
// a NUL behind the datagram. A code of 8 or more without text prints nothing.
Step on_error(Transfer &t, size_t len)
{
    uint16_t code = get16(t.in.data() + 2);
    const char *text = reinterpret_cast<const char *>(t.in.data() + header_size);
    if (len > header_size && text[0])
        say(t.stream, "%s\n", text);
    else if (code < std::size(error_texts))
        say(t.stream, "%s\n", error_texts[code]);
    return Step::stop;
}

Step on_data(Transfer &t, size_t len)
{
    uint16_t block = get16(t.in.data() + 2);
    // The data is written before its ACK is built, so a failed write is not acknowledged. A short
    // block is the last: a file of 1024 bytes ends with an empty third one, where 0 < 512 sets
    // finished.
    if (block == t.block) {
        size_t data_len = len - header_size;
        if (full_write(t.local_fd, t.in.data() + header_size, data_len) < 0) {
            say(t.stream, "%s: %m\n", "write error");
            return Step::stop;
        }
        if (data_len < size_t(t.blocksize))
            t.finished = true;
        make_ack(t, block);
        t.block++;
        return Step::next;
    }
    // The server did not see our last ACK: send it again, write nothing.
    if (t.block > 1 && block == uint16_t(t.block - 1))
        return Step::again;
    return Step::wait;
}

// The ACK awaited names the block before t.block. ACK 0 answers the request; DATA 1 is then built
// and block becomes 2, so ACK 1 is next. A short read sets finished, and the ACK of that block
// stops the transfer.
Step on_ack(Transfer &t)
{
    uint16_t block = get16(t.in.data() + 2);
    // The cast is needed because t.block - 1 is an int: for block 0 it is -1, not 65535.
    if (block != uint16_t(t.block - 1))
        return Step::wait;
    if (t.finished)
        return Step::stop;
    put16(t.buf.data(), DATA);
    put16(t.buf.data() + 2, t.block);
    ssize_t n = full_read(t.local_fd, t.buf.data() + header_size, t.blocksize);
    if (n < 0) {
        say(t.stream, "%s: %m\n", "read error");
        return Step::stop;
    }
    if (n < t.blocksize)
        t.finished = true;
    t.send_len = header_size + n;
    t.block++;
    return Step::next;
}

Step on_answer(Transfer &t, size_t len)
{
    // Keeps the handlers from reading a number that did not arrive, and len - header_size from
    // wrapping around.
    if (len < header_size)
        return Step::wait;
    switch (get16(t.in.data())) {
    case ERROR:
        return on_error(t, len);
    case DATA:
        return t.cmd & TFTP_GET ? on_data(t, len) : Step::wait;
    case ACK:
        return t.cmd & TFTP_PUT ? on_ack(t) : Step::wait;
    default:
        return Step::wait;
    }
}

// Sends the current packet and handles answers until one moves the
// transfer on (next), ends it (stop) or the tries are used up (stop).
Step run_step(Transfer &t)
{
    int tries = max_tries;
    bool resend = true;
    for (;;) {
        if (resend && !send_current(t))
            return Step::stop;
        resend = false;
        // on_data set finished and built the last ACK in the step before; no answer to it is
        // expected.
        if ((t.cmd & TFTP_GET) && t.finished)
            return Step::stop;  // the final ACK is out

        struct pollfd p = {t.sock, POLLIN, 0};
        // The wait is measured on the app clock and converted to real time for poll.
        int ready = poll(&p, 1, app_clock_real_ms(answer_wait_ms));
        if (ready < 0) {
            // A signal only restarts the wait; resend is false by now, so nothing goes out twice.
            if (errno == EINTR)
                continue;
            say(t.stream, "%s: %m\n", "select error");
            return Step::stop;
        }
        if (ready == 0) {
            say(t.stream, "%s\n", "timeout");
            if (--tries == 0) {
                say(t.stream, "%s\n", "last timeout");
                return Step::stop;
            }
            resend = true;
            continue;
        }

        struct sockaddr_in from {};
        socklen_t from_len = sizeof from;
        // Leaves one byte for the NUL stored at in[n]; a datagram longer than header and block is
        // cut.
        ssize_t n = recvfrom(t.sock, t.in.data(), t.in.size() - 1, 0, reinterpret_cast<struct sockaddr *>(&from),
                             &from_len);
        if (n < 0) {
            say(t.stream, "%s: %m\n", "recvfrom error");
            return Step::stop;
        }
        t.in[n] = 0;
        if (!from_server(t, from)) {
            refuse_stranger(t, from);
            say(t.stream, "%s\n", "timeout");
            tries = max_tries - 1;
            resend = true;
            continue;
        }
        switch (on_answer(t, n)) {
        case Step::next:
            return Step::next;
        case Step::stop:
            return Step::stop;
        case Step::again:
            resend = true;
            break;
        case Step::wait:
            // Neither the expected packet nor a repeat: keep waiting, but a
            // stream of such packets uses up the tries.
            if (--tries == 0)
                return Step::stop;
            break;
        }
    }
}

}  // namespace

int tftp(int cmd, const struct hostent *host, const char *remote_file, int local_fd, int port, int blocksize,
         FILE *stream)
{
    Transfer t{cmd, -1, local_fd, blocksize, stream, {}, {}};
    t.buf.assign(header_size + blocksize, 0);
    t.in.assign(header_size + blocksize + 1, 0);

    t.sock = socket(host->h_addrtype, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t.sock < 0) {
        say(stream, "%s: %m\n", "socket error ");
        return 1;
    }
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    bind(t.sock, reinterpret_cast<struct sockaddr *>(&any), sizeof any);
    t.server.sin_family = host->h_addrtype;
    memcpy(&t.server.sin_addr, host->h_addr_list[0], sizeof t.server.sin_addr);
    t.server.sin_port = port;

    size_t name_len = strlen(remote_file);
    if (name_len > max_remote_name || name_len + 2 + sizeof "octet" > t.buf.size()) {
        say(stream, "%s\n", "too long remote-filename");
        return 1;
    }
    // The request is the opcode, the name and "octet", each text with its NUL: for the name x, 2 +
    // 2 + 6 = 10 bytes.
    put16(t.buf.data(), (cmd & TFTP_GET) ? RRQ : WRQ);
    unsigned char *p = t.buf.data() + 2;
    memcpy(p, remote_file, name_len + 1);
    memcpy(p + name_len + 1, "octet", sizeof "octet");
    t.send_len = 2 + name_len + 1 + sizeof "octet";
    if (cmd & TFTP_PUT)
        t.block = 1;  // the answer to the request is ACK 0

    while (run_step(t) == Step::next) {
    }
    // A download counts as complete once its short block is written, even if sending the last ACK
    // fails.
    return t.finished ? 0 : 1;
}

int do_tftp(const char *target, const char *output_name, FILE *stream)
{
    std::string text = target;
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
        say(stream, "%s", pullurl_usage);
        return -1;
    }
    std::string host = text.substr(0, slash);
    std::string remote = text.substr(slash + 1);

    std::string local = output_name ? output_name : remote;
    // With an output name the remote path goes only to the server and needs no check. The check
    // must come before open, which creates or empties the file.
    if (!output_name && leaves_directory(remote)) {
        say(stream, "refusing remote path %s as a local name: give -O\n", remote.c_str());
        return -1;
    }
    int fd = open(phone_path(local).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(stream, "cannot open local file %s: %m", local.c_str());
        return -1;
    }
    // The entry lies in static storage that a later lookup overwrites; tftp copies the address out
    // before it sends.
    struct hostent *entry = gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
        say(stream, "cannot resolve %s\n", host.c_str());
        close(fd);
        return -1;
    }
    int result = tftp(TFTP_GET, entry, remote.c_str(), fd, htons(69), 512, stream);
    close(fd);
    return result;
}
