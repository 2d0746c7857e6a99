// The dialling screens' tests: the front end in the test process (see
// phone_fixture.h) with every variable of the shipped definitions in the
// store, a frozen clock the test moves, keys and typed input from the
// display stand-in, and the commands voipd gets.
#pragma once

#include "phone_fixture.h"

#include "clock.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <poll.h>

using namespace std::chrono_literals;

// The variables of rootfs/etc/phonectl.def (and the few of voipd's that
// the front end reads), unset, with `set` giving values.
inline std::vector<harness::StoreVar> shipped_vars(const std::map<std::string, std::optional<std::string>> &set = {},
                                                   const std::map<std::string, harness::StoreVarFlags> &flags = {})
{
    std::vector<harness::StoreVar> vars;
    std::ifstream def(harness::source_path("rootfs/etc/phonectl.def"));
    std::vector<std::string> names = {"POUND_KEY_AS_DIGIT", "SIP_LOCAL_PHONE_NUM", "UPTIME_COUNTER",
                                      "BOOT_CYCLE_COUNTER", "INBAND_DTMF"};
    for (std::string line; std::getline(def, line);)
        if (!line.empty() && line[0] != '#')
            names.push_back(line.substr(0, line.find(' ')));
    for (const std::string &n : names) {
        auto v = set.find(n);
        auto f = flags.find(n);
        vars.push_back({n, v == set.end() ? std::nullopt : v->second,
                        f == flags.end() ? harness::StoreVarFlags{} : f->second});
    }
    return vars;
}

// Screen texts kept beside the tests: "name<TAB>text" lines, "\n" and
// "\xHH" escaped.
inline std::string screen_text(const std::string &name)
{
    std::ifstream f(harness::source_path("phonectl/tests/data/dial_screens.txt"));
    for (std::string line; std::getline(f, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(0, tab, name) != 0)
            continue;
        std::string out;
        for (size_t i = tab + 1; i < line.size(); i++) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                out += line[i];
            } else if (line[i + 1] == 'n') {
                out += '\n', i++;
            } else if (line[i + 1] == 'x') {
                out += char(std::stoi(line.substr(i + 2, 2), nullptr, 16)), i += 3;
            } else {
                out += line[++i];
            }
        }
        return out;
    }
    ADD_FAILURE() << "no screen text " << name;
    return "";
}

class DialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    void TearDown() override { app_clock_freeze(false); }

    void start(const std::map<std::string, std::optional<std::string>> &set = {},
               const std::map<std::string, harness::StoreVarFlags> &flags = {})
    {
        phone = std::make_unique<Phone>(shipped_vars(set, flags));
        ASSERT_TRUE(phone->started);
        app_clock_freeze(true);
        // voipd's first datagram gives phonectl its address; registered.
        phone->line("SVRD");
        ASSERT_NE(phonectl.audio, nullptr);
        ASSERT_STREQ(phone->state(), "IDLE");
        phone->display->clear();
    }
    // A key frame (its event in the current state) and the loop turned.
    void key(const std::string &k)
    {
        ASSERT_TRUE(phone->display->send('K', k, 0));
        settle();
    }
    void keys(const std::string &ks)
    {
        for (char c : ks)
            key(std::string(1, c));
    }
    void input(const std::string &text)
    {
        ASSERT_TRUE(phone->display->send('I', text, 0));
        settle();
    }
    // Turns the loop until the display stand-in's frames stop coming.
    void settle()
    {
        size_t before = phone->display->frames().size();
        for (int quiet = 0, i = 0; quiet < 4 && i < 200; i++) {
            phone->turn(2);
            usleep(3000);
            size_t now = phone->display->frames().size();
            quiet = now == before ? quiet + 1 : 0;
            before = now;
        }
    }
    // A text from voipd, and the loop turned until the screens are out.
    void from_voipd(const std::string &text)
    {
        phone->line(text);
        settle();
    }
    void advance(int ms)
    {
        app_clock_advance(ms);
        settle();
    }
    // The commands voipd received so far (the newline and a dial string's
    // terminator taken off).
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        phone->turn(2);
        struct pollfd p = {phone->voipd->fd(), POLLIN, 0};
        while (poll(&p, 1, 20) > 0) {
            std::string c = phone->voipd->receive(100ms).value_or("");
            while (!c.empty() && (c.back() == '\n' || c.back() == '\0'))
                c.pop_back();
            out.push_back(c);
        }
        return out;
    }
    std::string joined() { return join(commands()); }
    static std::string join(const std::vector<std::string> &v)
    {
        std::string s;
        for (const std::string &c : v)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
    std::string value(const std::string &name) { return phone->store->value(name).value_or("<unset>"); }
    // Frames of one code on every connection, in order.
    std::vector<std::string> frames(char code)
    {
        std::vector<std::string> out;
        for (const auto &f : phone->display->frames())
            if (f.code == code)
                out.push_back(f.payload);
        return out;
    }
    // From idle, off hook without digits: the dialling screen.
    void off_hook()
    {
        load_idle(&phonectl, -1);
        ui_client_emit_event(&phonectl.head, "OnDialOut", nullptr);
        settle();
        ASSERT_STREQ(phone->state(), "AWAITING INPUT");
    }
    std::unique_ptr<Phone> phone;
};
