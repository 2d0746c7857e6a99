// devsim's model of the DSP's conference bridge: the DSP nodes that
// request 26 connected (value 1) share the handset. The first node
// connected carries the handset: its capture source is the microphone and
// its payload log is the earpiece. While two or more nodes are connected,
// each connected node sends the microphone mixed with what the other
// connected nodes play, and the earpiece gets the mix of everything they
// play. Only G.711 frames are mixed; other frame types pass unchanged.
#include "devsim.h"
#include "g711.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace {

constexpr size_t max_queued = 800;  // 100 ms: a late consumer drops the oldest

// Samples that `consumer` has still to take from `producer` (the
// microphone is the producer null; the earpiece the consumer null).
using queue_key = std::pair<const devsim_device *, const devsim_device *>;

struct bridge {
    std::vector<devsim_device *> members;
    std::map<queue_key, std::deque<int>> queues;
};

bridge &the_bridge()
{
    static bridge b;
    return b;
}

bool member(const bridge &b, const devsim_device *dev)
{
    return std::find(b.members.begin(), b.members.end(), dev) != b.members.end();
}

bool mixing(const bridge &b, const devsim_device *dev)
{
    return b.members.size() >= 2 && member(b, dev);
}

void push(bridge &b, queue_key key, const std::vector<int> &samples)
{
    std::deque<int> &q = b.queues[key];
    q.insert(q.end(), samples.begin(), samples.end());
    while (q.size() > max_queued)
        q.pop_front();
}

// Adds the next `into.size()` samples of the queue, or nothing when it
// holds fewer.
void take(bridge &b, queue_key key, std::vector<int> &into)
{
    std::deque<int> &q = b.queues[key];
    if (q.size() < into.size())
        return;
    for (int &v : into) {
        v += q.front();
        q.pop_front();
    }
}

std::vector<int> decode(int law, const std::vector<uint8_t> &codes)
{
    std::vector<int> out;
    for (uint8_t c : codes)
        out.push_back(law == 0 ? ulaw2linear(c) : alaw2linear(c));
    return out;
}

std::vector<uint8_t> encode(int law, const std::vector<int> &samples)
{
    std::vector<uint8_t> out;
    for (int v : samples) {
        int pcm = std::clamp(v, -32768, 32767);
        out.push_back(law == 0 ? linear2ulaw(pcm) : linear2alaw(pcm));
    }
    return out;
}

} // namespace

void devsim_bridge_connect(devsim_device &dev, bool connected)
{
    bridge &b = the_bridge();
    if (connected == member(b, &dev))
        return;
    if (connected) {
        b.members.push_back(&dev);
    } else {
        b.members.erase(std::find(b.members.begin(), b.members.end(), &dev));
        for (auto it = b.queues.begin(); it != b.queues.end();)
            it = it->first.first == &dev || it->first.second == &dev ? b.queues.erase(it) : std::next(it);
    }
    if (b.members.size() < 2)
        b.queues.clear();
}

bool devsim_bridge_capture(devsim_device &dev, int type, std::vector<uint8_t> &payload,
                           std::vector<uint8_t> &earpiece)
{
    bridge &b = the_bridge();
    if ((type != 0 && type != 1) || !mixing(b, &dev))
        return false;
    std::vector<int> out(payload.size(), 0);
    devsim_device *handset = b.members.front();
    if (&dev == handset) {
        std::vector<int> mic = decode(type, payload);
        for (devsim_device *other : b.members)
            if (other != handset)
                push(b, {other, nullptr}, mic);
        out = mic;
        std::vector<int> heard(payload.size(), 0);
        for (devsim_device *player : b.members)
            take(b, {nullptr, player}, heard);
        earpiece = encode(type, heard);
    } else {
        take(b, {&dev, nullptr}, out);
    }
    for (devsim_device *player : b.members)
        if (player != &dev)
            take(b, {&dev, player}, out);
    payload = encode(type, out);
    return true;
}

bool devsim_bridge_play(devsim_device &dev, int type, const std::vector<uint8_t> &payload)
{
    bridge &b = the_bridge();
    if ((type != 0 && type != 1) || !mixing(b, &dev))
        return false;
    std::vector<int> samples = decode(type, payload);
    push(b, {nullptr, &dev}, samples);
    for (devsim_device *other : b.members)
        if (other != &dev)
            push(b, {other, &dev}, samples);
    return true;
}
