// The datagram scrambling schemes: each scheme's edge cases and
// decode(encode(x)) = x over random datagrams, and the transport slot
// that the flags choose.
#include "links/schemes.h"

#include "fast_crypt.h"
#include "harness.h"
#include "rc4.h"
#include "runtime/cmdline.h"
#include "runtime/transport.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The loop variable is unsigned because a negative char would be sign-extended: 0xbb would print
// as ffffffbb and not fit the two digits and NUL of `b`.
std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The request is 190 bytes long, and the VOS test relies on 6 more than that still fitting in one
// byte. The account 2001 stands in both From and To, which that test uses as well.
const std::string kRequest = "REGISTER sip:10.0.0.1 SIP/2.0\r\nFrom: <sip:2001@10.0.0.1>;tag=1\r\n"
                             "To: <sip:2001@10.0.0.1>\r\nCall-ID: a@b\r\nCSeq: 1 REGISTER\r\n"
                             "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n";

// Random datagrams of 1 to 1500 bytes, the same every run.
std::vector<std::string> random_datagrams()
{
    // The C++ standard fixes the output sequence of mt19937, so the constant seed gives the same
    // datagrams on every platform. None is empty, which is why the tests check empty input
    // separately.
    std::mt19937 gen(4711);
    std::vector<std::string> out;
    for (int i = 0; i < 200; i++) {
        std::string d(size_t(1 + gen() % 1500), '\0');
        for (char &c : d)
            c = char(gen());
        out.push_back(d);
    }
    return out;
}

// The settings and the schemes' state are global to the process, so they are reset on both sides
// of each test; otherwise a flag or key set by one test would reach the next. The members are
// destroyed in reverse order: the stub first, then `in_root`, and `root` last.
class Schemes : public testing::Test {
protected:
    void SetUp() override
    {
        cmdline_reset_settings();
        schemes_reset();
    }
    void TearDown() override
    {
        cmdline_reset_settings();
        schemes_reset();
    }
    // A store serving the ecm and fast settings given.
    void store(std::vector<harness::StoreVar> vars)
    {
        // The old stub goes before the `in_root` it was created under, and the new one is created
        // after entering again. Callers follow this with schemes_reset(), so that the schemes look
        // their keys up in the new store.
        stub.reset();
        in_root.reset();
        in_root.emplace(root);
        stub.emplace(root, std::move(vars));
    }
    using encoder = int (*)(const char *, int, char *, int);
    // Folds the encoders' return convention into one comparable string: a positive value is the
    // frame's length, 0 means send the datagram as it is, and a negative value means drop it. The
    // 300 spare bytes leave room for headers and padding.
    static std::string encode(encoder e, const std::string &d)
    {
        std::vector<char> out(d.size() + 300);
        int n = e(d.data(), int(d.size()), out.data(), int(out.size()));
        return n > 0 ? std::string(out.data(), size_t(n)) : n == 0 ? "(unchanged)" : "(dropped)";
    }
    // decode in a buffer as large as the transport's, with its NUL room
    template <typename Decode>
    static std::string decode(Decode d, const std::string &frame)
    {
        // Decoders work in place and return the new length, so the buffer must be larger than the
        // frame. Zero counts as a decoded empty datagram; only a negative value is a refusal.
        std::vector<char> buf(65536);
        memcpy(buf.data(), frame.data(), frame.size());
        int n = d(buf.data(), int(frame.size()));
        return n >= 0 ? std::string(buf.data(), size_t(n)) : "(refused)";
    }

    harness::Root root;
    std::optional<harness::InRoot> in_root;
    std::optional<harness::StoreStub> stub;
};

