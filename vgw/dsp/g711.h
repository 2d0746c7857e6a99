// ITU-T G.711 A-law and µ-law: 16-bit linear samples to 8-bit codes and
// back, and transcoding between the two laws.
#pragma once

#include <cstdint>

uint8_t linear2alaw(int pcm);
int alaw2linear(uint8_t code);
uint8_t linear2ulaw(int pcm);
int ulaw2linear(uint8_t code);
uint8_t alaw2ulaw(uint8_t code);
uint8_t ulaw2alaw(uint8_t code);
