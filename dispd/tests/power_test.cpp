// Display power on the test clock: dim at 30 s, off at 60 s, on again at a
// key or a client's word, locked displays only dim; devsim's record of the
// display requests shows each step.
#include "dispd_fixture.h"

#include "power.h"

#include <fstream>
#include <sstream>

namespace dispd_test {
namespace {

const std::string on = "on", off = "off", full = "full", low = "low";

class Power : public Dispd {
protected:
    // The power requests (2: on/off, 14: drive current) devsim saw since
    // the last call, as words.
    std::vector<std::string> power_steps()
    {
        // The power requests get no answer, so nothing tells when devsim has
        // logged them; it serves every request sent before a command first.
        EXPECT_EQ(devsim->command("ping"), "ok");
        std::ifstream log(root.at("/var/log/devsim/glcd.log"));
        std::vector<std::string> steps;
        std::string line;
        size_t n = 0;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string ms, client, event, kind, arg;
            words >> ms >> client >> event >> kind >> arg;
            std::string step;
            if (event == "ioctl:0x2")
                step = arg == "1" ? on : arg == "0" ? off : "2:" + arg;
            else if (event == "ioctl:0xe")
                step = arg == "ab0000004a000000cb000000" ? full : arg == "110000001100000011000000" ? low : "14:" + arg;
            else
                continue;
            if (n++ >= seen)
                steps.push_back(step);
        }
        seen = n;
        return steps;
    }
    size_t seen = 0;
};

using Steps = std::vector<std::string>;

TEST_F(Power, DimOffAndBackOnAKey)
{
    EXPECT_EQ(power_steps(), (Steps{on, full, on, full})) << "start-up: on at full brightness";
    advance(29999);
    EXPECT_EQ(power_steps(), Steps{});
    advance(1);
    EXPECT_EQ(power_steps(), Steps{low}) << "dimmed after 30 s";
    EXPECT_EQ(oled_step(), 1);
    advance(30000);
    EXPECT_EQ(power_steps(), (Steps{low, off})) << "off after 60 s";
    for (int i = 0; i < 4; i++)
        advance(30000);
    EXPECT_EQ(power_steps(), Steps{}) << "off stays off";

    int fd = connect_client();
    key(34);
    EXPECT_EQ(power_steps(), (Steps{full, on, full})) << "a key switches it on";
    EXPECT_EQ(received(fd), std::vector<std::string>{"K0"}) << "and is still delivered";
    advance(29999);
    EXPECT_EQ(power_steps(), Steps{}) << "the key restarted the 30 s";
    advance(1);
    EXPECT_EQ(power_steps(), Steps{low});
}

TEST_F(Power, LockWordsFromClients)
{
    int fd = connect_client();
    power_steps();
    send(fd, 'o', "lock");
    for (int i = 0; i < 3; i++)
        advance(30000);
    EXPECT_EQ(power_steps(), (Steps{low, low, low})) << "locked: dims and stays dimmed";
    EXPECT_EQ(oled_step(), 2);

    send(fd, 'o', "UnLock");
    advance(30000);
    EXPECT_EQ(power_steps(), Steps{low});
    advance(30000);
    EXPECT_EQ(power_steps(), (Steps{low, off})) << "dimmed while locked: off 60 s after unlock";

    struct Word {
        std::string word;
        Steps steps;
    };
    for (const Word &w : {Word{"DISON", {full, on, full}}, Word{"DISCON", {}}, Word{"disoff", {low, off}},
                          Word{"dison", {full, on, full}}, Word{"", {}}}) {
        send(fd, 'o', w.word);
        EXPECT_EQ(power_steps(), w.steps) << w.word;
    }

    // A lock request brings a dimmed or dark display back.
    advance(30000);
    EXPECT_EQ(power_steps(), Steps{low});
    send(fd, 'o', "lock");
    EXPECT_EQ(power_steps(), (Steps{full, on, full})) << "dimmed, then locked";
    send(fd, 'o', "disoff");
    power_steps();
    send(fd, 'o', "LOCK");
    EXPECT_EQ(power_steps(), (Steps{full, on, full})) << "off, then locked";
    send(fd, 'o', "lock");
    EXPECT_EQ(power_steps(), Steps{}) << "already on";
    send(fd, 'o', "unlock");

    // Unlocked and dimmed: off 30 s after the unlock.
    advance(30000);
    power_steps();
    send(fd, 'o', "unlock");
    advance(30000);
    EXPECT_EQ(power_steps(), (Steps{low, off}));
}

} // namespace
} // namespace dispd_test
