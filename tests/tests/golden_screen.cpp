/*
 * Checks the frame last written to devsim's glcd against a stored PNG, or writes that PNG anew
 * when the environment asks for it. Comparing decodes the PNG to six-bit bytes and polls until the
 * rows from a given one down are equal. Writing waits for a quiet display and encodes its frame.
 * The encoder and decoder must stay in step: the decoder takes just the size, pixel format and
 * unfiltered rows that the encoder produces.
 */
#include "golden_screen.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>
#include <zlib.h>

namespace golden {

namespace {

constexpr size_t row_bytes = size_t(width) * 3;
const char png_signature[] = "\x89PNG\r\n\x1a\n";

// Appends the high byte first, as PNG wants its numbers: 160 becomes 00 00 00 A0.
void put32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xFF);
}

// The caller makes sure that four bytes exist at `at`. The cast to uint8_t keeps a byte above 127
// from being sign-extended into the higher bits.
uint32_t get32(const std::string &in, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | uint8_t(in[at + i]);
    return v;
}

void chunk(std::string &out, const char *kind, const std::string &data)
{
    // The length counts the data alone, while the CRC covers the kind and the data, hence the
    // joined `body`.
    put32(out, uint32_t(data.size()));
    std::string body = kind + data;
    out += body;
    put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

// Six bits to eight: the upper bits repeat in the low ones.
uint8_t eight_bits(uint8_t v)
{
    // 32 becomes 128 | 2 = 130 and 63 becomes 255, so full brightness stays full. Shifting right
    // by two gives the six bits back.
    v &= 63;
    return uint8_t(v << 2 | v >> 4);
}

std::string golden_path(const std::string &name)
{
    return harness::source_path("tests/tests/data/screens/" + name + ".png");
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Unset, empty and "0" all mean comparing; other values turn writing on.
bool updating()
{
    const char *v = getenv("PHONE_UPDATE_SCREENS");
    return v && *v && strcmp(v, "0") != 0;
}

bool same_from(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int from_row)
{
    size_t from = size_t(from_row) * row_bytes;
    // The sizes are checked first, so an empty frame compares unequal and the iterators stay in
    // range. From row 18, the first 18 * 480 = 8640 bytes are skipped.
    return a.size() == frame_bytes && b.size() == frame_bytes &&
           std::equal(a.begin() + long(from), a.end(), b.begin() + long(from));
}

// The frame once the display has stopped changing for a moment.
std::vector<uint8_t> settled(harness::Devsim &devsim, std::chrono::milliseconds timeout, const Recognise &is_it)
{
    std::vector<uint8_t> frame;
    harness::eventually([&] {
        // Counted before the pause and again after the frame is fetched: a write at any point
        // between makes the counts differ and the round is repeated.
        long writes = devsim.count("glcd", "write");
        usleep(700000);
        frame = shown(devsim);
        return frame.size() == frame_bytes && devsim.count("glcd", "write") == writes && (!is_it || is_it(frame));
    }, timeout);
    // On a timeout this is still the last frame seen, settled or not, so the caller has to test it
    // again.
    return frame;
}

} // namespace

std::vector<uint8_t> shown(harness::Devsim &devsim)
{
    std::string hex = devsim.last("glcd", "write");
    // Two hex digits make one byte; an empty record gives an empty frame.
    std::vector<uint8_t> frame(hex.size() / 2);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return frame;
}

std::string png_of(const std::vector<uint8_t> &frame)
{
    std::string rows;
    for (size_t y = 0; y < size_t(height); y++) {
        // Each row starts with its filter type, 0 for none, which makes 481 bytes a row.
        rows += '\0';
        for (size_t i = 0; i < row_bytes; i++)
            rows += char(eight_bits(frame.at(y * row_bytes + i)));
    }
    uLongf size = compressBound(uLong(rows.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(rows.data()),
             uLong(rows.size()));
    // compress() has replaced the upper bound in `size` with the length really used.
    packed.resize(size);

    std::string header;
    put32(header, width);
    put32(header, height);
    // The length is given because the zero bytes would otherwise end the string early.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string out(png_signature, 8);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

std::optional<std::vector<uint8_t>> frame_of(const std::string &png, std::string *why)
{
    auto fail = [&](const char *reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (png.compare(0, 8, png_signature, 8) != 0)
        return fail("not a PNG file");
    std::string packed;
    bool header = false;
    // A chunk takes 12 bytes besides its data: length, kind and CRC, four each.
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = get32(png, at);
        if (at + 12 + length > png.size())
            return fail("a chunk runs past the end");
        std::string kind = png.substr(at + 4, 4), data = png.substr(at + 8, length);
        if (kind == "IHDR") {
            // The length is tested first, so the reads after it stay inside `data`.
            if (length != 13 || get32(data, 0) != uint32_t(width) || get32(data, 4) != uint32_t(height) ||
                data.compare(8, 5, std::string("\x08\x02\x00\x00\x00", 5)) != 0)
                return fail("not a 160 x 128 8-bit RGB picture");
            header = true;
        } else if (kind == "IDAT") {
            // PNG lets one compressed stream be split over several IDAT chunks, so they are joined
            // before unpacking.
            packed += data;
        }
        at += 12 + length;
    }
    if (!header)
        return fail("no IHDR chunk");
    std::string rows((row_bytes + 1) * height, '\0');
    uLongf size = uLongf(rows.size());
    // `size` goes in as the room available and comes out as the bytes unpacked. Too much data
    // makes the call fail; too little shows in the size comparison.
    if (uncompress(reinterpret_cast<Bytef *>(rows.data()), &size, reinterpret_cast<const Bytef *>(packed.data()),
                   uLong(packed.size())) != Z_OK ||
        size != rows.size())
        return fail("the picture data does not unpack to 128 rows");
    std::vector<uint8_t> frame;
    frame.reserve(frame_bytes);
    for (size_t y = 0; y < size_t(height); y++) {
        const char *row = rows.data() + y * (row_bytes + 1);
        if (row[0] != 0)
            return fail("rows are filtered: write the picture with PHONE_UPDATE_SCREENS=1");
        // Undoes eight_bits(): 130 becomes 32 again.
        for (size_t i = 1; i <= row_bytes; i++)
            frame.push_back(uint8_t(row[i]) >> 2);
    }
    return frame;
}

testing::AssertionResult shows(harness::Devsim &devsim, const std::string &name, const std::string &keep_dir,
                               int from_row, std::chrono::milliseconds timeout, const Recognise &is_it)
{
    std::string path = golden_path(name);
    std::string kept = keep_dir + "/" + name + ".png";
    if (updating()) {
        // `from_row` plays no part here: the whole frame is written, title bar included.
        std::vector<uint8_t> frame = settled(devsim, timeout, is_it);
        if (frame.size() == frame_bytes && (!is_it || is_it(frame))) {
            write_all(path, png_of(frame));
            return testing::AssertionSuccess() << "wrote " << path;
        }
        if (frame.size() == frame_bytes)
            write_all(kept, png_of(frame));
        return testing::AssertionFailure() << "no settled screen to write to " << path << " (last shown: " << kept
                                           << ")";
    }
    std::string why = "no such file";
    std::optional<std::vector<uint8_t>> want = frame_of(read_all(path), &why);
    if (!want)
        return testing::AssertionFailure() << path << ": " << why;
    std::vector<uint8_t> frame;
    // The lambda stores each frame it polls, so after a timeout the last one is at hand to be
    // kept.
    if (harness::eventually([&] { return same_from(frame = shown(devsim), *want, from_row); }, timeout))
        return testing::AssertionSuccess();
    if (frame.size() == frame_bytes)
        write_all(kept, png_of(frame));
    return testing::AssertionFailure() << "the screen is not " << path << " (shown: " << kept
                                       << "; PHONE_UPDATE_SCREENS=1 writes the golden pictures anew)";
}

} // namespace golden
