/*
 * Makes a test voice, builds the GStreamer command lines that receive or send it as RTP, and reads
 * back what the simulated DSP played. The command builders only return arguments; the caller
 * starts the process. The playback record grows over a test, so a caller takes its size with
 * played_count before sending and passes that as the mark to played_beyond.
 */
#include "gst_peer.h"

#include "netns.h"

#include <algorithm>

namespace vgwtest {

// The last number is the static RTP payload type of the law, 0 for PCMU and 8 for PCMA.
const g711_law pcmu = {"ulaw", "PCMU", "rtppcmudepay", "rtppcmupay", "mulaw", 0};
const g711_law pcma = {"alaw", "PCMA", "rtppcmadepay", "rtppcmapay", "alaw", 8};

bytes make_voice(const harness::Root &root, const std::string &device_path, int low, int high)
{
    // sox runs outside the root and needs the path from root.at(), while read_file below takes the
    // path inside the root.
    if (!harness::sh("sox -n -r 8000 -c 1 -e u-law -t raw " + root.at(device_path) + " synth 1 sine " +
                     std::to_string(low) + " sine " + std::to_string(high)))
        return {};
    std::string v = root.read_file(device_path);
    return bytes(v.begin(), v.end());
}

std::vector<std::string> gst_hearing(const g711_law &law, const std::string &address, int port,
                                     const std::string &file)
{
    // With -e an interrupt ends the stream properly before the program exits. The caps are spelled
    // out because udpsrc cannot tell from bare datagrams what they carry.
    return {"/usr/bin/gst-launch-1.0",
            "-q",
            "-e",
            "udpsrc",
            "address=" + address,
            "port=" + std::to_string(port),
            std::string("caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=") + law.encoding +
                ",payload=" + std::to_string(law.pt),
            "!",
            law.depay,
            "!",
            "filesink",
            "buffer-mode=unbuffered",
            "location=" + file};
}

std::vector<std::string> gst_speaking(const g711_law &law, const std::string &file, const std::string &host, int port,
                                      const std::string &bind_address, int bind_port)
{
    // The raw file has no header, so rawaudioparse is told its format. Equal minimum and maximum
    // times of 20000000 ns pin each packet to 20 ms, 160 codes.
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0",
                                     "-q",
                                     "filesrc",
                                     "location=" + file,
                                     "!",
                                     "rawaudioparse",
                                     std::string("format=") + law.raw_format,
                                     "sample-rate=8000",
                                     "num-channels=1",
                                     "!",
                                     law.pay,
                                     "min-ptime=20000000",
                                     "max-ptime=20000000",
                                     "!",
                                     "udpsink",
                                     "host=" + host,
                                     "port=" + std::to_string(port)};
    // bind_port counts only together with an address; without one it is ignored.
    if (!bind_address.empty())
        argv.insert(argv.end(), {"bind-address=" + bind_address, "bind-port=" + std::to_string(bind_port)});
    return argv;
}

namespace {

std::string payload_record(const harness::Root &root, const std::string &node)
{
    return root.read_file("/var/log/devsim/" + node + ".payload");
}

}  // namespace

size_t played_count(const harness::Root &root, const std::string &node) { return payload_record(root, node).size(); }

bytes played_beyond(const harness::Root &root, const std::string &node, size_t mark, size_t count,
                    std::chrono::milliseconds timeout)
{
    std::string played;
    harness::eventually([&] {
        played = payload_record(root, node);
        // Each look reads the whole record afresh, so the first mark bytes are cut off again every
        // time. A record shorter than the mark leaves nothing.
        played.erase(0, std::min(mark, played.size()));
        return played.size() >= count;
    }, timeout);
    // A timeout is not reported: the caller gets fewer than count bytes, and it may also get more.
    return bytes(played.begin(), played.end());
}

}  // namespace vgwtest
