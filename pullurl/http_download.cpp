/*
 * Fetches one HTTP or HTTPS URL into a local file through the httpc client. http_download parses
 * the URL, sends a GET, checks the status and then moves the body in small pieces through
 * `output`, which gathers them into larger writes. Once the client exists, each return goes
 * through finish, which closes the client and the file and passes on the exit status. That status
 * tells the failed stage: 2 for the URL, 3 for the client, 5 for sending, 6 for the response, 4
 * for the local file and 7 for reading the body.
 */
#include "pullurl.h"

#include "fileio.h"
#include "message.h"

#include "httpc.h"
#include "root.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int send_attempts = 5;
constexpr int connect_timeout_s = 10;
constexpr int piece = 512;
constexpr size_t file_buffer = 64 * 1024;

// The body's pieces gathered in front of the output file, written out a
// buffer at a time.
struct output {
    // Borrowed: finish closes it, and nothing flushes on destruction, so each path that wants the
    // pending bytes must call flush itself.
    int fd = -1;
    std::vector<char> pending;

    bool flush()
    {
        bool ok = pending.empty() || full_write(fd, pending.data(), pending.size()) == ssize_t(pending.size());
        pending.clear();
        return ok;
    }

    bool add(const char *data, size_t n)
    {
        pending.insert(pending.end(), data, data + n);
        // 128 pieces of 512 bytes make exactly 65536 and trigger a write. False therefore means
        // that a write failed, not that the buffer is full.
        return pending.size() < file_buffer || flush();
    }
};

// The -O name, else the last part of the path, else "index.html".
std::string output_file(const char *output_name, const char *path)
{
    if (output_name)
        return output_name;
    const char *slash = strrchr(path, '/');
    std::string last = slash ? slash + 1 : path;
    return last.empty() ? "index.html" : last;
}

// Takes -1 for `fd` while no output file is open yet.
int finish(httpc_client *client, int fd, int status)
{
    httpcCloseClient(client);
    if (fd >= 0)
        close(fd);
    return status;
}

}  // namespace

int http_download(const char *url, const char *output_name, FILE *stream)
{
    char scheme[10], host[128], path[128];
    uint16_t port = 0;
    if (httpcParseURL(url, scheme, host, &port, path) < 0) {
        say(stream, "pullurl: invalid url: %s\n", url);
        return 2;
    }
    httpc_client *client = httpcOpenClient(host, port, strcmp(scheme, "HTTPS") == 0);
    if (!client) {
        say(stream, "pullurl: cannot create http connection\n");
        return 3;
    }
    client->connect_timeout = connect_timeout_s;
    client->quiet = stream == nullptr;
    fprintf(stderr, "path=%s\n", path);
    httpcInitRequest(client, HTTPC_GET, path);
    httpcSetContentType(client, "text/html");
    std::string name = output_file(output_name, path);

    int sent = -1;
    // Stops at the first request that goes out; only a failure to send is repeated, never a bad
    // response.
    for (int attempt = 0; attempt < send_attempts && sent < 0; attempt++)
        sent = httpcSendRequest(client);
    if (sent < 0) {
        say(stream, "cannot send request\n");
        return finish(client, -1, 5);
    }
    say(stream, "%s:%s:%d: checkpoint\n", "pullurl", "http_download", 109);
    int status = httpcGetResponse(client, 1);
    say(stream, "%s:%s:%d: checkpoint\n", "pullurl", "http_download", 111);
    if (status != 200) {
        say(stream, "bad response: %d", status);
        return finish(client, -1, 6);
    }
    // Opened only after a 200, so a failed request doesn't truncate an existing file of that name.
    int fd = open(phone_path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(stream, "cannot open %s for output\n", name.c_str());
        return finish(client, -1, 4);
    }
    long length = httpcGetContentLength(client);
    long total = 0;
    char buf[piece];
    output out{fd, {}};
    out.pending.reserve(file_buffer);
    // With a known length the count ends the loop without waiting for the server to close, and a
    // length of 0 skips it. Otherwise a read of 0 marks the end.
    while (!(client->length_given && total >= length)) {
        int n = httpcReadResponse(client, buf, piece);
        if (n < 0) {
            say(stream, "read response error\n");
            // Keeps the part received before the error; the status is 7 whether or not this write
            // succeeds.
            out.flush();
            return finish(client, fd, 7);
        }
        if (n == 0)
            break;
        if (!out.add(buf, size_t(n))) {
            say(stream, "cannot write %s\n", name.c_str());
            return finish(client, fd, 4);
        }
        total += n;
    }
    if (!out.flush()) {
        say(stream, "cannot write %s\n", name.c_str());
        return finish(client, fd, 4);
    }
    return finish(client, fd, 0);
}
