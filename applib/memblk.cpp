/*
 * Combines a pool allocator with helpers for 16-bit and length-counted strings. The pool is a
 * linked list of zeroed blocks from which memblk_alloc cuts pieces; they are not released singly,
 * only all together by memblk_free. A null list head is an empty pool.
 */
#include "memblk.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t min_block = 4096;

size_t round_up(size_t size)
{
    return (size + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
}

// The smallest power of two of at least 4096 bytes whose room after the
// header holds `size` bytes.
size_t block_size_for(size_t size)
{
    size_t block = min_block;
    while (block - sizeof(memblk_block) < size)
        block *= 2;
    return block;
}

void *block_data(memblk_block *block, size_t offset)
{
    return reinterpret_cast<char *>(block + 1) + offset;
}

} // namespace

static_assert(sizeof(memblk_block) % MEMBLK_ALIGN == 0, "allocations after the header stay aligned");

void *memblk_alloc(memblk *pool, size_t size)
{
    if (!pool)
        return nullptr;
    // Tested before rounding: rounding a size near SIZE_MAX up wraps to 0.
    if (size > MEMBLK_MAX_ALLOC)
        abort();
    size_t s = round_up(size);
    for (memblk_block *b = *pool; b; b = b->next) {
        if (b->free >= s) {
            // Used bytes are capacity less free, which is where the next piece starts: capacity
            // 4000 with 3904 free puts it at offset 96.
            void *p = block_data(b, b->capacity - b->free);
            b->free -= static_cast<uint32_t>(s);
            return p;
        }
    }
    size_t bytes = block_size_for(s);
    auto *b = static_cast<memblk_block *>(calloc(1, bytes));
    if (!b)
        return nullptr;
    b->next = *pool;
    b->capacity = static_cast<uint32_t>(bytes - sizeof(memblk_block));
    b->free = static_cast<uint32_t>(b->capacity - s);
    *pool = b;
    return block_data(b, 0);
}

void memblk_free(memblk *pool)
{
    if (!pool)
        return;
    memblk_block *b = *pool;
    while (b) {
        memblk_block *older = b->next;
        free(b);
        b = older;
    }
    *pool = nullptr;
}

size_t strlen16bit(const uint16_t *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

void strcpy16bit(uint16_t *destination, const uint16_t *source)
{
    memcpy(destination, source, (strlen16bit(source) + 1) * sizeof(uint16_t));
}

int strcmp16bit(const uint16_t *a, const uint16_t *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

// The caller owns the copy and releases it with free; the result is NULL when malloc fails.
uint16_t *strdup16bit(const uint16_t *s)
{
    size_t bytes = (strlen16bit(s) + 1) * sizeof(uint16_t);
    auto *copy = static_cast<uint16_t *>(malloc(bytes));
    if (copy)
        memcpy(copy, s, bytes);
    return copy;
}

size_t strto16bit(uint16_t *destination, const char *text)
{
    size_t n = 0;
    // The cast keeps byte 0xE9 at 0x00E9; a signed char would extend it to 0xFFE9.
    for (; text[n]; ++n)
        destination[n] = static_cast<unsigned char>(text[n]);
    destination[n] = 0;
    return n;
}

// Zero means equal; other results do not give an order, since a mismatch found by the quick tests
// of the first, last and middle characters is -1. Two empty strings compare unequal.
int qnstrcmp(const char *a, int m, const char *b, int n)
{
    if (m != n)
        return m - n;
    if (m == 0)
        return -1;
    if (a[0] != b[0] || a[m - 1] != b[m - 1])
        return -1;
    if (m >= 3 && a[m / 2] != b[m / 2])
        return -1;
    if (m <= 2)
        return 0;
    return strncmp(a + 1, b + 1, static_cast<size_t>(m - 2));
}

uint32_t r5_hash(const char *text, int n)
{
    uint32_t h = 0;
    for (int i = 0; i < n && text[i]; ++i) {
        // Reading the character as signed gives the same hash whether or not plain char is signed.
        // The text "a" (97) yields (1552 + 6) * 11 = 17138.
        int c = static_cast<signed char>(text[i]);
        h = (h + static_cast<uint32_t>(c * 16) + static_cast<uint32_t>(c >> 4)) * 11u;
    }
    return h;
}
