// The handset's dialling rig for tests and benchmarks across programs:
// supd runs dispd, phonectl (its clock twice as fast), vgw and voipd on
// devsim's devices; voipd registers at Kamailio; a sipp called party takes
// the calls; keys are typed at devsim's keypad as raw key codes.
#pragma once

#include "datagram_client.h"
#include "frame_check.h"
#include "handset_rig.h"
#include "harness.h"
#include "netns.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dialling_rig {

using namespace std::chrono_literals;

using namespace handset::keys;
using handset::digit_key;

// phonectl's clock runs twice as fast: its 5 s auto-dial takes 2.5 s.
const char *const services = R"(service vgw
exec vgw

service voipd
exec voipd --no-ui --ui /tmp/.phonectl --vgw /tmp/vgw0 -s 127.0.0.1:5070 -u 1001 -l 1001 -p secret -e 60

service dispd
exec dispd

service phonectl
exec phonectl-scaled
depends dispd

service reboot
exec reboot
)";

// A phone book whose first used entry (record 4) holds `number`.
std::string phone_book(const std::string &number)
{
    std::string f(201 * 256, '\0');
    memcpy(&f[0], "PHNBOOK", 8);
    f[10] = 4;
    f[4 * 256] = 1, f[4 * 256 + 4] = 4;
    memcpy(&f[4 * 256 + 40], number.data(), number.size());
    return f;
}

struct Invite {
    std::string user, from;
    double at = 0;  // when the called party took it, seconds of the wall clock
};

// The phone on devsim under supd, Kamailio, and sipp as the called party
// on 127.0.0.1:5080 that refuses every call busy. Call start() inside a
// network namespace of the caller's own; a step that fails returns false
// and says why in `failure`.
class DiallingRig {
public:
    std::string failure;

