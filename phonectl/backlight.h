// The handset's lights: the keypad and display backlight on one line (a DSP
// line 0x8000 + n or a line of "/dev/gpio"), lit for a while after keys and
// call events or blinking while a call rings, and the speaker, hold and
// network LEDs, each steady or blinking.
#pragma once

struct phonectl_struct;
struct timer;
struct ui_client;

struct backlight {
    struct timer *timer;  // the period; handle_bl
    int interval;         // ms
    int blinking;         // 1: the interval is the half-period
    int phase;            // counts periods; its parity is on or off while blinking
    int line;
    int fd;                // the DSP control node, for DSP lines
    struct ui_client *ui;  // gets the 'o' words; none until the audio path opens
    int level;             // what the line was last set to: 1 lit, 0 dark, -1 not known
};

// The process's backlight: none on a codec handset (every operation then
// does nothing).
extern struct backlight *bl;

struct backlight *blCreate(int line, int fd);
void start_bl(struct backlight *b, int ms, int blink);
void stop_bl(struct backlight *b);
void handle_bl(void *b);
int bl_ctl(int fd, int line, int off);
int gpio_ctl(int line, int off);

// LED identifiers given to `led`.
enum { LED_SPEAKER = 7, LED_HOLD = 8, LED_NETWORK = 9 };

void hold_led(struct phonectl_struct *ctx, int on);
void speaker_led(struct phonectl_struct *ctx, int on);
void network_led(struct phonectl_struct *ctx, int on);
void turn_on_hold_led(void *ctx);
void turn_off_hold_led(void *ctx);
void turn_on_spk_led(void *ctx);
void turn_off_spk_led(void *ctx);
void turn_on_network_led(void *ctx);
void turn_off_network_led(void *ctx);
void hold_led_blink(struct phonectl_struct *ctx);
void spk_led_blink(struct phonectl_struct *ctx);
void network_led_blink(struct phonectl_struct *ctx, int on);
// The LED hardware: level 0 lights the LED, 1 puts it out. This handset
// drives none; an observer (tests) sees every call.
int led(int id, int display_kind, int level);
void led_observe(void (*observer)(int id, int display_kind, int level));

int turn_on_backlight(struct phonectl_struct *ctx, int value);
void turn_off_backlight(void *ctx);
int back_light(int level);
int oled_onoff(struct phonectl_struct *ctx, int on);

// Start-up: the LED timers, the key hook that restarts the backlight, and
// the network LED on the colour display.
void lights_init(struct phonectl_struct *ctx);
