// dispd run inside the test process against devsim's display and keypad,
// on the test clock, with clients over its real socket.
#pragma once

#include "fonts.h"
#include "render.h"
#include "server.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "sock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace dispd_test {

using namespace std::chrono_literals;

// A picture written by the test's own BMP writer (make_bmp.py).
inline void make_bmp(const harness::Root &root, const std::string &device_path, int width, int height,
                     const std::string &pattern, const std::string &fault = "")
{
    std::string cmd = "/usr/bin/python3 " + harness::source_path("dispd/tests/data/make_bmp.py") + " " +
                      root.at(device_path) + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                      pattern + " " + fault;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The "gradient" pattern of make_bmp.py.
inline int32_t gradient(int x, int y)
{
    return ((3 * x + 7 * y) % 256) << 16 | ((5 * y + x) % 256) << 8 | ((11 * x + 2 * y) % 256);
}

// A colour as the display holds it: the upper 6 bits of each component.
inline uint32_t six_bits(int32_t c)
{
    return uint32_t((c >> 16 & 255) >> 2) << 16 | uint32_t((c >> 8 & 255) >> 2) << 8 | uint32_t((c & 255) >> 2);
}

inline uint32_t frame_pixel(const uint8_t *frame, int col, int row)
{
    const uint8_t *p = frame + (row * 160 + col) * 3;
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

std::string frame_frame(char code, const std::string &payload);

class Dispd : public ::testing::Test {
protected:
    // Icons and settings a test wants before dispd starts.
    virtual void prepare() {}

    void SetUp() override
    {
        prepare();
        devsim = std::make_unique<harness::Devsim>(root, devices);
        ASSERT_TRUE(devsim->ready());
        in_root = std::make_unique<harness::InRoot>(root);
        app_clock_freeze(true);
        ASSERT_EQ(dispd_init(), 0);
        server = dispd_get_server();
    }
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        dispd_shutdown();
        _app_schedule();
        app_clock_freeze(false);
    }

    void pump(int turns = 10)
    {
        for (int i = 0; i < turns; i++)
            _app_schedule();
    }
    // A client connection, accepted and on top.
    int connect_client()
    {
        int fd = unix_connect(-1, "/tmp/dispd.0");
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        struct uiconn *before = server->top;
        EXPECT_TRUE(harness::eventually([&] {
            _app_schedule();
            return server->top != before;
        }, 3000ms));
        return fd;
    }
    void close_client(int fd)
    {
        std::erase(clients, fd);
        int before = count_connections();
        close(fd);
        EXPECT_TRUE(harness::eventually([&] {
            _app_schedule();
            return count_connections() < before;
        }, 3000ms));
        pump();
    }
    int count_connections() const
    {
        int n = 0;
        for (struct uiconn *c = server->top; c; c = c->previous)
            n++;
        return n;
    }

    // Sends frames and lets dispd handle all of them.
    void send(int fd, char code, const std::string &payload)
    {
        std::string frame = frame_frame(code, payload);
        ASSERT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
        settle(fd);
    }
    // Runs the loop until dispd has read what is waiting on its sockets.
    void settle(int)
    {
        for (int i = 0; i < 400; i++) {
            _app_schedule();
            if (!dispd_has_input())
                break;
            usleep(500);
        }
        pump(3);
    }
    bool dispd_has_input()
    {
        std::vector<pollfd> fds;
        if (server->kbd_fd >= 0)
            fds.push_back({server->kbd_fd, POLLIN, 0});
        fds.push_back({server->listen_fd, POLLIN, 0});
        for (struct uiconn *c = server->top; c; c = c->previous)
            if (c->queue.empty())
                fds.push_back({c->sock, POLLIN, 0});
        return poll(fds.data(), fds.size(), 0) > 0;
    }
    // A raw key code through devsim's keypad.
    void key(int raw)
    {
        ASSERT_EQ(devsim->key(raw), 1);
        ASSERT_TRUE(harness::eventually([&] {
            pollfd p = {server->kbd_fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        }, 3000ms));
        settle(-1);
    }
    void keys(std::initializer_list<int> raws)
    {
        for (int raw : raws)
            key(raw);
    }
    void advance(int ms)
    {
        app_clock_advance(ms);
        pump();
    }
    // Every frame dispd wrote to `fd` so far, as code + payload each.
    std::vector<std::string> received(int fd)
    {
        pump();
        std::string bytes;
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                break;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            bytes.append(buf, size_t(n));
            pump();
        }
        std::vector<std::string> frames;
        size_t at = 0;
        while (at + 5 <= bytes.size()) {
            size_t len = std::stoul(bytes.substr(at + 1, 4));
            frames.push_back(bytes.substr(at, 1) + bytes.substr(at + 5, len));
            at += 5 + len;
        }
        return frames;
    }
    const uint8_t *frame() const { return render_frame(); }
    std::vector<uint8_t> frame_copy() const { return std::vector<uint8_t>(frame(), frame() + FRAME_BYTES); }

    harness::Root root;
    std::vector<std::string> devices = {"/dev/glcd", "/dev/kbd"};
    std::unique_ptr<harness::Devsim> devsim;
    std::unique_ptr<harness::InRoot> in_root;
    struct dispd_server *server = nullptr;
    std::vector<int> clients;
};

struct line_spec {
    std::string text;
    const struct font *f;
    bool left = false;
};

struct placed {
    std::string text;
    const struct font *f;
    int col;
    int row;  // top screen row
};

// The lines of a window (x, y up from the bottom, width, height).
inline std::vector<placed> layout(int x, int y, int width, int height, const std::vector<line_spec> &lines)
{
    int total = 0;
    for (const line_spec &l : lines)
        total += l.f->height;
    int top_y = y + height - 1 - (height - total) / 3;
    std::vector<placed> out;
    for (const line_spec &l : lines) {
        int col = l.left ? 0 : x + (width - l.f->width * int(l.text.size())) / 2;
        out.push_back({l.text, l.f, col, 127 - top_y});
        top_y -= l.f->height;
    }
    return out;
}

// The screen place of a glyph cell, for checking text.
struct cell {
    const struct font *f;
    int col;  // left column
    int row;  // top row
};

// Checks one line of text as the layout rules place it: set pixels in
// `fg`, the others in `bg`, or, for a transparent `bg`, what `behind` gives.
template <typename Behind>
void expect_text(const uint8_t *frame, const std::string &text, const struct font *f, int col, int row, int32_t fg,
                 int32_t bg, Behind behind, const std::string &what)
{
    int wrong = 0;
    for (size_t k = 0; k < text.size(); k++)
        for (int y = 0; y < f->height; y++)
            for (int x = 0; x < f->width; x++) {
                int c = col + int(k) * f->width + x, r = row + y;
                if (c < 0 || c >= 160 || r < 0 || r >= 128)
                    continue;
                bool set = font_pixel(f, static_cast<unsigned char>(text[k]), x, y);
                int32_t want = set ? fg : bg < 0 ? behind(c, r) : bg;
                if (frame_pixel(frame, c, r) != six_bits(want) && wrong++ < 3)
                    ADD_FAILURE() << what << ": '" << text << "' char " << k << " at (" << c << "," << r << ")";
            }
    EXPECT_EQ(wrong, 0) << what << ": " << text;
}

inline std::string frame_frame(char code, const std::string &payload)
{
    char head[6];
    std::snprintf(head, sizeof head, "%c%04zu", code, payload.size());
    return std::string(head, 5) + payload;
}

} // namespace dispd_test
