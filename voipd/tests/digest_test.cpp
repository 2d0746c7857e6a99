/*
 * Checks the digest answer of SIP and HTTP authentication in two ways: against the fixed values of
 * a published example, and against expected texts joined here and hashed with plain MD5. HA1 is
 * computed first, since the response calculation takes it as input.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/digest.h"
#include "md5.h"

namespace {

// RFC 2617 section 3.5.
TEST(Digest, MatchesTheWorkedExampleOfRfc2617)
{
    HASHHEX ha1, response, no_entity = "";
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", no_entity, response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

std::string md5_hex(const std::string &text)
{
    uint8_t d[16];
    MD5(text.data(), uint32_t(text.size()), d);
    HASHHEX hex;
    // CvtHex turns 16 raw bytes into 32 hex digits, the form in which one hash enters the text of
    // the next.
    CvtHex(d, hex);
    return hex;
}

// The variants, each against MD5 of the text the RFC defines.
TEST(Digest, VariantsHashTheTextsTheyDefine)
{
    HASHHEX ha1, response;
    const std::string plain_ha1 = md5_hex("u:r:p");

    DigestCalcHA1("", "u", "r", "p", "n", "c", ha1);
    EXPECT_EQ(std::string(ha1), plain_ha1) << "empty algorithm is MD5";

    DigestCalcHA1("MD5-sess", "u", "r", "p", "n", "c", ha1);
    uint8_t raw[16];
    MD5("u:r:p", 5, raw);
    // The 16 bytes are copied by length, as a raw hash may hold a zero byte.
    std::string sess(reinterpret_cast<char *>(raw), 16);
    EXPECT_EQ(std::string(ha1), md5_hex(sess + ":n:c")) << "session key over the binary H(A1)";

    HASHHEX hentity;
    std::string entity = md5_hex("body");
    snprintf(hentity, sizeof hentity, "%s", entity.c_str());
    // auth-int adds the hash of the body to the second hash; plain auth leaves it out.
    DigestCalcResponse(ha1, "n", "00000002", "c", "auth-int", "INVITE", "sip:b@x", hentity, response);
    std::string ha2 = md5_hex("INVITE:sip:b@x:" + entity);
    EXPECT_EQ(std::string(response), md5_hex(std::string(ha1) + ":n:00000002:c:auth-int:" + ha2));

    // Without qop (RFC 2069 form) no count, cnonce or qop go in.
    DigestCalcResponse(ha1, "n", "00000002", "c", "", "REGISTER", "sip:x", hentity, response);
    EXPECT_EQ(std::string(response), md5_hex(std::string(ha1) + ":n:" + md5_hex("REGISTER:sip:x")));
}

} // namespace
