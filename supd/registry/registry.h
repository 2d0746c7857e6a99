// Flash registry: a few named records ("slots") in raw flash.
//
// A 256-byte header at the base of the device names eight slots with their
// sizes and stored lengths, sealed by the MD5 of its slot table; the slot
// data follows, slot 0 first. Writes are read-modify-write cycles of
// 4096-byte blocks: the data blocks go to the device first, the block that
// holds the header (which makes the new length valid) last.
//
// Only a really erased header (all 0xFF or all 0x00) is initialised with
// the default slot table; a damaged one is never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t REGISTRY_HEADER_SIZE = 212;  // magic, digest, slot table
constexpr size_t REGISTRY_DATA_OFFSET = 256;
constexpr size_t REGISTRY_BLOCK = 4096;
constexpr int REGISTRY_SLOTS = 8;
// Bytes that the default slot table spans from the base.
constexpr size_t REGISTRY_SPAN = 129792;
constexpr long REGISTRY_HWINFO_BASE = 4096;

// Size of a registry device whose registry starts at `base`: the default
// span in whole blocks.
constexpr size_t registry_device_size(long base)
{
    return static_cast<size_t>(base) + (REGISTRY_SPAN + REGISTRY_BLOCK - 1) / REGISTRY_BLOCK * REGISTRY_BLOCK;
}

// Device paths are taken inside the phone's root.
// Bytes written (the length), or -1.
int writeregistry(const char *device, const char *slot, const void *data, int length, long base);
// Bytes read (at most `maximum`), or -1.
int readregistry(const char *device, const char *slot, void *buffer, int maximum, long base);

// The same on "/dev/syscfg" with base 0.
int write_registry(const char *slot, const void *data, int length);
int read_registry(const char *slot, void *buffer, int maximum);

// The slot "hwinfo" on "/dev/hwinfo" with base 4096 (supd), and the same
// device and base with a slot of the caller's (dispd, webcfgd).
int write_hwinfo(const void *data, int length);
int read_hwinfo(void *buffer, int maximum);
int write_hwinfo(const char *slot, const void *data, int length);
int read_hwinfo(const char *slot, void *buffer, int maximum);

// True when `header` (REGISTRY_HEADER_SIZE bytes) begins with the magic
// and its digest is the MD5 of its slot table.
bool registry_check(const uint8_t *header);
// Stores that digest into the header.
void registry_sign(uint8_t *header);

enum registry_state {
    REGISTRY_VALID,       // a sealed header with a sound slot table
    REGISTRY_ERASED,      // no header: all 0xFF or all 0x00
    REGISTRY_DAMAGED,     // anything else: kept as it is
    REGISTRY_UNREADABLE,  // the device cannot be opened or read
};

// What the device holds at `base`.
registry_state registry_probe(const char *device, long base);
