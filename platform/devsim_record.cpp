/*
 * Keeps per-event statistics for a device's record, appends matching lines to its log, and
 * converts between bytes and hexadecimal text. Recording an event updates its count, times and
 * newest detail in memory, then may print a log line into the stdio buffer. Records with such
 * lines wait in one shared list until devsim_record_flush pushes them out. The list holds plain
 * pointers, so close a record before destroying it.
 */
#include "devsim.h"

#include <algorithm>
#include <ctime>

namespace {

// Logs holding lines not yet written to their files.
std::vector<devsim_record *> unflushed;

} // namespace

// Milliseconds on the monotonic clock: good for intervals and deadlines, unaffected by changes to
// the time of day.
long devsim_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void devsim_record_open(devsim_record &rec, const std::string &file)
{
    // If the open fails, log stays null and events are still counted, just not logged.
    rec.log = fopen(file.c_str(), "a");
}

void devsim_record_close(devsim_record &rec)
{
    // Must precede fclose, or a later flush would use the closed stream.
    std::erase(unflushed, &rec);
    if (rec.log)
        fclose(rec.log);
    rec.log = nullptr;
}

void devsim_record_flush()
{
    for (devsim_record *rec : unflushed)
        fflush(rec->log);
    unflushed.clear();
}

namespace {

// Long details (display frames) are cut in the file; `last` keeps them whole.
constexpr size_t log_cut = 160;

devsim_stats &count_event(devsim_record &rec, const std::string &event, long now)
{
    devsim_stats &s = rec.events[event];
    s.count++;
    s.times.push_back(now);
    return s;
}

// The log line of an event whose detail is `shown` (at most log_cut
// characters), `length` characters in all.
void log_line(devsim_record &rec, long now, int client, const std::string &event, std::string_view shown,
              size_t length)
{
    if (!rec.log)
        return;
    // Listed once however many lines are waiting; only records with an open log get here, so the
    // flush needs no null check.
    if (std::find(unflushed.begin(), unflushed.end(), &rec) == unflushed.end())
        unflushed.push_back(&rec);
    if (length > log_cut)
        fprintf(rec.log, "%ld %d %s %.*s... (%zu)\n", now, client, event.c_str(), static_cast<int>(log_cut),
                shown.data(), length);
    else
        fprintf(rec.log, "%ld %d %s%s%.*s\n", now, client, event.c_str(), shown.empty() ? "" : " ",
                static_cast<int>(shown.size()), shown.data());
}

} // namespace

void devsim_record_event(devsim_record &rec, int client, const std::string &event, const std::string &detail,
                         bool log)
{
    long now = devsim_now_ms();
    devsim_stats &s = count_event(rec, event, now);
    s.last = detail;
    // Clearing the other form releases the old detail's contents; last_is_bytes tells devsim_last
    // which one to read.
    s.last_bytes.clear();
    s.last_is_bytes = false;
    if (log)
        log_line(rec, now, client, event, std::string_view(detail).substr(0, log_cut), detail.size());
}

void devsim_record_bytes(devsim_record &rec, int client, const std::string &event, std::span<const uint8_t> bytes,
                         bool log)
{
    long now = devsim_now_ms();
    devsim_stats &s = count_event(rec, event, now);
    s.last.clear();
    s.last_bytes.assign(bytes.begin(), bytes.end());
    s.last_is_bytes = true;
    // Only the bytes that fit the cut are converted: a 61440-byte frame logs 80 bytes as 160
    // digits, then "... (122880)".
    if (log)
        log_line(rec, now, client, event, devsim_hex(bytes.first(std::min(bytes.size(), log_cut / 2))),
                 bytes.size() * 2);
}

std::string devsim_last(const devsim_stats &s)
{
    return s.last_is_bytes ? devsim_hex(s.last_bytes) : s.last;
}

const devsim_stats *devsim_record_find(const devsim_record &rec, const std::string &event)
{
    // Unlike operator[], find adds no entry for an unknown event. The pointer returned lasts until
    // devsim_record_reset.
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
    // An odd length leaves `bytes` untouched, but a bad digit leaves the pairs decoded before it:
    // "a1zz" fails with 0xa1 stored.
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
    // The longest name takes 25 bytes: 8 for the prefix, 16 digits and the terminator.
    char name[32];
    snprintf(name, sizeof name, "ioctl:0x%llx", static_cast<unsigned long long>(request));
    return name;
}
