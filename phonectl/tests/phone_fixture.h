// The front end run inside the test process: a fresh root with the store
// stand-in, devsim's DSP nodes, a recording display server and a voipd
// datagram peer; the loop is turned by the test.
#pragma once

#include "audio_path.h"
#include "display_stub.h"
#include "phonectl.h"

#include "datagram_client.h"
#include "harness.h"
#include "loop.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

// An A-law ".au" file: the header, then `data`.
inline std::string au_file(const std::string &data)
{
    std::string h = ".snd";
    auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            h += char((v >> s) & 0xff);
    };
    be(32), be(uint32_t(data.size())), be(27), be(8000), be(1);
    h += std::string(8, '\0');  // annotation up to the data offset
    return h + data;
}

// Bytes that tell every position apart.
inline std::string pattern(size_t n, int seed = 0)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char((i * 7 + size_t(seed) * 31 + i / 251) & 0xff);
    return s;
}

struct Phone {
    harness::Root root;
    std::unique_ptr<harness::StoreStub> store;
    std::unique_ptr<harness::Devsim> devsim;
    std::unique_ptr<harness::InRoot> in;
    std::unique_ptr<DisplayStub> display;
    std::unique_ptr<harness::DatagramClient> voipd;
    bool started = false;

    explicit Phone(std::vector<harness::StoreVar> vars,
                   std::vector<std::string> nodes = {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"})
    {
        for (const char *name : {"alarm", "alarm1", "alarm2", "alarm3", "music"})
            root.write_file(std::string("/usr/au/") + name + ".au", au_file(pattern(1000, name[5])));
        store = std::make_unique<harness::StoreStub>(root, vars);
        if (!nodes.empty())
            devsim = std::make_unique<harness::Devsim>(root, nodes);
        in = std::make_unique<harness::InRoot>(root);
        display = std::make_unique<DisplayStub>();
        started = phonectl_init(&phonectl) == 0;
        voipd = std::make_unique<harness::DatagramClient>(root, "/tmp/.phonectl");
    }
    ~Phone() { ui_client_set_lost_hook(nullptr); }

    void turn(int times = 3)
    {
        for (int i = 0; i < times; i++)
            _app_schedule();
    }
    template <typename P>
    bool until(P pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        return harness::eventually([&] {
            _app_schedule();
            return pred();
        }, timeout);
    }
    // One datagram from voipd, interpreted.
    void line(const std::string &text)
    {
        ASSERT_TRUE(voipd->send(text));
        turn();
    }
    std::string dsp_last(const std::string &event) { return devsim->last("vpdspctl0", event); }
    long dsp_count(const std::string &event) { return devsim->count("vpdspctl0", event); }
    const char *state() { return phonectl.head.state_name ? phonectl.head.state_name : ""; }
};

// "bytes <little-endian hex of v> -> 0": devsim's record of a request.
inline std::string int_request(int32_t v, int result = 0)
{
    char hex[16];
    uint32_t u = uint32_t(v);
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", u & 0xff, (u >> 8) & 0xff, (u >> 16) & 0xff, u >> 24);
    return std::string("bytes ") + hex + " -> " + std::to_string(result);
}
