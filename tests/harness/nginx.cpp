/*
 * Writes an nginx configuration under the test root, runs nginx with it, and reads the access log
 * back as request records. Requests reach an outer server, which proxies to an inner one that
 * serves the document root and keeps out of the log. The constructor puts the configuration and an
 * empty log in place before starting the program, then polls the listening ports to set the ready
 * flag. Waiting for requests rereads the whole log on each poll.
 */
#include "nginx.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace harness {

namespace {

std::string config(const std::string &dir, const std::string &docroot, const std::string &locations,
                   const std::string &servers)
{
    std::ostringstream c;
    // Without daemon mode nginx stays the very process the harness started, so stopping that
    // process stops the server.
    c << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
      << "events { worker_connections 64; }\nhttp {\n";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << t << "_temp_path " << dir << "/" << t << ";\n";
    // requests() splits log lines at '|' and relies on this field order. The body is available to
    // the log because the outer server reads it for proxying. A static file refuses POST with 405,
    // which the inner server's error_page turns into the file itself with status 200.
    c << "  default_type text/xml;\n"
      << "  log_format req '$server_addr:$server_port|$request|$request_body|$http_host|$content_type|$status';\n"
      << "  access_log " << dir << "/access.log req;\n"
      << "  server {\n    listen 127.0.0.1:80;\n    listen 127.0.0.2:80;\n    listen 127.0.0.1:8080;\n"
      << "    location / { proxy_pass http://127.0.0.1:8081; proxy_http_version 1.0; }\n"
      << locations << "\n  }\n"
      << "  server {\n    listen 127.0.0.1:8081;\n    root " << docroot << ";\n"
      << "    error_page 405 =200 $uri;\n    access_log off;\n  }\n" << servers << "}\n";
    return c.str();
}

} // namespace

bool tcp_port_open(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

Nginx::Nginx(const Root &root, const std::string &docroot, const std::string &locations,
             const std::string &servers)
    : dir_(root.path() + "/nginx")
{
    fs::create_directories(dir_);
    // The document root is made absolute because nginx resolves a relative one against its -p
    // prefix. The temporary stream closes at the end of the statement, so the file is complete
    // before nginx starts.
    std::ofstream(dir_ + "/nginx.conf") << config(dir_, fs::absolute(docroot).string(), locations, servers);
    std::ofstream(dir_ + "/access.log");
    process_ = root.start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, {}, "nginx");
    ready_ = eventually([] {
        return tcp_port_open("127.0.0.1", 80) && tcp_port_open("127.0.0.2", 80) &&
               tcp_port_open("127.0.0.1", 8080) && tcp_port_open("127.0.0.1", 8081);
    });
    // The probes above are no requests; nothing reached the log.
}

Nginx::~Nginx()
{
    process_.stop();
}

std::vector<HttpRequest> Nginx::requests() const
{
    std::vector<HttpRequest> out;
    std::ifstream log(dir_ + "/access.log");
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> f;
        std::istringstream s(line);
        std::string part;
        while (std::getline(s, part, '|'))
            f.push_back(part);
        // A line with fewer than six fields cannot fill a record, and does not count towards
        // wait_requests() either.
        if (f.size() < 6)
            continue;
        out.push_back({f[0], f[1], f[2], f[3], f[4], std::atoi(f[5].c_str())});
    }
    return out;
}

bool Nginx::wait_requests(size_t count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return requests().size() >= count; }, timeout);
}

std::vector<std::string> Nginx::lines() const
{
    std::vector<std::string> out;
    for (const HttpRequest &r : requests())
        out.push_back(r.line);
    return out;
}

} // namespace harness
