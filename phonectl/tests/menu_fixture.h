// The handset's menus under test: the front end in the test process (see
// phone_fixture.h), keys and typed input from the display stand-in, the
// expected screens from data/menu_screens.txt and the test clock.
#pragma once

#include "phone_fixture.h"

#include "clock.h"
#include "menu.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

namespace menu_test {

// NAME "TEXT" lines; \n, \" and \\ escapes.
inline const std::map<std::string, std::string> &screens()
{
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(harness::source_path("phonectl/tests/data/menu_screens.txt"));
        std::string line;
        while (std::getline(in, line)) {
            size_t quote = line.find('"');
            if (line.empty() || line[0] == '#' || quote == std::string::npos)
                continue;
            std::string name = line.substr(0, line.find(' ')), text;
            for (size_t i = quote + 1; i + 1 < line.size(); i++) {
                if (line[i] == '\\' && i + 2 < line.size()) {
                    char c = line[++i];
                    text += c == 'n' ? '\n' : c;
                } else {
                    text += line[i];
                }
            }
            out[name] = text;
        }
        return out;
    }();
    return table;
}

// The named screen, with `value` in place of each "%s" in turn.
inline std::string screen(const std::string &name, std::vector<std::string> values = {})
{
    auto found = screens().find(name);
    EXPECT_NE(found, screens().end()) << name;
    std::string text = found == screens().end() ? "" : found->second;
    for (const std::string &v : values) {
        size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, v);
    }
    return text;
}

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    void start(std::vector<harness::StoreVar> vars)
    {
        vars.push_back({"PBX_MODE", std::nullopt});
        phone = std::make_unique<Phone>(vars);
        ASSERT_TRUE(phone->started);
        ASSERT_TRUE(phone->until([&] { return phone->display->connections() > 0; }));
        phone->line("SVRD");
        ASSERT_TRUE(phone->until([] { return phonectl.head.state_name && std::string(phonectl.head.state_name) == "IDLE"; }));
    }
    // One key, or typed input ('I'), or a menu choice ('C') from dispd.
    void frame(char code, const std::string &payload)
    {
        size_t before = phone->display->frames(0).size();
        ASSERT_TRUE(phone->display->send(code, payload, 0));
        // Every frame from dispd is answered by a frame or a state change;
        // a turn or two of the loop takes it in.
        std::string state = phone->state();
        phone->until([&] { return phone->display->frames(0).size() > before || state != phone->state(); },
                     std::chrono::milliseconds(1500));
        settle();
    }
    // Until the frames phonectl sent have all reached the stand-in: no new
    // one within a few turns of the loop.
    void settle()
    {
        size_t seen = phone->display->frames(0).size();
        for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 200; rounds++) {
            phone->turn(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            size_t now = phone->display->frames(0).size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }
    void key(const std::string &k) { frame('K', k); }
    void keys(const std::string &ks)
    {
        for (char k : ks)
            key(std::string(1, k));
    }
    void type(const std::string &text) { frame('I', text); }
    // Seconds of the test clock.
    void wait(int seconds)
    {
        app_clock_advance(int64_t(seconds) * 1000);
        phone->turn(3);
        settle();
    }
    // The payload of the last frame of `code` on phonectl's connection.
    std::string last(char code)
    {
        auto frames = phone->display->frames(0);
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->code == code)
                return it->payload;
        return "";
    }
    std::string state() { return phone->state(); }
    std::optional<std::string> stored(const std::string &name) { return phone->store->value(name); }
    bool asked(const std::string &request)
    {
        for (const std::string &r : phone->store->requests())
            if (r == request)
                return true;
        return false;
    }
    // FCN, then 4: the setup menu.
    void open_setup_menu()
    {
        key("M");
        ASSERT_EQ(state(), "setup_menu");
    }
    std::unique_ptr<Phone> phone;
};

} // namespace menu_test
