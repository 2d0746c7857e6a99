// The handset front end's main object and the routines its screens share.
//
// One static object, `phonectl`, is the context of every state handler:
// its first member is the display-client head, so a handler's head is the
// object itself.
#pragma once

#include "ui_client.h"

#include <sys/socket.h>

struct audio_path;
struct browser;
struct timer;
struct ui_menu;

enum {
    DISPLAY_SEGMENT0 = 0,
    DISPLAY_SEGMENT = 1,  // segment display with icons on "/dev/glcd"
    DISPLAY_COLOUR = 3,   // colour display drawn by dispd
};

constexpr unsigned TONE_KEEP_SOUND = 0x40000000;  // play_tone: a playing sound keeps playing

struct phonectl_struct {
    struct ui_client head;  // first: handlers get the object as their head

    struct sockaddr_storage reply_addr;  // sender of the last datagram from voipd
    int reply_fd;                        // the input it came on; 0 before any
    socklen_t reply_len;

    int channel;  // 1 own screen, 2 a second connection on top, 3 overlay socket
    struct audio_path *audio;
    int glcd_fd;  // segment display, -1 when none

    struct timer *icon_flash_timer;
    struct timer *app_dial_timer;
    struct timer *rsip_timer;
    struct timer *uptime_timer;
    struct timer *volume_timer;
    struct timer *arrow_timer;
    struct timer *star_timer;
    struct timer *hold_led_off_timer, *hold_led_on_timer;
    struct timer *net_led_off_timer, *net_led_on_timer;
    struct timer *spk_led_off_timer, *spk_led_on_timer;
    struct timer *call_wait_timer;

    int display_kind;
    char call_time[16];
    char remote_party[128];  // replaced in place on each update
    char *redial;            // 128 bytes
    char prefix[32];
    char remote_name[256];
    char remote_number[64];
    // The party's name as the ringing screen or a "callstate" text gave it
    // ("" when none did) and the number it belongs to: the in-call screens
    // keep it where the remote party text carries only the number.
    char party_name[256];
    char party_number[64];
    char cdr_number[64];  // the number of the last call record voipd sent
    char title[64];
    char vendor[64];
    char caller[256];
    char waiting_name[128];  // the waiting caller's name, as voipd gave it
    char netdown[64];
    int network_up;
    int vacant_number;
    int off_hook;
    int timezone;
    int missed_calls;
    int mwi;
    int volume_changed;
    int dial_mode;
    int registered;
    int link_state;
    int vendor_edition;
    int audio_open;
    int cable_plugged;
    int hold_led_blinking;
    int app_dial;
    int dnd;
    int cid_withheld;
    int next_cid;  // 2 show, 3 withhold, for one call
    int holding;
    int volume_target;  // 1 earpiece, 2 ringer, 4 key tone
    int ep_level, rg_level, kt_level;
    int volume_icon_shown;
    unsigned tone_flags;
    char pbx_mode;
    struct browser *browser;

    // The handset's own menus and the keypad lock.
    struct ui_menu *menu;  // current menu, none outside the menus
    int lock_state;
    char unlock_digits[4];  // typed unlock digits, up to three
    char short_entry[8];    // the new unlock code being typed

    // Segment display.
    unsigned char icon_bank1, icon_bank2[2];
    int flash_phase;
    int first_registration;

    // Dialling and star codes.
    char pre_dial[64];      // the idle key that took the phone off hook
    char dial_buffer[64];   // typed in the dialling screen, at most 63
    char input_text[64];    // the last text the display server submitted
    int star_arg_mode;      // 0 none, 1-3 a code waits for its argument, 4 a number shown
    int input_used;         // SND's submission placed a call or fed a star code

    // Memory and speed dial.
    int memory_index;  // 0-based: location memory_index + 1
    char pending_number[64];
    char pending_no_key[32], pending_name_key[32];
    char pending_name[32];
    int edit_step;
    char edit_number[33], edit_name[32];
    int edit_location, edit_old_location;
    // Calls.
    int hook_switch;  // 0: no hook switch is read
    int call_seconds;
    char hold_digits[64];  // typed in the hold screens, one per key
    char hold_input[64];   // submitted there with SND
};

extern struct phonectl_struct phonectl;

// Process-wide audio values (the DSP gains and the output flags).
extern int ep_vol, rg_vol, kt_vol;
extern int acp_out, enable_speaker, side_tone;

// Start-up (startup.cpp).
int phonectl_init(struct phonectl_struct *ctx);
int init_phonectl_struct(struct phonectl_struct *ctx);
void sighup_handler(int signal);
void phonectl_reload_if_asked(struct phonectl_struct *ctx);
int killall(const char *name, int signal);
void update_uptime(void *ctx);
int change_channel(struct phonectl_struct *ctx, int n);
void close_channel(struct phonectl_struct *ctx, int n);
int unix_datagram_listen(int fd, const char *path);
int udp_init(struct phonectl_struct *ctx);
int phonectl_args(struct phonectl_struct *ctx, int argc, char **argv);
// The gains of a level: earpiece and ringer, key tone.
int level_gain(int level);
int key_tone_gain(int level);

// The voipd link (voipd_link.cpp).
void voipdinfo_callback(void *ctx, int events, int fd);
void phonectl_info_callback(void *ctx, int events, int fd);
void phonectl_split_lines(struct phonectl_struct *ctx, const char *bytes, long length);
void process_voipd_info(struct phonectl_struct *ctx, char *line);
int voipdctrl_write(struct phonectl_struct *ctx, const char *text, int length);
int voipdctrl_write_dial_digit(struct phonectl_struct *ctx, const char *number, int length);

