/*
 * Checks the framing of a byte stream: a code character, four decimal digits for the payload
 * length, then the payload. Packing is compared with literal frames at its size limits. Reading
 * feeds one stream to a reader in pieces of different sizes and drains it after each piece, so a
 * frame cut anywhere has to be kept until its rest arrives.
 */
#include "dispframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DispframePack, HeaderLengthAndLimits)
{
    struct Case {
        char code;
        std::string payload;
        size_t limit;
        int result;
        std::string frame;  // empty when refused
    };
    // The payloads stand on both sides of the limits: for the client 8189 bytes pass and 8190 are
    // refused, for the server 4089 and 4090.
    const std::vector<Case> cases = {
        {'T', "", DISPFRAME_CLIENT_LIMIT, 0, "T0000"},
        {'o', "lock", DISPFRAME_CLIENT_LIMIT, 0, "o0004lock"},
        {'T', "twelve bytes", DISPFRAME_CLIENT_LIMIT, 0, "T0012twelve bytes"},
        {'T', std::string(8189, 'x'), DISPFRAME_CLIENT_LIMIT, 0, "T8189" + std::string(8189, 'x')},
        {'T', std::string(8190, 'x'), DISPFRAME_CLIENT_LIMIT, -1, ""},
        {'K', std::string(4089, 'k'), DISPFRAME_SERVER_LIMIT, 0, "K4089" + std::string(4089, 'k')},
        {'K', std::string(4090, 'k'), DISPFRAME_SERVER_LIMIT, -1, ""},
    };
    for (const Case &c : cases) {
        // The old text shows that a pack replaces the output and that a refused one leaves it
        // empty.
        std::string out = "stale";
        EXPECT_EQ(dispframe_pack(c.code, c.payload, c.limit, out), c.result) << c.payload.size();
        EXPECT_EQ(out, c.frame) << c.payload.size();
    }
}

// Every frame handed out by the reader, as code + payload.
std::vector<std::string> frames_of(dispframe_reader &reader)
{
    std::vector<std::string> got;
    dispframe frame;
    while (reader.next(frame) == 1)
        got.push_back(frame.code + frame.payload);
    return got;
}

// The frames of `stream` fed in pieces of `piece` bytes.
std::vector<std::string> feed_in_pieces(dispframe_reader &reader, const std::string &stream, size_t piece)
{
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
        std::string part = stream.substr(at, piece);
        reader.feed(part.data(), part.size());
        for (auto &f : frames_of(reader))
            got.push_back(f);
    }
    return got;
}

TEST(DispframeReader, FramesSurviveEveryCutOfTheStream)
{
    const std::string stream = std::string("T0005hello") + "K0001S" + "w0000" + "B0002\x03\xff";
    const std::vector<std::string> expected = {"Thello", "KS", "w", "B\x03\xff"};
    // The stream has 28 bytes, so the pieces run from single bytes to the whole stream at once.
    for (size_t piece = 1; piece <= stream.size(); piece++) {
        dispframe_reader reader;
        EXPECT_EQ(feed_in_pieces(reader, stream, piece), expected) << "pieces of " << piece;
        EXPECT_FALSE(reader.partial());
    }
}

TEST(DispframeReader, OverlongPayloadIsDroppedWholeNeverTakenAsFrames)
{
    // The long payload itself looks like key frames.
    std::string fake;
    while (fake.size() < 300)
        fake += "K0001S";
    // Fifty copies of "K0001S" make 300 bytes, so the header is "T0300". Only the "K0001h" after
    // them is a real key frame.
    const std::string stream = "T0" + std::to_string(fake.size()) + fake + "K0001h";
    for (size_t piece : {size_t(1), size_t(7), size_t(100), stream.size()}) {
        dispframe_reader reader(DISPFRAME_CLIENT_ACCEPT);
        EXPECT_EQ(feed_in_pieces(reader, stream, piece), std::vector<std::string>{"Kh"}) << "pieces of " << piece;
        EXPECT_EQ(reader.dropped(), 1u);
    }
    dispframe_reader exact(DISPFRAME_CLIENT_ACCEPT);
    std::string at_limit = "T0255" + std::string(255, 'a');
    exact.feed(at_limit.data(), at_limit.size());
    EXPECT_EQ(frames_of(exact).size(), 1u) << "255 bytes are still taken";
}

TEST(DispframeReader, LengthThatIsNotDecimalBreaksTheStream)
{
    // A lenient number parser would accept the sign and the space. With the length unknown, the
    // start of the next frame is too, so the good frame that follows is not taken either.
    for (std::string bad : {"T00x1a", "T-001a", "T 001a"}) {
        dispframe_reader reader;
        std::string stream = bad + "K0001S";
        reader.feed(stream.data(), stream.size());
        dispframe frame;
        EXPECT_EQ(reader.next(frame), -1) << bad;
        reader.feed("K0001S", 6);
        EXPECT_EQ(reader.next(frame), -1) << "stays broken: " << bad;
    }
}

} // namespace
