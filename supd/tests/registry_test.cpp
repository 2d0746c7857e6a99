/*
 * Writes slots through the registry calls and then reads the device file back as raw bytes, so the
 * tests pin the layout on flash as well as the return values. A header of 256 bytes carries a
 * mark, an MD5 digest and a table of eight slots, and the slot data follows back to back. The
 * fixture creates a harness root and enters it before a test body runs. Damage is made by editing
 * the bytes read back and storing the file again before the next call.
 */
#include "registry.h"

#include "harness.h"
#include "test_files.h"
#include "root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace {

constexpr size_t syscfg_offset = 768;  // 256 + the "hwinfo" slot
// Sum of the header and the seven slots before "data5": 256 + 512 + 30720 + 4096 + 4096 + 8192 +
// 16384 + 32768 = 97024.
constexpr size_t data5_offset = 97024;

// Assembles the value byte by byte, so the result does not depend on the host's byte order; `at`
// must leave four bytes in `dev`.
int32_t le32(const std::string &dev, size_t at)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(dev.data() + at);
    // The top byte is shifted as unsigned because a value of 0x80 or more would reach the sign bit
    // of an int; ff ff ff ff comes out as -1.
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The length field of slot `i` in the header at `base`.
int32_t stored_length(const std::string &dev, int i, size_t base = 0)
{
    // The table starts after 4 bytes of mark and 16 of digest; an entry is 16 bytes of name, 4 of
    // size and 4 of length. For slot 1 this gives 20 + 24 + 20 = 64.
    return le32(dev, base + 20 + 24 * i + 20);
}

using store_test::hex_of;
using store_test::md5sum;

class Registry : public ::testing::Test {
protected:
    std::string device(const char *path = "/dev/syscfg") const { return root.read_file(path); }
    // Maps a failed read to "<fail>", so that it can be told from an empty slot, which reads as
    // "". The default maximum exceeds the largest slot, 32768 bytes, and so cuts nothing off.
    std::string read_slot(const char *slot, int maximum = 40000)
    {
        std::string buf(static_cast<size_t>(maximum), '\0');
        int n = read_registry(slot, buf.data(), maximum);
        if (n < 0)
            return "<fail>";
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // `in_root` is built from `root`, so `root` has to be declared first.
    harness::Root root;
    harness::InRoot in_root{root};
};

TEST_F(Registry, DevicesOfTheRootAreErasedFlashOfTheRegistrySize)
{
    EXPECT_EQ(registry_device_size(0), harness::syscfg_device_size);
    EXPECT_EQ(registry_device_size(REGISTRY_HWINFO_BASE), harness::hwinfo_device_size);
    EXPECT_EQ(device(), std::string(harness::syscfg_device_size, '\xFF'));
    EXPECT_EQ(registry_probe("/dev/syscfg", 0), REGISTRY_ERASED);
}

// The registry holds passwords in the clear: only its owner may read it,
// in a root that scripts/mkroot makes (also one made before with a wider
// mode), in the test harness's, and after every write.
TEST_F(Registry, TheConfigurationRegistryIsOwnerOnly)
{
    // A file that cannot be examined gives -1, which matches no mode, so a missing device fails
    // the comparison.
    auto mode = [](const std::string &path) {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(root.at("/dev/syscfg")), 0600);
    std::string made = root.at("/var/lib/made");
    std::string mkroot = harness::source_path("scripts/mkroot") + " " + PHONE_BINARY_DIR + " " + made;
    ASSERT_TRUE(harness::sh(mkroot + " >/dev/null"));
    EXPECT_EQ(mode(made + "/dev/syscfg"), 0600);
    // Widens the mode by hand: the second mkroot run meets an existing device and must narrow it
    // again.
    ASSERT_EQ(chmod((made + "/dev/syscfg").c_str(), 0644), 0);
    ASSERT_TRUE(harness::sh(mkroot + " >/dev/null"));
    EXPECT_EQ(mode(made + "/dev/syscfg"), 0600);

    ASSERT_EQ(chmod(root.at("/dev/syscfg").c_str(), 0644), 0);
    ASSERT_EQ(write_registry("syscfg", "secret", 6), 6);
    EXPECT_EQ(mode(root.at("/dev/syscfg")), 0600);
}

TEST_F(Registry, FirstWriteOnErasedFlashLaysDownTheDefaultHeader)
{
    EXPECT_EQ(read_slot("syscfg"), "<fail>");
    ASSERT_EQ(write_registry("syscfg", "0123456789", 10), 10);
    std::string dev = device();
    ASSERT_EQ(dev.size(), harness::syscfg_device_size);
    // The length is passed because the mark ends in a NUL, at which a plain literal would stop.
    EXPECT_EQ(dev.substr(0, 4), std::string("REG\0", 4));
    // The digest in bytes 4 to 19 covers just the slot table, 8 * 24 = 192 bytes from offset 20;
    // slot data is outside it.
    EXPECT_EQ(hex_of(dev.substr(4, 16)), md5sum(root, dev.substr(20, 192)));
    const char *names[] = {"hwinfo", "syscfg", "data0", "data1", "data2", "data3", "data4", "data5"};
    const int32_t sizes[] = {512, 30720, 4096, 4096, 8192, 16384, 32768, 32768};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(dev.c_str() + 20 + 24 * i, names[i]);
        EXPECT_EQ(le32(dev, 20 + 24 * i + 16), sizes[i]);
        EXPECT_EQ(stored_length(dev, i), i == 1 ? 10 : 0);
    }
    EXPECT_EQ(dev.substr(syscfg_offset, 10), "0123456789");
    EXPECT_EQ(dev.substr(212, 44), std::string(44, '\xFF'));  // unused bytes kept
    EXPECT_EQ(read_slot("syscfg"), "0123456789");
    // A maximum below the stored length yields the beginning of the text, not an error.
    EXPECT_EQ(read_slot("syscfg", 4), "0123");
    EXPECT_EQ(registry_probe("/dev/syscfg", 0), REGISTRY_VALID);
}

