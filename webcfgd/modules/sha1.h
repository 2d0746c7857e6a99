// SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104) for the pages' keyed hashes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

constexpr size_t SHA1_DIGEST_LEN = 20;
using sha1_digest = std::array<uint8_t, SHA1_DIGEST_LEN>;

sha1_digest sha1(std::string_view data);
sha1_digest hmac_sha1(std::string_view key, std::string_view message);