// Dial prefixes (dial_prefix.cpp).
void init_vgw_prefix(struct phonectl_struct *ctx);
void prefix_conver(const char *number, char *out);
int is_ipaddr(const char *text);
void conver_ipaddr(const char *text, char *out);

// Title, vendor, PBX mode, time zone, language (title.cpp).
int set_title(struct phonectl_struct *ctx);
int set_vendor(struct phonectl_struct *ctx);
int set_mode(struct phonectl_struct *ctx);
int set_default(struct phonectl_struct *ctx);
void set_language();
int set_timezone();
// `text` centred on a line of 2 * half columns, into out (64 bytes).
void centre_text(const char *text, int half, char *out, size_t size);
const char *phonectl_tr(const char *text);

// Small shared routines (routines.cpp).
int reset();
int get_auto_dial_timer();
void get_memorydial_record(const char *name, char *buffer, size_t size);

// Screens (screens.cpp).
extern const struct ui_state_row startup_state[];
extern const struct ui_state_row idle_state[];
extern const struct ui_state_row in_ringing_state[];
void show_rsip_info(struct phonectl_struct *ctx);
void show_svrd_info(struct phonectl_struct *ctx);
void rsip_timeout(void *ctx);
void update_time(struct phonectl_struct *ctx);
int phonectl_handle_incoming_call(struct ui_client *head, const char *event, void *data);
int handle_calllist_or_phonebook(struct ui_client *head, const char *event, void *data);
int phonectl_pickup(struct phonectl_struct *ctx);
void load_idle(struct phonectl_struct *ctx, int timeout);
void arrow_timeout(void *ctx);
void hide_vol_icon(struct phonectl_struct *ctx);
// The incoming-call screen of the remote name and number (`data`, the
// caller text, on a segment display).
void show_ringing_screen(struct phonectl_struct *ctx, const char *data);

// Dialling (dialling.cpp).
extern const struct ui_state_row awaiting_input_state[];
extern const struct ui_state_row waiting_dial_end_state[];
int phonectl_start_dial(struct ui_client *head, const char *event, void *data);
int phonectl_dial(struct phonectl_struct *ctx, const char *event, const char *number);
int phonectl_handfree_dial(struct ui_client *head, const char *event, void *data);
int phonectl_app_dial(struct ui_client *head, const char *event, void *data);
int phonectl_queue(struct ui_client *head, const char *event, void *data);
void load_awaiting_input(struct phonectl_struct *ctx, int timeout);
// The handset's resting audio for a key: earpiece (unless the key's tone
// takes the output at once), no sound, no tone.
void dial_key_audio(struct phonectl_struct *ctx, int key);
// The key's tone at the key-tone gain (nothing at level 0).
void play_key_tone(struct phonectl_struct *ctx, int key);

// Star codes (star_codes.cpp).
void reload_star_cmd();
int matching_star_cmd(struct phonectl_struct *ctx, const char *text);
int is_star_code(const char *text);
// `text` begins a longer star code.
int starts_star_code(const char *text);
int phonectl_dial_filter_start_cmd(struct phonectl_struct *ctx, const char *event, const char *number);
void star_cmd_timeout(void *ctx);
int star_code_input(struct phonectl_struct *ctx, const char *text);
// Dials the number a showing code put on the screen.
int dial_shown_number(struct phonectl_struct *ctx);
// A new dialling screen: a message's pending clear is dropped.
void star_code_screen_left();
int httpc_get_num(const char *url);
extern char star_shown_number[128];

// Phone book file (phone_book.cpp).
int init_phonebook(const char *path, int size);
int get_item(const char *path, unsigned char record[256], int n);
int find_by_index(const char *path, unsigned char record[256], int position);
int get_number_by_index(int position, char out[64]);

// Memory dial, speed dial and redial (memory_dial.cpp).
extern const struct ui_state_row waiting_for_rcl_command[];
extern const struct ui_state_row waiting_for_pb_second_index_state[];
void build_index_phonebook();
int phonectl_store_typed_number(struct ui_client *head, const char *event, void *data);
int phonectl_rcl_key(struct ui_client *head, const char *event, void *data);
void phonectl_redial(struct phonectl_struct *ctx);
int phonectl_redial_speed(struct ui_client *head, const char *event, void *data);
int phonectl_scroll_phonebook2(struct ui_client *head, const char *event, void *data);

// Volume levels and screens (volume.cpp).
int set_volume2(struct phonectl_struct *ctx, const char *event, const char *key);
int set_volume_in_idle_state(struct ui_client *head, const char *event, void *data);
// The volume step of a screen that stays: the icon mark, the step, then
// `table` loaded again as `name` for `timeout` seconds.
int set_volume_in_state(struct phonectl_struct *ctx, const char *key, const char *name,
                        const struct ui_state_row *table, int timeout);
// The same during a call: on display channel 2, the state again for 2 s.
int set_volume_in_call(struct phonectl_struct *ctx, const char *key, const char *name,
                       const struct ui_state_row *table);
int save_volume(struct ui_client *head, const char *event, void *data);
int vellum_set_volume(struct ui_client *head, const char *event, void *data);
void set_vol_timeout(void *ctx);

// Segment icons (icons.cpp).
void set_icon(struct phonectl_struct *ctx, int mask, int on);
void set_icon2(struct phonectl_struct *ctx, int mask, int on);
void set_icon3(struct phonectl_struct *ctx, int mask, int on);
void speaker_icon(struct phonectl_struct *ctx, int on);
void bell_icon(struct phonectl_struct *ctx, int bell, int on);   // 1-4
void ser_icon(struct phonectl_struct *ctx, int bar, int on);     // 1-4
void mute_icon(struct phonectl_struct *ctx, int state);
void ring_vol_icon(struct phonectl_struct *ctx, int level);
void icon_flashing(void *ctx);