TEST_F(Registry, SlotSizeLimitsTheLength)
{
    std::string full(30720, 'x');
    ASSERT_EQ(write_registry("syscfg", "abc", 3), 3);
    std::string before = device();
    // One byte more than the slot's 30720. Comparing the whole device afterwards shows that the
    // refusal comes before anything is written.
    EXPECT_EQ(write_registry("syscfg", (full + "y").data(), 30721), -1);
    EXPECT_EQ(device(), before);
    EXPECT_EQ(write_registry("nosuch", "abc", 3), -1);
    EXPECT_EQ(device(), before);
    ASSERT_EQ(write_registry("syscfg", full.data(), 30720), 30720);
    EXPECT_EQ(read_slot("syscfg"), full);
    ASSERT_EQ(write_registry("syscfg", "", 0), 0);
    EXPECT_EQ(read_slot("syscfg"), "");
    ASSERT_EQ(write_registry("data0", "zero", 4), 4);
    // A null pointer is accepted together with length 0.
    ASSERT_EQ(write_registry("data0", nullptr, 0), 0);
    EXPECT_EQ(read_slot("data0"), "");
}

TEST_F(Registry, SlotsAcrossBlocksKeepTheirNeighbours)
{
    // Letters at every 97th byte break up the run of '5', so blocks stored in the wrong order
    // would show in the comparison.
    std::string five(32768, '5');
    for (size_t i = 0; i < five.size(); i += 97)
        five[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write_registry("syscfg", "config", 6), 6);
    ASSERT_EQ(write_registry("data0", "zero", 4), 4);
    ASSERT_EQ(write_registry("data5", five.data(), 32768), 32768);
    EXPECT_EQ(read_slot("syscfg"), "config");
    EXPECT_EQ(read_slot("data0"), "zero");
    EXPECT_EQ(read_slot("data5"), five);
    std::string dev = device();
    EXPECT_EQ(dev.size(), harness::syscfg_device_size);
    EXPECT_EQ(dev.substr(data5_offset, five.size()), five);
    EXPECT_EQ(dev.substr(REGISTRY_SPAN), std::string(harness::syscfg_device_size - REGISTRY_SPAN, '\xFF'));
}

TEST_F(Registry, HardwareInformationLivesAtItsBase)
{
    ASSERT_EQ(write_hwinfo("MAC0=00:11:22:33:44:55\n", 23), 23);
    std::string dev = device("/dev/hwinfo");
    // The registry starts 4096 bytes into this device, and the area before it must stay erased;
    // the slot data begins at 4096 + 256 = 4352.
    EXPECT_EQ(dev.substr(0, 4096), std::string(4096, '\xFF'));
    EXPECT_EQ(dev.substr(4096, 4), std::string("REG\0", 4));
    EXPECT_EQ(dev.substr(4096 + 256, 23), "MAC0=00:11:22:33:44:55\n");
    char buf[64];
    EXPECT_EQ(read_hwinfo(buf, sizeof buf), 23);
    // The write to the first slot has laid down a whole table, so "data0" exists with length 0 and
    // reads as empty.
    EXPECT_EQ(read_hwinfo("data0", buf, sizeof buf), 0);
    EXPECT_EQ(write_hwinfo("data0", "d", 1), 1);
    EXPECT_EQ(read_hwinfo("data0", buf, sizeof buf), 1);
}

