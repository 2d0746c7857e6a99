// The device interface against devsim and against plain files.
#include "device.h"
#include "devproto.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A device descriptor closed with the test.
struct Node {
    int fd;
    explicit Node(int f) : fd(f) {}
    ~Node()
    {
        // A failed open leaves a negative descriptor here, which must not be passed on to
        // device_close.
        if (fd >= 0)
            device_close(fd);
    }
};

// Two lower-case digits per byte, so 0x0a gives "0a". Devsim's records use the same form, which
// lets the tests compare them as text, and its send command is given it as input.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Needs POLLIN itself: a descriptor that reports only a hangup or an error wakes poll but counts
// as not readable.
bool readable_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

class DeviceTest : public ::testing::Test {
protected:
    // The root comes first because in_root is built from it; members are destroyed in reverse, so
    // in_root also ends before the root does.
    harness::Root root;
    harness::InRoot in_root{root};
};

TEST_F(DeviceTest, WatchdogKicksAreCountedTimedAndRecorded)
{
    harness::Devsim devsim(root, {"/dev/watchdog"});
    ASSERT_TRUE(devsim.ready());
    {
        Node wd(device_open("/dev/watchdog", O_RDWR));
        ASSERT_GE(wd.fd, 0) << strerror(errno);
        const unsigned char one = 1;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(device_write(wd.fd, &one, 1), 1);
            // Recorded before the pause: the next kick reaches devsim at
            // least 20 ms after this one however late devsim runs.
            ASSERT_TRUE(harness::eventually([&] { return devsim.count("watchdog", "write") == i + 1; }));
            usleep(20000);
        }
        int dummy = 0;
        EXPECT_EQ(device_ioctl(wd.fd, WDIOC_KEEPALIVE, &dummy, sizeof dummy), 0);
        // Three writes and the keepalive request make four kicks, while the write count stays at
        // three. The detail of the last kick tells its source: "ioctl" here, the written byte for
        // the others.
        EXPECT_TRUE(harness::eventually([&] { return devsim.count("watchdog", "kick") == 4; }));
        EXPECT_EQ(devsim.count("watchdog", "write"), 3);
        EXPECT_EQ(devsim.last("/dev/watchdog", "write"), "01");
        EXPECT_EQ(devsim.last("/dev/watchdog", "kick"), "ioctl");

        std::vector<long> t = devsim.times("watchdog", "kick");
        ASSERT_EQ(t.size(), 4u);
        // Compares only the kicks made by writes: the gaps between the first and second and
        // between the second and third. The bound of 15 ms leaves 5 ms of slack below the 20 ms
        // pause.
        for (size_t i = 1; i < 3; i++)
            EXPECT_GE(t[i] - t[i - 1], 15) << "kick " << i;

        // The watchdog opens once at a time, as the driver allows.
        errno = 0;
        // The first descriptor is still open in this block, so the second open has to be refused.
        EXPECT_EQ(device_open("/dev/watchdog", O_RDWR), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    // The end of the block closed the descriptor, but devsim learns of it a little later. Opening
    // again before the close is recorded could still meet EBUSY.
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("watchdog", "close") == 1; }));
    Node again(device_open("/dev/watchdog", O_RDWR));
    EXPECT_GE(again.fd, 0) << strerror(errno);

    std::string log = root.read_file("/var/log/devsim/watchdog.log");
    EXPECT_NE(log.find(" open rw\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" kick 01\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" busy rw\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" close\n"), std::string::npos) << log;
}

TEST_F(DeviceTest, InjectedKeysArriveOneEventPerReadInOrder)
{
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    // The result is the number of opens the key was delivered to: 0 here, 1 once the keypad is
    // open below. A key sent to nobody is not kept either, as the first read after the open shows
    // by failing with EAGAIN.
    EXPECT_EQ(devsim.key(0x11), 0) << "nobody reads the keypad yet";

    Node kbd(device_open("/dev/kbd", O_RDONLY | O_NONBLOCK));
    ASSERT_GE(kbd.fd, 0) << strerror(errno);
    unsigned char code[4];
    EXPECT_EQ(device_read(kbd.fd, code, sizeof code), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Enter pressed and released, then the hold key.
    for (int c : {0x11, 0x91, 0x03})
        EXPECT_EQ(devsim.key(c), 1);
    for (int expected : {0x11, 0x91, 0x03}) {
        ASSERT_TRUE(readable_within(kbd.fd, 2000));
        // The buffer has room for four codes and up to three are waiting, yet each read must
        // return exactly one.
        ASSERT_EQ(device_read(kbd.fd, code, sizeof code), 1);
        EXPECT_EQ(code[0], expected);
    }
    EXPECT_FALSE(readable_within(kbd.fd, 50));

    // Opened for reading only.
    EXPECT_EQ(device_write(kbd.fd, code, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // Key codes are single bytes, so 256 is the first value out of range. Comparing rfind at
    // position 0 with 0 tests that the reply starts with "error".
    EXPECT_EQ(devsim.command("key 256").rfind("error", 0), 0u);
}

TEST_F(DeviceTest, BlockingReadWaitsForTheNextKey)
{
    harness::Devsim devsim(root, {"/dev/kbd"});
    ASSERT_TRUE(devsim.ready());
    Node kbd(device_open("/dev/kbd", O_RDONLY));
    ASSERT_GE(kbd.fd, 0);
    // The child sends the key after 100 ms, which gives the parent time to block in device_read.
    // It leaves through _exit so that the destructors of the devsim and root objects it inherited
    // do not run a second time.
    pid_t child = fork();
    if (child == 0) {
        usleep(100000);
        devsim.key(0x22);
        _exit(0);
    }
    unsigned char code = 0;
    EXPECT_EQ(device_read(kbd.fd, &code, 1), 1);
    EXPECT_EQ(code, 0x22);
    waitpid(child, nullptr, 0);
}

// One request and what must be seen on both sides of it: the caller's result, errno and argument
// bytes, and the record devsim keeps.
struct IoctlCase {
    const char *name;
    const char *node;
    unsigned long request;
    std::vector<uint8_t> arg;    // bytes passed; empty: the value form with `value`
    unsigned long value;
    const char *script;          // devsim "answer" command, or nullptr
    int result;                  // -1: fails with `error`
    int error;
    std::vector<uint8_t> out;    // the argument after the call
    const char *record_event;
    const char *record;          // devsim's detail of the last such event
};

// Arguments are raw little-endian bytes: 159 is 9f 00 00 00, and the gpio row is pin 23 as four
// bytes followed by level 1, recorded as event "pin:23" with detail "1". The first row fills its
// buffer with 0xff so that the zeros after "140" can only come from the reply. A scripted -38
// stays -38 in the record but reaches the caller as -1 with errno ENOSYS.
const IoctlCase ioctl_cases[] = {
    {"chip name into a larger buffer", "/dev/vpdsp0", 0x80045608, std::vector<uint8_t>(8, 0xff), 0, nullptr, 0, 0,
     {'1', '4', '0', 0, 0, 0, 0, 0}, "ioctl:0x80045608", "bytes ffffffffffffffff -> 0 out 3134300000000000"},
    {"alias node reaches the same device", "/dev/vpdsp", 0x40045609, {0x28, 0x00, 0x01, 0x00}, 0, nullptr, 0, 0,
     {0x28, 0x00, 0x01, 0x00}, "ioctl:0x40045609", "bytes 28000100 -> 0"},
    {"scripted failure", "/dev/vpdspctl", 0x40045653, {0x01, 0x02, 0, 0}, 0, "answer vpdspctl0 0x40045653 -38", -1,
     ENOSYS, {0x01, 0x02, 0, 0}, "ioctl:0x40045653", "bytes 01020000 -> -38"},
    {"scripted out bytes", "/dev/vpdspctl", 0x40045652, {0x22, 0x00, 0, 0}, 0,
     "answer vpdspctl0 0x40045652 0 2200ab12", 0, 0, {0x22, 0x00, 0xab, 0x12}, "ioctl:0x40045652",
     "bytes 22000000 -> 0 out 2200ab12"},
    {"value form", "/dev/audio", 0x3736, {}, 5, nullptr, 0, 0, {}, "ioctl:0x3736", "value 5 -> 0"},
    {"gpio line level", "/dev/gpio", 1, {23, 0, 0, 0, 1}, 0, nullptr, 0, 0, {23, 0, 0, 0, 1}, "pin:23", "1"},
    {"display request", "/dev/glcd", 161, {0, 0, 0, 0, 159, 0, 0, 0}, 0, nullptr, 0, 0, {0, 0, 0, 0, 159, 0, 0, 0},
     "ioctl:161", "bytes 000000009f000000 -> 0"},
};

TEST_F(DeviceTest, IoctlsCarryArgumentsBothWaysAndAreRecorded)
{
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    for (const IoctlCase &c : ioctl_cases) {
        SCOPED_TRACE(c.name);
        if (c.script) {
            ASSERT_EQ(devsim.command(c.script), "ok");
        }
        Node dev(device_open(c.node, O_RDWR | O_NONBLOCK));
        ASSERT_GE(dev.fd, 0) << strerror(errno);
        std::vector<uint8_t> arg = c.arg;
        errno = 0;
        // An empty argument selects the value form. The call may change arg, which is why it works
        // on a copy of the table's bytes.
        int r = arg.empty() ? device_ioctl_value(dev.fd, c.request, c.value)
                            : device_ioctl(dev.fd, c.request, arg.data(), arg.size());
        EXPECT_EQ(r, c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(hex(arg), hex(c.out));
        // The reply comes after the record: no waiting needed.
        EXPECT_EQ(devsim.last(c.node, c.record_event), c.record);
    }
}

// Requests whose result the caller does not use are not waited for: devsim
// records each one, in order, before a frame written after them, and a
// request that does wait still gets its own answer.
TEST_F(DeviceTest, RequestsWithoutAReplyKeepTheirOrderBeforeLaterFramesAndAnswers)
{
    harness::Devsim devsim(root, {"/dev/glcd"});
    ASSERT_TRUE(devsim.ready());
    // Request 2 is made to fail with -5, which is EIO. The calls without a reply must still return
    // 0, while the waiting call near the end must return -1 with that error.
    ASSERT_EQ(devsim.command("answer glcd 2 -5"), "ok");
    Node glcd(device_open("/dev/glcd", O_RDWR));
    ASSERT_GE(glcd.fd, 0);
    const int runs = 200;
    const int current[3] = {171, 74, 203};
    for (int i = 0; i < runs; i++) {
        ASSERT_EQ(device_ioctl_noreply(glcd.fd, 14, current, sizeof current), 0);
        // A failing answer is not waited for either.
        ASSERT_EQ(device_ioctl_value_noreply(glcd.fd, 2, i % 2), 0);
    }
    std::vector<uint8_t> frame(160 * 128 * 3, 0x2a);
    ASSERT_EQ(device_write(glcd.fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    // Requests on this open are handled in order, so once the frame is recorded all 400 requests
    // sent before it have been too.
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") == 1; }));
    int area[4] = {0, 159, 0, 127};
    EXPECT_EQ(device_ioctl(glcd.fd, 161, area, sizeof area), 0) << strerror(errno);
    EXPECT_EQ(device_ioctl_value(glcd.fd, 2, 1), -1);
    EXPECT_EQ(errno, EIO);

    EXPECT_EQ(devsim.count("glcd", "ioctl:14"), runs);
    // The 200 requests without a reply and the one that waited.
    EXPECT_EQ(devsim.count("glcd", "ioctl:2"), runs + 1);
    EXPECT_EQ(devsim.last("glcd", "ioctl:14"), "bytes ab0000004a000000cb000000 -> 0");
    // The full sequence is one open, 200 pairs of requests, the frame and the two waiting
    // requests: 404 events. The log file writes request numbers in hex, so 14 appears as 0xe and
    // 161 as 0xa1, although the count and last queries above take decimal.
    std::vector<std::string> want = {"open"};
    for (int i = 0; i < runs; i++) {
        want.push_back("ioctl:0xe");
        want.push_back("ioctl:0x2");
    }
    want.insert(want.end(), {"write", "ioctl:0xa1", "ioctl:0x2"});
    std::vector<std::string> order;
    std::istringstream log(root.read_file("/var/log/devsim/glcd.log"));
    std::string ms, client, event, rest;
    // A log line is time, client, event and detail. The getline takes the detail, which may
    // contain spaces, so that the next round starts at a new line.
    while (log >> ms >> client >> event && std::getline(log, rest))
        order.push_back(event);
    EXPECT_EQ(order, want);
}

// Requests sent together still get each its own answer, in order.
TEST_F(DeviceTest, ABatchOfRequestsGetsEachItsOwnAnswer)
{
    harness::Devsim devsim(root, {"/dev/glcd"});
    ASSERT_TRUE(devsim.ready());
    ASSERT_EQ(devsim.command("answer glcd 8 -22"), "ok");
    ASSERT_EQ(devsim.command("answer glcd 12 3"), "ok");
    Node glcd(device_open("/dev/glcd", O_RDWR));
    ASSERT_GE(glcd.fd, 0);
    const int area[4] = {0, 159, 0, 127};
    // Result and error start at 7, which none of the expected answers uses, so a field the batch
    // leaves unwritten shows in the first round. The second request is scripted to fail between
    // two that succeed: its error must not spill over to its neighbours.
    device_request requests[] = {
        {161, area, sizeof area, 0, 7, 7},
        {8, nullptr, 0, 0, 7, 7},
        {12, nullptr, 0, 1, 7, 7},
    };
    // The second round reuses the array and the open, so a reply left over from the first would
    // shift the answers.
    for (int round = 0; round < 2; round++) {
        device_ioctl_batch(glcd.fd, requests, 3);
        EXPECT_EQ(requests[0].result, 0);
        EXPECT_EQ(requests[0].error, 0);
        EXPECT_EQ(requests[1].result, -1);
        EXPECT_EQ(requests[1].error, EINVAL);
        EXPECT_EQ(requests[2].result, 3);
        EXPECT_EQ(requests[2].error, 0);
    }
    // Out of step it would not be: a single request after the batches gets its own answer.
    EXPECT_EQ(device_ioctl_value(glcd.fd, 12, 1), 3);
    EXPECT_EQ(devsim.last("glcd", "ioctl:161"), "bytes 000000009f000000000000007f000000 -> 0");
    EXPECT_EQ(devsim.last("glcd", "ioctl:8"), "value 0 -> -22");
    // One from each of the two rounds and one from the single request.
    EXPECT_EQ(devsim.count("glcd", "ioctl:12"), 3);
}

TEST_F(DeviceTest, FramesTravelWholeBothWays)
{
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    Node ctl(device_open("/dev/vpdspctl", O_RDWR | O_NONBLOCK));
    Node glcd(device_open("/dev/glcd", O_RDWR));
    ASSERT_GE(ctl.fd, 0);
    ASSERT_GE(glcd.fd, 0);

    // A control message of the DSP: a DTMF tone ended.
    std::vector<uint8_t> msg(128, 0);
    msg[0] = 0xe6;
    msg[8] = 1;
    ASSERT_EQ(devsim.command("send /dev/vpdspctl " + hex(msg)), "ok 1");
    ASSERT_TRUE(readable_within(ctl.fd, 2000));
    std::vector<uint8_t> got(256);
    // The buffer is twice the message size: the read returns the one message of 128 bytes and does
    // not wait to fill the rest.
    ASSERT_EQ(device_read(ctl.fd, got.data(), got.size()), 128);
    got.resize(128);
    EXPECT_EQ(got, msg);

    // A whole display frame in one write.
    std::vector<uint8_t> frame(160 * 128 * 3);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so swapped or
    // shifted data would show in the comparison.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(device_write(glcd.fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") == 1; }));
    EXPECT_EQ(devsim.last("glcd", "write"), hex(frame));

    // Larger than devsim takes: refused whole instead of arriving cut.
    std::vector<uint8_t> oversized(DEVPROTO_FRAME_MAX + 1);
    errno = 0;
    EXPECT_EQ(device_write(glcd.fd, oversized.data(), oversized.size()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The media gateway runs the voice codec through one open of the voice
// node while the handset plays a sound through another: the sound's stop
// leaves the codec capturing; the codec's own stop ends it.
TEST_F(DeviceTest, ASoundStopOnTheVoiceNodeLeavesTheCodecOfAnotherOpenRunning)
{
    harness::Devsim devsim(root, {"/dev/vpdsp0:/dev/vpdsp"});
    ASSERT_TRUE(devsim.ready());
    Node codec(device_open("/dev/vpdsp0", O_RDWR | O_NONBLOCK));
    Node sound(device_open("/dev/vpdsp", O_RDWR | O_NONBLOCK));
    ASSERT_GE(codec.fd, 0);
    ASSERT_GE(sound.fd, 0);
    auto set_mode = [](int fd, uint32_t mode) { return device_ioctl(fd, 0x40045609, &mode, sizeof mode); };
    // Reads until nothing is queued, then waits up to 500 ms for a new frame. Without the
    // draining, frames captured before a mode change would pass for capturing that still goes on.
    // The loop ends because the descriptors are non-blocking.
    auto captures = [&](int fd) {
        std::vector<uint8_t> frame(256);
        while (device_read(fd, frame.data(), frame.size()) > 0) {
        }
        return readable_within(fd, 500);
    };
    ASSERT_EQ(set_mode(codec.fd, 0x80000050), 0);
    ASSERT_TRUE(captures(codec.fd));
    // Both modes go through the other open. Devsim must still report the codec's mode, and new
    // frames must still arrive on the codec's descriptor.
    for (uint32_t mode : {0x10028u, 0xff0000u}) {
        ASSERT_EQ(set_mode(sound.fd, mode), 0);
        EXPECT_EQ(devsim.command("dsp vpdsp0 mode"), "ok 0x80000050") << std::hex << mode;
        EXPECT_TRUE(captures(codec.fd)) << std::hex << mode;
    }
    // The same value that had no effect through the other open ends the capture when it comes from
    // the codec's own.
    ASSERT_EQ(set_mode(codec.fd, 0xff0000), 0);
    EXPECT_EQ(devsim.command("dsp vpdsp0 mode"), "ok 0xff0000");
    EXPECT_FALSE(captures(codec.fd));
}

TEST_F(DeviceTest, PlainNodesUseTheSystemCalls)
{
    root.write_file("/dev/watchdog", "");
    Node wd(device_open("/dev/watchdog", O_RDWR));
    ASSERT_GE(wd.fd, 0) << strerror(errno);
    const unsigned char one = 1;
    EXPECT_EQ(device_write(wd.fd, &one, 1), 1);
    EXPECT_EQ(device_write(wd.fd, &one, 1), 1);
    // Both bytes are in the file, one after the other: the writes went to the plain file at its
    // running offset.
    EXPECT_EQ(root.read_file("/dev/watchdog"), std::string("\x01\x01"));
    int arg = 0;
    // A regular file has no watchdog driver behind it, so the system's own ioctl refuses the
    // request with ENOTTY.
    EXPECT_EQ(device_ioctl(wd.fd, WDIOC_KEEPALIVE, &arg, sizeof arg), -1);
    EXPECT_EQ(errno, ENOTTY);

    errno = 0;
    EXPECT_EQ(device_open("/dev/kbd", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DeviceTest, NodeWithoutDevsimFailsLikeADeviceWithoutDriver)
{
    // A socket left behind by a devsim that is gone.
    std::string path = root.at("/dev/kbd");
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file and close does not remove it, so the path exists with nobody
    // listening. The open must report ENXIO, which differs from the ENOENT of a node that is
    // absent.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(s);
    errno = 0;
    EXPECT_EQ(device_open("/dev/kbd", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(DeviceTest, DevsimGoneFailsIoctlsAndEndsReads)
{
    // Held by pointer so that devsim can be ended in the middle of the test while the descriptor
    // stays open.
    auto devsim = std::make_unique<harness::Devsim>(root, std::vector<std::string>{"/dev/vpdspctl"});
    ASSERT_TRUE(devsim->ready());
    Node ctl(device_open("/dev/vpdspctl", O_RDWR));
    ASSERT_GE(ctl.fd, 0);
    devsim.reset();
    int v = 3;
    EXPECT_EQ(device_ioctl(ctl.fd, 0x4004560f, &v, sizeof v), -1);
    EXPECT_EQ(errno, EIO);
    unsigned char buf[128];
    EXPECT_EQ(device_read(ctl.fd, buf, sizeof buf), 0);
    EXPECT_EQ(device_write(ctl.fd, buf, sizeof buf), -1) << "and no SIGPIPE";
}

TEST_F(DeviceTest, UnansweredIoctlEndsTheOpenSoALateReplyIsNotTakenForTheNext)
{
    harness::Devsim devsim(root, {"/dev/vpdspctl"});
    ASSERT_TRUE(devsim.ready());
    ASSERT_EQ(devsim.command("answer vpdspctl 0x4004560f 7"), "ok");
    Node ctl(device_open("/dev/vpdspctl", O_RDWR));
    ASSERT_GE(ctl.fd, 0);
    int v = 3;
    // A stopped process keeps its connection but answers nothing, so device_ioctl has to give up
    // by itself and report EIO.
    devsim.process().signal(SIGSTOP);
    EXPECT_EQ(device_ioctl(ctl.fd, 0x4004560f, &v, sizeof v), -1);
    EXPECT_EQ(errno, EIO);
    devsim.process().signal(SIGCONT);
    errno = 0;
    // Once resumed, devsim may still answer the first request with its scripted 7. This call must
    // fail instead of returning that answer as its own.
    EXPECT_EQ(device_ioctl(ctl.fd, 0x4004560f, &v, sizeof v), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(harness::eventually([&] { return devsim.clients("vpdspctl") == 0; }));
    // The ended connection makes the descriptor readable and the read returns 0, so a program
    // waiting in poll finds out.
    ASSERT_TRUE(readable_within(ctl.fd, 2000));
    unsigned char buf[128];
    EXPECT_EQ(device_read(ctl.fd, buf, sizeof buf), 0);
}

TEST_F(DeviceTest, DevsimStopsOnSigtermAndRemovesItsSockets)
{
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    struct stat st;
    // Shows that the socket was there beforehand; otherwise its absence after the exit would prove
    // nothing.
    ASSERT_EQ(stat(root.at("/dev/kbd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    devsim.process().signal(SIGTERM);
    int status = devsim.process().wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char *node : {"/dev/kbd", "/dev/vpdsp", "/dev/watchdog", "/tmp/devsim.ctl"})
        EXPECT_NE(access(root.at(node).c_str(), F_OK), 0) << node;
}

TEST_F(DeviceTest, DevsimRefusesWithoutRootAndLeavesFilesAlone)
{
    harness::Process unrooted = root.start({"devsim"}, {"PHONE_ROOT="}, "devsim-unrooted");
    int status = unrooted.wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // An ordinary file already stands where the node's socket would go. Devsim must exit with
    // status 1 and leave its content as it was.
    root.write_file("/dev/kbd", "keep me");
    harness::Process clash = root.start({"devsim", "/dev/kbd"}, {}, "devsim-clash");
    status = clash.wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(root.read_file("/dev/kbd"), "keep me");
}

TEST_F(DeviceTest, ControlCommandErrors)
{
    harness::Devsim devsim(root, {"/dev/kbd", "/dev/gpio"});
    ASSERT_TRUE(devsim.ready());
    // The two rejected numbers lie at the edges of a 32-bit int: -2147483648 has no positive
    // counterpart, and 4294967296 would become 0 if cut to 32 bits. An event that never happened
    // counts as 0, but asking for its last detail is an error.
    const std::pair<const char *, const char *> cases[] = {
        {"ping", "ok"},
        {"nodes", "ok kbd gpio"},
        {"frobnicate", "error unknown command"},
        {"count /dev/watchdog kick", "error no such node"},
        {"count kbd", "error usage: count NODE EVENT"},
        {"send kbd 0g", "error usage: send NODE HEX"},
        {"last gpio pin:3", "error no pin:3"},
        {"answer gpio x 0", "error usage: answer NODE REQUEST RESULT [HEX]"},
        {"answer gpio 1 -2147483648", "error usage: answer NODE REQUEST RESULT [HEX]"},
        {"answer gpio 1 4294967296", "error usage: answer NODE REQUEST RESULT [HEX]"},
        {"count kbd ioctl:1", "ok 0"},
    };
    for (const auto &[line, reply] : cases)
        EXPECT_EQ(devsim.command(line), reply) << line;
}

} // namespace