// A frame is spaces, the datagram and a NUL, with at least one space, so its size is the
// datagram's plus 2, rounded up to a multiple of 8. Thus 6 bytes fit in 8, but 7 bytes need 9 and
// take 16.
TEST_F(Schemes, FastPadsToEightAndRoundTrips)
{
    struct {
        std::string datagram;
        size_t frame;  // 0: sent unchanged
    } cases[] = {{"12345", 8}, {"1234567", 16}, {"12", 0}, {"123456", 8}, {std::string(15, 'x'), 24}, {std::string(14, 'x'), 16}};
    for (const auto &c : cases) {
        std::string f = encode(fast_scheme_encode, c.datagram);
        if (!c.frame) {
            EXPECT_EQ(f, "(unchanged)") << c.datagram;
            continue;
        }
        ASSERT_EQ(f.size(), c.frame) << c.datagram;
        // Deciphering without the scheme's decoder keeps the padding visible, which the decoder
        // strips. For 15 bytes in a frame of 24 the pad is 24 - 15 - 1 = 8 spaces.
        std::string plain = f;
        fast_decrypt(plain.data(), plain.size(), plain.data());
        size_t pad = c.frame - c.datagram.size() - 1;
        EXPECT_EQ(plain, std::string(pad, ' ') + c.datagram + '\0') << c.datagram;
        EXPECT_EQ(decode([](char *b, int n) { return fast_scheme_decode(b, n, 65535); }, f), c.datagram);
    }
    auto fast_decode = [](char *b, int n) { return fast_scheme_decode(b, n, 65535); };
    EXPECT_EQ(decode(fast_decode, std::string(12, 'a')), "(refused)") << "not a multiple of 8";
    EXPECT_EQ(decode(fast_decode, "short"), "short") << "below 8 bytes: not deciphered";
    for (const std::string &d : random_datagrams()) {
        // Datagrams of one or two bytes are left out, as are those with a leading space or a
        // trailing NUL, which could not be told from the padding after deciphering.
        if (d.size() > 2 && d[0] != ' ' && d.back() != '\0') {
            ASSERT_EQ(decode(fast_decode, encode(fast_scheme_encode, d)), d);
        }
    }
    std::vector<char> big(65535);
    // 65530 bytes plus the space and the NUL round up to 65536, one more than the capacity given.
    EXPECT_EQ(fast_scheme_encode(big.data(), 65530, big.data(), 65535), -1) << "would not fit gs_buffer";
}

TEST_F(Schemes, FastTakesTheKeyFromTheStore)
{
    // This frame is made before any store is set up. The reset after store() is needed so that the
    // second encoding takes its key from the new store.
    std::string plain_default = encode(fast_scheme_encode, kRequest);
    store({{"FAST_CRYPT_KEY", "1 2 3 4"}});
    schemes_reset();
    std::string keyed = encode(fast_scheme_encode, kRequest);
    EXPECT_NE(keyed, plain_default);
    EXPECT_EQ(decode([](char *b, int n) { return fast_scheme_decode(b, n, 65535); }, keyed), kRequest);
}

// RC4 XORs the data with a key stream, and each call starts that stream from the key again, so a
// second call with the same key restores the datagram.
TEST_F(Schemes, Rc4MatchesTheVectorAndRoundTrips)
{
    std::string t = "Plaintext";
    rc4_scheme_crypt("Key", t.data(), int(t.size()));
    EXPECT_EQ(hex(t), "bbf316e8d940af0ad3");
    for (const std::string &d : random_datagrams()) {
        std::string x = d;
        rc4_scheme_crypt("", x.data(), int(x.size()));
        ASSERT_NE(x, d);
        rc4_scheme_crypt("", x.data(), int(x.size()));
        ASSERT_EQ(x, d);
    }
}

// The permuted length is the smaller of datagram size and depth, rounded down to whole groups: 4
// bytes for types 1 and 3, 2 bytes for type 4. With type 1, 30 bytes at depth 40 permute 28 and
// leave "23" in place, while depth 3 holds no group and changes nothing.
TEST_F(Schemes, Et263PermutesTheFirstBytes)
{
    const std::string d = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 bytes
    struct {
        int type, depth;
        std::string datagram, expected;
    } cases[] = {
        {1, 40, d, "01YZWXUVSTQROPMNKLIJGHEFCDAB23"},  // the 14 units of 28 bytes reversed
        {1, 3, d, d},                                 // depth below the group
        {1, 8, d, "GHEFCDABIJKLMNOPQRSTUVWXYZ0123"},
        {2, 5, d, "DCBAEFGHIJKLMNOPQRSTUVWXYZ0123"},  // 4 bytes reversed
        {3, 40, d, "CDABGHEFKLIJOPMNSTQRWXUV01YZ23"},
        {4, 40, d, "BADCFEHGJILKNMPORQTSVUXWZY1032"},  // 30 bytes: groups of 2
        {1, 40, "ABC", "ABC"},                        // shorter than a group
    };
    for (const auto &c : cases) {
        cmdline_reset_settings();
        schemes_reset();
        gi_et263_crypt = 1;
        gi_et263_crypt_t = c.type;
        gi_et263_crypt_l = c.depth;
        std::string x = c.datagram;
        et263_crypt(x.data(), int(x.size()));
        EXPECT_EQ(x, c.expected) << "type " << c.type << " depth " << c.depth;
    }
    // Each type's permutation is its own inverse, so the same function encodes and decodes. Bytes
    // from offset 40, the depth set here, must stay untouched even after a single pass.
    for (int type = 1; type <= 4; type++) {
        schemes_reset();
        gi_et263_crypt_t = type;
        gi_et263_crypt_l = 40;
        for (const std::string &r : random_datagrams()) {
            std::string x = r;
            et263_crypt(x.data(), int(x.size()));
            if (r.size() > 40) {
                ASSERT_EQ(x.substr(40), r.substr(40));
            }
            et263_crypt(x.data(), int(x.size()));
            ASSERT_EQ(x, r) << "type " << type;
        }
    }
}