// A write that fails half-way leaves the old length (and so the old text's
// extent) in force: the header goes to the device after the data.
TEST_F(Registry, HeaderIsWrittenAfterTheData)
{
    ASSERT_EQ(write_registry("data5", "old", 3), 3);
    // Flash that ends before the last block of the slot.
    std::string dev = device();
    root.write_file("/dev/syscfg", dev.substr(0, dev.size() - REGISTRY_BLOCK));
    std::string big(32768, 'n');
    EXPECT_EQ(write_registry("data5", big.data(), 32768), -1);
    dev = device();
    EXPECT_EQ(dev.size(), harness::syscfg_device_size - REGISTRY_BLOCK);  // not grown
    EXPECT_EQ(stored_length(dev, 7), 3);
    // The failed write had already replaced the data, so new bytes show up, but cut to the old
    // length of 3.
    EXPECT_EQ(read_slot("data5", 10), "nnn");
}

TEST_F(Registry, DamagedHeaderIsNeitherTrustedNorOverwritten)
{
    ASSERT_EQ(write_registry("syscfg", "saved", 5), 5);
    std::string dev = device();
    // Offset 44 starts the entry, so byte 47 turns "syscfg" into "sysbfg". The digest no longer
    // fits, and a header that is neither valid nor erased must not be replaced by the default one.
    dev[20 + 24 + 3] ^= 1;  // one byte of the "syscfg" entry's name
    root.write_file("/dev/syscfg", dev);
    EXPECT_EQ(read_slot("syscfg"), "<fail>");
    EXPECT_EQ(registry_probe("/dev/syscfg", 0), REGISTRY_DAMAGED);
    EXPECT_EQ(write_registry("syscfg", "new", 3), -1);
    EXPECT_EQ(device(), dev);
}

TEST_F(Registry, SealedHeaderWithImpossibleLengthsIsRefused)
{
    ASSERT_EQ(write_registry("syscfg", "saved", 5), 5);
    std::string dev = device();
    // The reverse of le32; -1 is stored as four bytes of 0xff.
    auto put = [](std::string &d, size_t at, int32_t v) {
        for (int b = 0; b < 4; ++b)
            d[at + static_cast<size_t>(b)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * b));
    };
    struct {
        int slot;
        size_t field;  // 16 size, 20 length
        int32_t value;
    } forgeries[] = {
        {1, 20, 30721},
        {1, 20, -1},
        // Slots that would end beyond what a 32-bit offset reaches.
        {6, 16, 0x7fffffff},
    };
    for (auto &f : forgeries) {
        std::string forged = dev;
        put(forged, 20 + 24 * static_cast<size_t>(f.slot) + f.field, f.value);
        // Signing again makes the digest fit the forged table, so the refusals below must come
        // from the check of sizes and lengths.
        registry_sign(reinterpret_cast<uint8_t *>(forged.data()));
        ASSERT_TRUE(registry_check(reinterpret_cast<const uint8_t *>(forged.data())));
        root.write_file("/dev/syscfg", forged);
        EXPECT_EQ(read_slot("syscfg"), "<fail>") << f.value;
        // The forged entries belong to slots 1 and 6, yet "data5", slot 7, is refused too: one
        // impossible entry rules out the whole table.
        EXPECT_EQ(read_slot("data5"), "<fail>") << f.value;
        EXPECT_EQ(write_registry("syscfg", "x", 1), -1) << f.value;
    }
}

TEST_F(Registry, ZeroedFlashCountsAsErased)
{
    root.make_device("/dev/syscfg", harness::syscfg_device_size, 0x00);
    EXPECT_EQ(registry_probe("/dev/syscfg", 0), REGISTRY_ERASED);
    EXPECT_EQ(write_registry("syscfg", "x", 1), 1);
    EXPECT_EQ(read_slot("syscfg"), "x");
}

TEST_F(Registry, MissingDeviceFails)
{
    std::remove(root.at("/dev/syscfg").c_str());
    EXPECT_EQ(read_slot("syscfg"), "<fail>");
    EXPECT_EQ(write_registry("syscfg", "x", 1), -1);
    // Probed after the failed write, which therefore has not created a readable device.
    EXPECT_EQ(registry_probe("/dev/syscfg", 0), REGISTRY_UNREADABLE);
}

} // namespace
