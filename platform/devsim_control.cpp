// The text commands of devsim's control socket: one command per line, one
// reply line each, "ok ..." or "error <reason>".
//
//   ping                               ok
//   nodes                              ok <device> ...
//   key CODE                           a key event (one byte) from every keypad; ok <clients reached>
//   send NODE HEX                      a frame from the device to each of its clients; ok <clients reached>
//   answer NODE REQUEST RESULT [HEX]   from now on REQUEST answers RESULT (>= 0, with the argument
//                                      bytes HEX when given) or fails with errno -RESULT; ok
//   count NODE EVENT                   ok <how often EVENT happened>
//   times NODE EVENT                   ok <ms> ...   (devsim's monotonic clock)
//   last NODE EVENT                    ok <detail of the last one>
//   clients NODE                       ok <opens now>
//   reset NODE                         forget what was recorded; ok
//   dsp NODE ...                       the DSP node's own commands (devsim_dsp.cpp)
//   gpio NODE line N                   ok <level of line N> (devsim_audio.cpp)
//
// NODE is a device node ("/dev/kbd") or its name ("kbd"). EVENT is one of
// open, close, write, ioctl, ioctl:REQUEST, send, drop, and per kind: kick
// (watchdog), pin:LINE (gpio), gain:CGC, gain:VGC, gain:AFEGC (dspctl).
#include "devsim.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

std::vector<std::string_view> split(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            i++;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool parse_number(std::string_view text, long long &value)
{
    std::string s(text);
    if (s.empty())
        return false;
    char *end;
    errno = 0;
    if (s[0] == '-')
        value = strtoll(s.c_str(), &end, 0);
    else
        value = static_cast<long long>(strtoull(s.c_str(), &end, 0));
    return errno == 0 && *end == '\0';
}

devsim_device *find_device(std::vector<std::unique_ptr<devsim_device>> &devices, std::string_view node)
{
    for (auto &dev : devices) {
        if (dev->name == node)
            return dev.get();
        for (const std::string &path : dev->paths)
            if (path == node)
                return dev.get();
    }
    return nullptr;
}

// "ioctl:26" and "ioctl:0x1a" name one event.
bool event_name(std::string_view word, std::string &name)
{
    if (word.starts_with("ioctl:")) {
        long long request;
        if (!parse_number(word.substr(6), request))
            return false;
        name = devsim_request_name(static_cast<uint64_t>(request));
        return true;
    }
    name = word;
    return true;
}

std::string ok(const std::string &rest = "")
{
    return rest.empty() ? "ok" : "ok " + rest;
}

std::string error(const std::string &reason)
{
    return "error " + reason;
}

std::string run_key(std::vector<std::unique_ptr<devsim_device>> &devices, const std::vector<std::string_view> &w)
{
    long long code;
    if (w.size() != 2 || !parse_number(w[1], code) || code < 0 || code > 255)
        return error("usage: key CODE");
    uint8_t byte = static_cast<uint8_t>(code);
    int reached = 0;
    bool any = false;
    for (auto &dev : devices) {
        if (std::string_view(dev->kind->name) == "keypad") {
            any = true;
            reached += devsim_send(*dev, std::span<const uint8_t>(&byte, 1));
        }
    }
    return any ? ok(std::to_string(reached)) : error("no keypad");
}

std::string run_answer(devsim_device &dev, const std::vector<std::string_view> &w)
{
    long long request, result;
    // A failure is an errno (1 to 4095), as the system call returns it.
    if (w.size() < 4 || w.size() > 5 || !parse_number(w[2], request) || !parse_number(w[3], result) ||
        result < -4095 || result > INT_MAX)
        return error("usage: answer NODE REQUEST RESULT [HEX]");
    devsim_answer answer;
    answer.result = static_cast<int>(result);
    if (w.size() == 5) {
        if (!devsim_unhex(w[4], answer.bytes))
            return error("bad hex");
        answer.has_bytes = true;
    }
    dev.answers[static_cast<uint64_t>(request)] = answer;
    return ok();
}

std::string run_query(devsim_device &dev, std::string_view verb, std::string_view word)
{
    std::string name;
    if (!event_name(word, name))
        return error("bad event");
    const devsim_stats *s = devsim_record_find(dev.record, name);
    if (verb == "count")
        return ok(std::to_string(s ? s->count : 0));
    if (verb == "times") {
        std::string list;
        if (s)
            for (long t : s->times)
                list += (list.empty() ? "" : " ") + std::to_string(t);
        return ok(list);
    }
    if (!s)
        return error("no " + name);
    return ok(devsim_last(*s));
}

} // namespace

std::string devsim_command(std::vector<std::unique_ptr<devsim_device>> &devices, std::string_view line)
{
    std::vector<std::string_view> w = split(line);
    if (w.empty())
        return error("empty command");
    std::string_view verb = w[0];
    if (verb == "ping")
        return ok();
    if (verb == "nodes") {
        std::string names;
        for (auto &dev : devices)
            names += (names.empty() ? "" : " ") + dev->name;
        return ok(names);
    }
    if (verb == "key")
        return run_key(devices, w);

    bool known = verb == "send" || verb == "answer" || verb == "count" || verb == "times" || verb == "last" ||
                 verb == "clients" || verb == "reset";
    known = known || verb == "dsp" || verb == "gpio";
    if (!known)
        return error("unknown command");
    if (w.size() < 2)
        return error("no node");
    devsim_device *dev = find_device(devices, w[1]);
    if (!dev)
        return error("no such node");

    if (verb == "send") {
        std::vector<uint8_t> frame;
        if (w.size() != 3 || !devsim_unhex(w[2], frame) || frame.empty())
            return error("usage: send NODE HEX");
        return ok(std::to_string(devsim_send(*dev, frame)));
    }
    if (verb == "answer")
        return run_answer(*dev, w);
    if (verb == "dsp")
        return dev->kind->command ? dev->kind->command(*dev, w) : error("not a DSP node");
    if (verb == "gpio")
        return dev->kind->command ? dev->kind->command(*dev, w) : error("not a line node");
    if (verb == "clients")
        return ok(std::to_string(dev->clients.size()));
    if (verb == "reset") {
        devsim_record_reset(dev->record);
        return ok();
    }
    if (w.size() != 3)
        return error("usage: " + std::string(verb) + " NODE EVENT");
    return run_query(*dev, verb, w[2]);
}
