/*
 * Exercises a pool allocator that carves zeroed memory out of linked blocks, then a set of string
 * helpers: 16-bit strings, a comparison with explicit lengths, and a hash. A pool is just a
 * pointer that starts null; the first allocation creates its block and memblk_free sets it back to
 * null, ready for use again. The pool tests read the block header directly to check sizes and
 * links.
 */
#include "memblk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Adding 1 to the block pointer steps over one whole header, to where the first allocation must
// lie.
char *after_header(memblk pool)
{
    return reinterpret_cast<char *>(pool + 1);
}

// The capacity leaves out the header, so the two are added to get the full size of the block.
size_t block_size(memblk block)
{
    return sizeof(memblk_block) + block->capacity;
}

TEST(Memblk, AllocationsFollowTheHeaderAndEachOther)
{
    memblk pool = nullptr;
    char *first = static_cast<char *>(memblk_alloc(&pool, 1));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(block_size(pool), 4096u);
    EXPECT_EQ(first, after_header(pool));
    char *second = static_cast<char *>(memblk_alloc(&pool, 4));
    // The one-byte request was rounded up to MEMBLK_ALIGN, which sets where the next one starts.
    EXPECT_EQ(second, first + MEMBLK_ALIGN);
    // Odd sizes keep later allocations aligned for the pointers of nodes.
    memblk_alloc(&pool, 3);
    void *third = memblk_alloc(&pool, sizeof(void *));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(third) % alignof(void *), 0u);
    EXPECT_EQ(memblk_alloc(nullptr, 4), nullptr);
    memblk_free(&pool);
    EXPECT_EQ(pool, nullptr);
}

struct SizeCase {
    size_t size;
    size_t block;
};

// A request and the header must fit together: 4096 less the header fills the smallest block, and
// one byte more moves to 8192. For 65528, only 8 bytes of 65536 would remain for the header, so
// the block becomes 131072.
TEST(Memblk, BlocksHoldTheirAllocationWhole)
{
    // Sizes at the edge of a block's room after its header; every byte is
    // written, so an undersized block shows up under the address sanitizer.
    const SizeCase cases[] = {
        {4096 - sizeof(memblk_block), 4096},
        {4096 - sizeof(memblk_block) + 1, 8192},
        {4096 - 12, 8192},
        {8192 - sizeof(memblk_block), 8192},
        {65536 - sizeof(memblk_block), 65536},
        {65528, 131072},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.size);
        memblk pool = nullptr;
        void *p = memblk_alloc(&pool, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(block_size(pool), c.block);
        memset(p, 0x5a, c.size);
        memblk_free(&pool);
    }
}

TEST(Memblk, FullBlocksAreFollowedByNewOnesAndMemoryIsZeroed)
{
    memblk pool = nullptr;
    // 300 allocations split as 102 + 102 + 96, hence three blocks.
    for (int i = 0; i < 300; ++i) {
        auto *p = static_cast<unsigned char *>(memblk_alloc(&pool, 40));
        ASSERT_NE(p, nullptr);
        for (int j = 0; j < 40; ++j)
            ASSERT_EQ(p[j], 0);
        // Dirtying the memory makes an overlap with a later allocation show up in the zero check.
        memset(p, 0xff, 40);
    }
    int blocks = 0;
    for (memblk b = pool; b; b = b->next)
        ++blocks;
    EXPECT_EQ(blocks, 3);  // 102 allocations of 40 bytes fit one 4096-byte block
    memblk_free(&pool);
    memblk_alloc(&pool, 8);
    EXPECT_EQ(pool->next, nullptr);
    memblk_free(&pool);
}

TEST(MemblkDeathTest, AnOversizedRequestAborts)
{
    memblk pool = nullptr;
    // 65528 is accepted above, so 65529 is the first size refused. Those near SIZE_MAX would wrap
    // to a small number if rounded up or added to a header. Each call dies in a child process, so
    // the pool here stays null.
    for (size_t size : {size_t(65529), size_t(65535), SIZE_MAX - 2, SIZE_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_DEATH(memblk_alloc(&pool, size), "");
    }
}

TEST(Strings16, CopyCompareDuplicateWiden)
{
    uint16_t a[8], b[8];
    // The byte 0xe9 must widen to 0x00e9, without sign extension; the returned length leaves out
    // the terminator.
    EXPECT_EQ(strto16bit(a, "h\xe9llo"), 5u);
    EXPECT_EQ(a[1], 0xe9);
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(strlen16bit(a), 5u);
    strcpy16bit(b, a);
    EXPECT_EQ(strcmp16bit(a, b), 0);
    // Units compare as unsigned: 0x8000 ranks above 'l', though it would be negative as a signed
    // 16-bit value.
    b[2] = 0x8000;
    EXPECT_EQ(strcmp16bit(b, a), 0x8000 - 'l');
    EXPECT_LT(strcmp16bit(a, b), 0);
    // A zero here ends b after two units, so the result is 'l' minus 0.
    b[2] = 0;
    EXPECT_EQ(strcmp16bit(a, b), 'l');
    // The copy belongs to the caller, who releases it with free.
    uint16_t *dup = strdup16bit(a);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(strcmp16bit(dup, a), 0);
    free(dup);
}

struct QnCase {
    std::string a, b;
    int expected;  // 0 equal, -1, or a length difference
};

// When the shared part matches, the result is the length difference, as 5 - 2 = 3 for "abcde" and
// "ab". Two empty strings give -1, not 0.
TEST(Qnstrcmp, QuickEqualityTest)
{
    const QnCase cases[] = {
        {"abcd", "abXd", -1},
        {"abcde", "abcde", 0},
        {"abcde", "aXcde", 1},  // strncmp's answer
        {"abc", "abcd", -1},
        {"abcde", "ab", 3},
        {"", "", -1},
        {"a", "a", 0},
        {"ab", "ab", 0},
        {"ab", "aX", -1},
        {std::string("a\0cYe", 5), std::string("a\0cZe", 5), 0},  // a NUL ends the comparison
    };
    for (const QnCase &c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        int r = qnstrcmp(c.a.data(), static_cast<int>(c.a.size()), c.b.data(), static_cast<int>(c.b.size()));
        // An expected 1 stands for any positive result, since strncmp promises only the sign.
        if (c.expected == 1)
            EXPECT_GT(r, 0);
        else
            EXPECT_EQ(r, c.expected);
    }
}

struct HashCase {
    const char *text;
    int n;
    uint32_t expected;
};

// For 'a' (97) the value is (97 * 16 + 6) * 11 = 17138, where 6 is 97 shifted right by four.
// Hashing stops at n characters or at the NUL, whichever comes first, so "abc" with n = 1 equals
// "a".
TEST(R5Hash, KnownValues)
{
    const HashCase cases[] = {
        {"a", 10, 17138},
        {"abc", 10, 0x22d0aa},
        {"abc", 1, 17138},
        {"", 10, 0},
        {"abc", 0, 0},
        {"\xe9", 1, static_cast<uint32_t>((-23 * 16 - 2) * 11)},  // a signed byte, floored
    };
    for (const HashCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r5_hash(c.text, c.n), c.expected);
    }
}

} // namespace
