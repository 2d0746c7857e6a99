// Display power: full brightness, dimmed 30 s after the last key, off 30 s
// later unless a client locked the display on; any key switches it on.
#pragma once

// Start-up defaults of the display: requests 161 {0, 127, 0, 159} and 8.
void set_oled_default(int fd);
// Step 2, the idle timer created and started, the display on.
void oled_timer_init();
void turn_on_oled();
void oled_onoff(int on);
void oled_dot_current(int full);
void lock_oled_onoff(int lock);
// The 'o' words: "lock", "unlock", "dison", "disoff", in any case.
void oled_power_word(const char *word);
// 2 full, 1 dimmed, 0 off.
int oled_step();
