// Memory pools for many small, equally long-lived allocations (the nodes
// of lists and sets), strings of 16-bit units, a quick equality test of
// counted byte strings and a 32-bit string hash.
#pragma once

#include <cstddef>
#include <cstdint>

// One block of a pool: the header, then `capacity` bytes, of which the last
// `free` are not handed out yet.
struct memblk_block {
    memblk_block *next;  // older block
    uint32_t capacity;
    uint32_t free;
};

// A pool: its newest block, NULL when empty.
typedef memblk_block *memblk;

// Allocation sizes are raised to a multiple of this, so every allocation is
// aligned for pointers.
constexpr size_t MEMBLK_ALIGN = sizeof(void *);
// The largest allocation; a larger request is a programming error.
constexpr size_t MEMBLK_MAX_ALLOC = 65528;

// Zeroed memory from the pool, released only by memblk_free; NULL for a
// NULL pool or when no block can be allocated. Aborts above MEMBLK_MAX_ALLOC.
void *memblk_alloc(memblk *pool, size_t size);
// Frees every block and leaves the pool empty.
void memblk_free(memblk *pool);

size_t strlen16bit(const uint16_t *s);
void strcpy16bit(uint16_t *destination, const uint16_t *source);
// 0 when equal, else the difference of the first differing units.
int strcmp16bit(const uint16_t *a, const uint16_t *b);
// A malloc'ed copy that the caller frees, or NULL.
uint16_t *strdup16bit(const uint16_t *s);
// Widens each byte of `text` to a unit; returns the number of units.
size_t strto16bit(uint16_t *destination, const char *text);

// 0 when the counted strings are equal. Quick: lengths, first, last and
// middle bytes first. Two empty strings count as different (-1).
int qnstrcmp(const char *a, int a_length, const char *b, int b_length);

// Hash of at most `n` characters of `text`.
uint32_t r5_hash(const char *text, int n);