TEST_F(Schemes, VosNamesTheAccountAndKeysWithItsPassword)
{
    auto saved = get_vos_passwd_by_id;
    get_vos_passwd_by_id = [](const char *id) -> const char * { return strcmp(id, "2001") == 0 ? "pw2001" : nullptr; };
    std::string f = encode(vos_encrypt, kRequest);
    ASSERT_EQ(f.size(), 10 + 4 + kRequest.size());
    // Bytes 6 and 7 hold the length of all that follows them: 2 for the identifier's length field,
    // 4 for "2001" and 190 for the payload, 196 or c4 in all. Bytes 8 and 9 hold the identifier's
    // length.
    EXPECT_EQ(hex(f.substr(0, 10)), "4b530000000100" + hex(std::string(1, char(6 + kRequest.size()))) + "0004");
    EXPECT_EQ(f.substr(10, 4), "2001");
    std::string payload = f.substr(14);
    rc4_scheme_crypt("pw2001", payload.data(), int(payload.size()));
    EXPECT_EQ(payload, kRequest);
    auto vos = [](char *b, int n) { return vos_decrypt(b, n); };
    EXPECT_EQ(decode(vos, f), kRequest);

    std::string short_field = f;
    short_field[7] = char(short_field[7] - 1);
    EXPECT_EQ(decode(vos, short_field), "(refused)") << "length field one too small";
    // Only the first 2001, the one in From, is replaced. To still names the known account, so an
    // unchanged datagram shows that To is not used as a fallback.
    std::string other = kRequest;
    other.replace(other.find("2001"), 4, "3001");
    EXPECT_EQ(encode(vos_encrypt, other), "(unchanged)") << "no account 3001";
    EXPECT_EQ(encode(vos_encrypt, "not sip"), "(unchanged)");
    // The identifier's length is set to 0 and the outer length to 2 + 190 = 192, so the lengths
    // agree and the refusal has to come from the identifier.
    std::string empty_id = f.substr(0, 9) + '\0' + kRequest;
    empty_id[7] = char(2 + kRequest.size());
    EXPECT_EQ(decode(vos, empty_id), "(refused)") << "an empty identifier matches no account";
    get_vos_passwd_by_id = saved;
}

// avs_decrypt() returns 1 for a decoded frame and 0 for anything else, not a length, so this test
// calls it directly instead of going through decode(). On 0 the buffer must be left alone, which
// lets plain SIP pass through unharmed.
TEST_F(Schemes, AvsFramesRoundTripAndPlainSipPasses)
{
    std::string f = encode(avs_encrypt, kRequest);
    ASSERT_EQ(f.size(), kRequest.size() + 4);
    EXPECT_EQ(check_packet(f.data(), int(f.size())), 1);
    EXPECT_EQ(f.find("REGISTER"), std::string::npos) << "scrambled";
    std::vector<char> buf(65536);
    memcpy(buf.data(), f.data(), f.size());
    ASSERT_EQ(avs_decrypt(buf.data(), int(f.size())), 1);
    EXPECT_EQ(std::string(buf.data(), kRequest.size()), kRequest);
    EXPECT_EQ(buf[kRequest.size()], 0) << "zeros follow the payload";

    // One flipped bit in the four-byte header is enough for the frame to be rejected.
    std::string wrong = f;
    wrong[3] = char(wrong[3] ^ 1);
    memcpy(buf.data(), wrong.data(), wrong.size());
    EXPECT_EQ(avs_decrypt(buf.data(), int(wrong.size())), 0) << "length does not unscramble";
    EXPECT_EQ(std::string(buf.data(), wrong.size()), wrong) << "left as it was";
    memcpy(buf.data(), kRequest.data(), kRequest.size());
    EXPECT_EQ(avs_decrypt(buf.data(), int(kRequest.size())), 0);
    EXPECT_EQ(avs_decrypt(buf.data(), 4), 0);
    EXPECT_EQ(encode(avs_encrypt, ""), "(unchanged)");
    for (const std::string &d : random_datagrams()) {
        std::string x = encode(avs_encrypt, d);
        memcpy(buf.data(), x.data(), x.size());
        ASSERT_EQ(avs_decrypt(buf.data(), int(x.size())), 1);
        ASSERT_EQ(std::string(buf.data(), d.size()), d);
    }
}