    bool fail(const std::string &why)
    {
        failure = why;
        return false;
    }
    bool start()
    {
        root = std::make_unique<harness::Root>(true);
        root->write_file("/etc/resolv.conf", "");
        root->write_file("/etc/hosts", "127.0.0.1 localhost\n");
        root->write_file("/etc/test-svc.conf", services);
        root->write_file("/usr/bin/phonectl-scaled",
                         "#!/bin/sh\nPHONE_CLOCK_SCALE=2 exec \"$PHONE_ROOT/usr/bin/phonectl\" \"$@\"\n");
        chmod(root->at("/usr/bin/phonectl-scaled").c_str(), 0755);
        root->write_file("/var/lib/voipd/phonebook.db", phone_book("7788"));
        std::filesystem::create_directories(root->at("/usr/au/digit"));
        std::string sounds = "sox -n -r 8000 -c 1 -e a-law " + root->at("/usr/au/alarm2.au") + " synth 0.4 sine 620";
        for (char d = '0'; d <= '9'; d++)
            sounds += " && sox -n -r 8000 -c 1 -e a-law " + root->at(std::string("/usr/au/digit/") + d + ".au") +
                      " synth 0.2 sine " + std::to_string(400 + (d - '0') * 50);
        sounds += " && sox -n -r 8000 -c 1 -e a-law " + root->at("/usr/au/digit/dot.au") + " synth 0.2 sine 1000";
        if (!harness::sh(sounds))
            return fail("sox");
        std::filesystem::create_symlink("/proc", root->at("/proc"));
        devsim = std::make_unique<harness::Devsim>(*root);
        if (!devsim->ready())
            return fail("devsim");
        kamailio = harness::start_kamailio(*root, harness::source_path("tests/tests/data/kamailio_dialling.cfg"));
        if (!harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms))
            return fail("kamailio");
        called = root->start({"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/called_busy.xml"), "-i",
                              "127.0.0.1", "-p", "5080", "-m", "1000", "-nostdin", "-trace_msg", "-message_file",
                              root->at("/tmp/called.msg")},
                             {}, "called");
        if (!start_supd())
            return false;
        if (store->request("USER_CMD_ENABLE=1", 1000ms) != "!OK")
            return fail("the store");
        if (!harness::svcctl(*root, "start dispd phonectl vgw voipd\n") || !registered())
            return fail("not registered:\n" + log());
        return true;
    }

    // supd and the store client.
    bool start_supd()
    {
        supd = root->start({"supd", "/etc/test-svc.conf"});
        if (!root->wait_for("/tmp/svcctl"))
            return fail("no supd");
        store = std::make_unique<harness::DatagramClient>(*root, "/tmp/.syscfg-server");
        return true;
    }
    std::string log() { return root->read_file("/tmp/log/supd.test.log"); }
    // Registered through the phonectl and voipd running now, the idle
    // screen drawn.
    bool registered()
    {
        return harness::eventually([&] {
            pid_t voipd = harness::find_program("voipd", root->path());
            std::string text = log();
            size_t restart = text.rfind("phonectl_init()");
            // voipd takes calls once it has its media gateway.
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return linked != std::string::npos && linked > text.rfind("voipd: number:1001") && voipd > 0 &&
                   store->request("?GK_REG", 500ms) == ">REGISTERED" && restart != std::string::npos &&
                   text.find("current pbx mode", restart) != std::string::npos &&
                   text.find("ui client load state: IDLE", restart) != std::string::npos;
        }, 40000ms) && harness::eventually([&] {
            // The idle screen once it stays as it is.
            std::vector<uint8_t> frame = golden::shown(*devsim), last = idle;
            idle = handset::below_title(frame);
            return frame.size() == 61440 && idle == last;
        });
    }
    void press(int code) { devsim->key(code); }
    void type(const std::string &keys)
    {
        for (char c : keys)
            press(digit_key(c));
    }
    // From the idle screen: the first key takes the phone off hook, the
    // others are typed once the dialling screen is up.
    bool dial(const std::string &keys)
    {
        auto shows_idle = [&] { return handset::below_title(golden::shown(*devsim)) == idle; };
        if (!harness::eventually(shows_idle))
            return fail("not idle");
        press(digit_key(keys[0]));
        // Typed once the display server shows the prompt with its value
        // (they come as several frames).
        if (!settled())
            return fail("no dialling screen");
        type(keys.substr(1));
        return true;
    }
    // Waits until the screen is other than the idle one and stays the same.
    bool settled()
    {
        std::vector<uint8_t> last;
        int same = 0;
        return harness::eventually([&] {
            std::vector<uint8_t> now = handset::below_title(golden::shown(*devsim));
            same = now == last && now != idle ? same + 1 : 0;
            last = now;
            return same >= 10;
        });
    }
    // SND or STO: the press and its release.
    void click(int down, int up)
    {
        press(down);
        press(up);
    }
    int count(const std::string &what) { return int(harness::occurrences(log(), what)); }
    // Waits until `what` appears in the log once more than `before` times.
    bool logged(const std::string &what, int before, std::chrono::milliseconds timeout = 10000ms)
    {
        return harness::eventually([&] { return count(what) > before; }, timeout);
    }
    // The INVITEs the called party received, in order.
    std::vector<Invite> invites()
    {
        std::vector<Invite> out;
        std::ifstream f(root->at("/tmp/called.msg"));
        double at = 0;
        for (std::string line; std::getline(f, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("-----", 0) == 0) {
                // "----- 2026-12-26 22:01:23.097496": when sipp took it.
                struct tm tm = {};
                size_t stamp = line.find_first_not_of("- ");
                const char *rest =
                    stamp == std::string::npos ? nullptr : strptime(&line[stamp], "%Y-%m-%d %H:%M:%S", &tm);
                tm.tm_isdst = -1;
                if (rest)
                    at = double(mktime(&tm)) + (*rest == '.' ? atof(rest) : 0);
            } else if (line.rfind("INVITE sip:", 0) == 0) {
                out.push_back({line.substr(11, line.find_first_of("@;> ", 11) - 11), "", at});
            } else if (!out.empty() && out.back().from.empty() && strncasecmp(line.c_str(), "From:", 5) == 0) {
                out.back().from = line.substr(line.find_first_not_of(' ', 5));
            }
        }
        return out;
    }
    // The next INVITE after the first `seen` ones.
    std::optional<Invite> next_invite(size_t seen, std::chrono::milliseconds timeout = 15000ms)
    {
        std::optional<Invite> got;
        harness::eventually([&] {
            auto all = invites();
            if (all.size() > seen && !all[seen].from.empty())
                got = all[seen];
            return got.has_value();
        }, timeout);
        return got;
    }
    // END after the busy call: the idle screen again.
    bool end_call()
    {
        int idles = count("ui client load state: IDLE");
        press(key_end);
        return logged("ui client load state: IDLE", idles) || fail("no idle screen after END");
    }
    bool restart_phonectl()
    {
        int inits = count("phonectl_init()");
        pid_t pid = harness::find_program("phonectl", root->path());
        if (pid <= 0 || kill(pid, SIGKILL) != 0 || !logged("phonectl_init()", inits, 20000ms) || !registered())
            return fail("phonectl not back:\n" + log());
        return true;
    }
    std::string value(const std::string &name) { return store->request("?" + name, 1000ms); }

    std::unique_ptr<harness::Root> root;
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process kamailio, called, supd;
    std::unique_ptr<harness::DatagramClient> store;
    std::vector<uint8_t> idle;  // the registered idle screen below the title
};

} // namespace dialling_rig
