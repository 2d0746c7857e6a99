// mdbd: stands in for the record database server on the unix stream
// socket "/tmp/mdb.str" in the root. It answers requests from a table and
// appends each request it received, escaped, as one line to
// "/var/log/mdb.record", after the number of its connection ("3: ...").
//
//   mdbd TABLE
//
// TABLE lines: REQUEST<TAB>REPLY[<TAB>keep], with C escapes (\n, \r, \t,
// \\, \xNN). A request that matches is answered with REPLY; the connection
// is then closed, or kept for the next request with "keep". A REPLY of
// "SILENT" never answers. A request not in the table is recorded and the
// connection closed unanswered once it ends with a newline or 300 ms pass
// without more bytes.
#include "root.h"
#include "sigpipe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct entry {
    std::string request, reply;
    bool keep = false;
};

std::vector<entry> table;

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size() + 1) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string escape(const std::string &bytes)
{
    std::string out;
    char hex[5];
    for (unsigned char c : bytes) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::mutex record_mutex;

void record(int connection, const std::string &request)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (FILE *fp = fopen(phone_path("/var/log/mdb.record").c_str(), "a")) {
        fprintf(fp, "%d: %s\n", connection, escape(request).c_str());
        fclose(fp);
    }
}

void load(const char *path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        entry e;
        e.request = unescape(line.substr(0, tab));
        std::string rest = line.substr(tab + 1);
        size_t tab2 = rest.find('\t');
        e.keep = tab2 != std::string::npos && rest.substr(tab2 + 1) == "keep";
        e.reply = unescape(rest.substr(0, tab2));
        table.push_back(e);
    }
}

void serve(int fd, int connection)
{
    std::string buf;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 300);
        char chunk[1024];
        ssize_t n = r == 1 ? read(fd, chunk, sizeof chunk) : 0;
        if (n > 0)
            buf.append(chunk, static_cast<size_t>(n));
        const entry *match = nullptr;
        for (const entry &e : table)
            if (buf.starts_with(e.request))
                match = &e;
        if (match) {
            record(connection, match->request);
            buf.erase(0, match->request.size());
            if (match->reply == "SILENT") {
                char c;
                while (read(fd, &c, 1) > 0) {
                }
                break;
            }
            send(fd, match->reply.data(), match->reply.size(), MSG_NOSIGNAL);
            if (!match->keep)
                break;
            continue;
        }
        if (n <= 0 || (!buf.empty() && buf.back() == '\n')) {
            if (!buf.empty())
                record(connection, buf);
            break;
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    sigpipe_ignore();
    if (argc != 2) {
        fprintf(stderr, "usage: mdbd TABLE\n");
        return 1;
    }
    load(argv[1]);
    // Bound and listening under a temporary name first: a client that sees
    // the socket's name can connect at once.
    std::string path = phone_path("/tmp/mdb.str");
    std::string bound = path + ".new";
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (bound.size() >= sizeof addr.sun_path)
        return 1;
    memcpy(addr.sun_path, bound.c_str(), bound.size() + 1);
    unlink(bound.c_str());
    if (bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(server, 16) != 0 ||
        rename(bound.c_str(), path.c_str()) != 0) {
        perror("mdbd");
        return 1;
    }
    for (int connection = 1;; connection++) {
        int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve, fd, connection).detach();
    }
}
