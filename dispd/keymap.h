// The keypad's key map: raw codes ((row << 4) | column, bit 7 on release)
// to the key characters of the display protocol, with the FCN shift layer
// and the hold key's long press.
#pragma once

struct dispd_server;

// The key character of a raw code, 0 for none. FCN shifts the digit keys
// for 1500 ms (the server's FCN timer); a release of the hold key 11 s or
// more after a press seen by this process runs the reset hook.
int keycode_corvane(struct dispd_server *server, int raw);
// The FCN timer's callback: ends the shift.
void fcn_pressed_timeout(void *server);
bool keymap_shift_on();
// Whether a raw code (press or release) is a digit, '*' or '#' key: keys
// that type numbers and codes (an unlock code too), so never logged.
bool keymap_is_dial_key(int raw);

// What the long press of the hold key starts (the factory reset); NULL
// clears it. Without a hook the press is only logged.
void keymap_set_reset_hook(int (*hook)());
