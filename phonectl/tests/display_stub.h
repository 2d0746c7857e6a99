// A recording stand-in for dispd: listens on "/tmp/dispd.0" in the current
// root from a thread, keeps the frames of each connection in order and
// sends frames (keys) to the newest connection.
#pragma once

#include "dispframe.h"
#include "harness.h"
#include "sock.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class DisplayStub {
public:
    struct Frame {
        char code;
        std::string payload;
    };

    DisplayStub()
    {
        listener_ = unix_listen(-1, "/tmp/dispd.0");
        if (pipe(stop_) == 0 && listener_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~DisplayStub()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (auto &c : conns_)
            close(c.fd);
        if (listener_ >= 0)
            close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }
    bool ok() const { return listener_ >= 0; }
    // Ends every connection (as a dying dispd does).
    void drop_all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : conns_)
            shutdown(c.fd, SHUT_RDWR);
    }
    size_t connections()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return conns_.size();
    }
    // Frames of connection `i` (all connections' in order when i < 0).
    std::vector<Frame> frames(int i = -1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Frame> out;
        for (size_t k = 0; k < conns_.size(); k++)
            if (i < 0 || size_t(i) == k)
                out.insert(out.end(), conns_[k].frames.begin(), conns_[k].frames.end());
        return out;
    }
    // How many frames of connection `i` draw something: all but the
    // display-lock words ('o') that keys and call events send.
    size_t drawn(int i)
    {
        size_t n = 0;
        for (const Frame &f : frames(i))
            n += f.code != 'o';
        return n;
    }
    // The page texts ('T') sent so far, in order.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const Frame &f : frames())
            if (f.code == 'T')
                out.push_back(f.payload);
        return out;
    }
    std::string last_text()
    {
        auto t = texts();
        return t.empty() ? "" : t.back();
    }
    bool saw_text(const std::string &text)
    {
        for (const std::string &t : texts())
            if (t == text)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : conns_)
            c.frames.clear();
    }
    // A frame to connection `conn`, the newest when negative (dispd sends
    // keys to the newest).
    bool send(char code, const std::string &payload, int conn = -1)
    {
        std::string bytes;
        if (dispframe_pack(code, payload, DISPFRAME_CLIENT_LIMIT, bytes) < 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (conns_.empty() || conn >= int(conns_.size()))
            return false;
        int fd = conn < 0 ? conns_.back().fd : conns_[size_t(conn)].fd;
        return dispframe_send(fd, bytes) == long(bytes.size());
    }

private:
    struct Conn {
        int fd;
        dispframe_reader reader;
        std::vector<Frame> frames;
        bool open = true;
    };

    void serve()
    {
        for (;;) {
            std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto &c : conns_)
                    p.push_back({c.open ? c.fd : -1, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), 1000) < 0)
                continue;
            if (p[0].revents)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (p[1].revents & POLLIN) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0)
                    conns_.push_back({fd, dispframe_reader(), {}});
            }
            for (size_t k = 2; k < p.size(); k++) {
                if (!p[k].revents)
                    continue;
                Conn &c = conns_[k - 2];
                if (c.reader.read_from(c.fd) <= 0) {
                    c.open = false;
                    continue;
                }
                dispframe f;
                while (c.reader.next(f) == 1)
                    c.frames.push_back({f.code, f.payload});
            }
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Conn> conns_;
    std::thread thread_;
};
