/*
 * Translates texts by looking them up in one message catalogue held in memory. Each lookup works
 * out the locale, then compares the path, modification time and size of its file with those of the
 * loaded copy, and parses the file again when one differs. The loaded copy is shared state without
 * a lock, so calls must not overlap.
 */
#include "catalogue.h"

#include "root.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <sys/stat.h>

namespace {

constexpr uint32_t mo_magic = 0x950412de;
// The same number with its bytes reversed marks a file written in the other byte order, whose
// words are swapped as they are read.
constexpr uint32_t mo_magic_swapped = 0xde120495;

struct catalogue {
    std::string path;
    time_t mtime = 0;
    // No file has this size, so a fresh record never matches a real one.
    off_t size = -1;
    std::unordered_map<std::string, std::string> entries;
};

catalogue current;

uint32_t word_at(const std::string &data, size_t off, bool swapped)
{
    // Copied bytewise since the offset may be unaligned; the caller must have checked that four
    // bytes lie there.
    uint32_t w;
    memcpy(&w, data.data() + off, 4);
    return swapped ? __builtin_bswap32(w) : w;
}

// Reads the entries of a .mo file; a malformed file gives none.
std::unordered_map<std::string, std::string> parse_mo(const std::string &data)
{
    std::unordered_map<std::string, std::string> entries;
    if (data.size() < 20)
        return entries;
    uint32_t magic;
    memcpy(&magic, data.data(), 4);
    if (magic != mo_magic && magic != mo_magic_swapped)
        return entries;
    bool swapped = magic == mo_magic_swapped;
    // Held in 64 bits so the range check cannot wrap: a count of 0x20000000 times 8 would be 0 in
    // 32 bits and pass.
    uint64_t count = word_at(data, 8, swapped);
    uint64_t originals = word_at(data, 12, swapped), translations = word_at(data, 16, swapped);
    if (originals + count * 8 > data.size() || translations + count * 8 > data.size())
        return entries;
    auto text = [&](uint64_t table, uint64_t i, std::string &out) {
        uint64_t len = word_at(data, table + 8 * i, swapped), off = word_at(data, table + 8 * i + 4, swapped);
        if (off + len > data.size())
            return false;
        out.assign(data, off, len);
        return true;
    };
    for (uint64_t i = 0; i < count; i++) {
        std::string original, translation;
        if (!text(originals, i, original) || !text(translations, i, translation))
            return {};
        // Plural forms keep their first form; the header (empty original) is no text.
        if (!original.empty())
            entries.emplace(original.substr(0, original.find('\0')), translation.substr(0, translation.find('\0')));
    }
    return entries;
}

// A locale name names one directory: no '/', no dot segment.
bool usable_locale(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

const catalogue &catalogue_for(const std::string &locale)
{
    std::string path = usable_locale(locale)
                           ? phone_path("/usr/share/locale/" + locale + "/LC_MESSAGES/messages.mo")
                           : std::string();
    struct stat st {};
    bool present = !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!present) {
        // Dropping the loaded copy keeps the previous locale's texts from answering for a locale
        // without a catalogue.
        current = catalogue{};
        return current;
    }
    if (current.path == path && current.mtime == st.st_mtime && current.size == st.st_size)
        return current;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    current.path = path;
    current.mtime = st.st_mtime;
    current.size = st.st_size;
    // The caller gets a reference to this one record, so its entries hold until the next call.
    current.entries = parse_mo(data.str());
    return current;
}

} // namespace

std::string catalogue_locale()
{
    const char *lang = getenv("LANG");
    if (lang && *lang)
        return lang;
    const char *messages = setlocale(LC_MESSAGES, nullptr);
    return messages ? messages : "C";
}

std::string catalogue_translate(const std::string &text)
{
    if (text.empty())
        return text;
    const catalogue &c = catalogue_for(catalogue_locale());
    auto it = c.entries.find(text);
    return it == c.entries.end() ? text : it->second;
}