TEST_F(Schemes, N2cSubstitutesThroughAPermutation)
{
    // The tables have to be filled before they are inspected. 256 distinct entries make the
    // encoding table a permutation, without which two byte values would share a code and could not
    // be decoded.
    init_security_map(1);
    std::vector<bool> seen(256);
    for (int i = 0; i < 256; i++) {
        seen[EncodeMapTable[i]] = true;
        ASSERT_EQ(DecodeMapTable[EncodeMapTable[i]], i);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    auto n2c = [](char *b, int n) { return n2c_decrypt(b, n); };
    std::string nine = encode(n2c_encrypt, "12345");
    // The header is 00 01 followed by the payload length in big-endian order, so "12345" makes a
    // frame of 4 + 5 = 9 bytes.
    ASSERT_EQ(hex(nine.substr(0, 4)), "00010005");
    EXPECT_EQ(decode(n2c, nine), "12345") << "9 bytes with magic and length";
    std::string eight = encode(n2c_encrypt, "1234");
    EXPECT_EQ(decode(n2c, eight), "(refused)") << "8 bytes are not decoded";
    std::string bad_length = nine;
    bad_length[3] = 6;
    EXPECT_EQ(decode(n2c, bad_length), "(refused)");
    EXPECT_EQ(encode(n2c_encrypt, ""), "(dropped)") << "an empty datagram fails";
    for (const std::string &d : random_datagrams()) {
        // A payload of up to 4 bytes gives a frame of at most 8, which the decoder refuses, so
        // such datagrams cannot make the round trip.
        if (d.size() > 4) {
            ASSERT_EQ(decode(n2c, encode(n2c_encrypt, d)), d);
        }
    }
}

TEST_F(Schemes, EcmPadFromThePassphraseOrTheDefault)
{
    // Each call sets up a new store and resets the schemes before encrypting, so the pad comes
    // from `vars` and not from an earlier call.
    auto pad_of = [&](std::vector<harness::StoreVar> vars) {
        store(std::move(vars));
        schemes_reset();
        std::string zeros(32, '\0');
        ecm_encrypt(zeros.data(), 32);  // nibble swap of 0 is 0: the pad itself
        return zeros;
    };
    harness::StoreVar def{"ECM_DEFAULT_KEY", "kestrelhound", {.read_only = true}};
    char want[33];
    ecm_make_key("kestrelhound", want);
    EXPECT_EQ(pad_of({def}), std::string(want, 32)) << "ECM_CRYPT_KEY missing";
    EXPECT_EQ(pad_of({def, {"ECM_CRYPT_KEY", ""}}), std::string(want, 32)) << "ECM_CRYPT_KEY empty";
    ecm_make_key("other", want);
    EXPECT_EQ(pad_of({def, {"ECM_CRYPT_KEY", "other"}}), std::string(want, 32));
    EXPECT_EQ(std::string(want, 32).find_first_not_of("0123456789abcdef"), std::string::npos);

    std::string all;
    for (int i = 0; i < 256; i++)
        all += char(i);
    std::string x = all;
    ecm_encrypt(x.data(), int(x.size()));
    EXPECT_NE(x, all);
    ecm_decrypt(x.data(), int(x.size()));
    EXPECT_EQ(x, all) << "every byte value";

    // Without a passphrase ecm_encrypt() returns 0 and leaves the data as it was, rather than
    // scrambling with an invented key.
    store({});
    schemes_reset();
    x = all;
    EXPECT_EQ(ecm_encrypt(x.data(), int(x.size())), 0) << "no passphrase at all: nothing made up";
    EXPECT_EQ(x, all);
}

// With several schemes enabled, sending and receiving each use one scheme and rank them
// differently. The peer therefore has to be configured per direction, as the calls on `slot` show.
TEST_F(Schemes, SlotTakesTheFirstEncoderAndTheFirstDecoderOfTheirOrders)
{
    EXPECT_EQ(scheme_slot(), nullptr);
    gi_rc4_crypt = 1;
    gi_et263_crypt = 1;
    gs_rc4_key = "k";
    const transport_scheme *slot = scheme_slot();
    ASSERT_NE(slot, nullptr);
    // Neither rc4 nor et263 changes the length, so an output buffer of exactly the request's size
    // is enough. A capacity of 10 must give -1, not a truncated datagram.
    std::vector<char> out(kRequest.size());
    ASSERT_EQ(slot->encode(kRequest.data(), int(kRequest.size()), out.data(), int(out.size())), int(kRequest.size()));
    std::string rc4 = kRequest;
    rc4_scheme_crypt("k", rc4.data(), int(rc4.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), rc4) << "rc4 comes before et263 on sending";
    std::string et = kRequest;
    et263_crypt(et.data(), int(et.size()));
    std::vector<char> buf(et.begin(), et.end());
    ASSERT_EQ(slot->decode(buf.data(), int(buf.size()), int(buf.size())), int(kRequest.size()));
    EXPECT_EQ(std::string(buf.data(), buf.size()), kRequest) << "et263 comes first on receiving";
    EXPECT_EQ(slot->encode(kRequest.data(), int(kRequest.size()), out.data(), 10), -1) << "too small: dropped";
}

} // namespace
