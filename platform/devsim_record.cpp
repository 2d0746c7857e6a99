#include "devsim.h"

#include <ctime>

long devsim_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void devsim_record_open(devsim_record &rec, const std::string &file)
{
    rec.log = fopen(file.c_str(), "a");
    if (rec.log)
        setvbuf(rec.log, nullptr, _IOLBF, 0);
}

void devsim_record_close(devsim_record &rec)
{
    if (rec.log)
        fclose(rec.log);
    rec.log = nullptr;
}

void devsim_record_event(devsim_record &rec, int client, const std::string &event, const std::string &detail,
                         bool log)
{
    long now = devsim_now_ms();
    devsim_stats &s = rec.events[event];
    s.count++;
    s.times.push_back(now);
    s.last = detail;
    if (log && rec.log) {
        // Long details (display frames) are cut in the file; `last` keeps them whole.
        constexpr size_t cut = 160;
        if (detail.size() > cut)
            fprintf(rec.log, "%ld %d %s %.*s... (%zu)\n", now, client, event.c_str(), static_cast<int>(cut),
                    detail.c_str(), detail.size());
        else
            fprintf(rec.log, "%ld %d %s%s%s\n", now, client, event.c_str(), detail.empty() ? "" : " ",
                    detail.c_str());
    }
}

const devsim_stats *devsim_record_find(const devsim_record &rec, const std::string &event)
{
    auto it = rec.events.find(event);
    return it == rec.events.end() ? nullptr : &it->second;
}

void devsim_record_reset(devsim_record &rec)
{
    rec.events.clear();
}

std::string devsim_hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool devsim_unhex(std::string_view text, std::vector<uint8_t> &bytes)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string devsim_request_name(uint64_t request)
{
    char name[32];
    snprintf(name, sizeof name, "ioctl:0x%llx", static_cast<unsigned long long>(request));
    return name;
}
