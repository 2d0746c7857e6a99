// Star codes of the dialling screen: a table of codes (each replaceable
// from the store) whose handlers show or speak addresses and numbers, set
// fixed addresses, switch do-not-disturb and caller-id withholding, dial a
// phone-book entry or a last number, and reset the network settings or the
// whole configuration.
#include "phonectl.h"

#include "audio_path.h"
#include "calls.h"
#include "applog.h"
#include "httpc.h"
#include "netif.h"
#include "reboot_request.h"
#include "syscfg.h"
#include "timer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netinet/in.h>

// Runs the handler whose code equals the typed text. A handler that needs more input leaves a
// number in star_arg_mode (1 or 2 for an address, 3 for a phone-book index, 4 for a number on the
// screen), and star_code_input sends the next text to the matching function. star_shown_number is
// the shared buffer: httpc_get_num and show_number fill it, and the dialling functions read it.
// Confirmation tones, message clearing and the delayed reboot run on timers that are created at
// first use and bound to the global phonectl object.
char star_shown_number[128];

namespace {

using star_handler = int (*)(struct phonectl_struct *ctx, const char *arg, int length);

// One row of star_cmds. arg is handed to the handler unchanged and may be null; arg_length counts
// its characters without the terminator, such as 5 for ":hold".
struct star_cmd {
    const char *key;  // the store variable that may replace the code
    std::string code;
    const char *arg;
    int arg_length;
    star_handler handler;
};

const char *const last_received_url = "http://127.0.0.1/pages/last_reccall.txt";
const char *const last_missed_url = "http://127.0.0.1/pages/last_miscall.txt";
const char *const last_dialled_url = "http://127.0.0.1/pages/last_callout.txt";

struct timer *tone_timer, *clear_timer, *reboot_timer;

// Taking the pointer by reference lets the first call fill the caller's variable. Later calls
// return that same timer, so ms and callback take effect on the first call only.
struct timer *module_timer(struct timer *&t, uint32_t ms, timer_callback callback)
{
    if (!t)
        t = create_timer(ms, &phonectl, callback);
    return t;
}

void tone_over(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    // The audio path may have been closed since the tone began, so it is tested again before
    // play_tone with 0.
    if (ctx->audio)
        ctx->audio->ops->play_tone(ctx->audio, 0);
}

// The short tone that confirms a changed setting; none while the audio
// path is closed.
void confirmation_tone(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    if (!a)
        return;
    printf("tone %d\n", 3);
    fflush(stdout);
    a->ops->set_port(a, 32, ep_vol);
    a->ops->play_tone(a, 3);
    start_timer(module_timer(tone_timer, 200, tone_over), 1);
}

void clear_over(void *context)
{
    phonectl_clear_call(static_cast<struct phonectl_struct *>(context));
}

// A message, and the call cleared 2 s later.
void show_then_clear(struct phonectl_struct *ctx, const char *text)
{
    ui_client_display(&ctx->head, text);
    start_timer(module_timer(clear_timer, 2000, clear_over), 1);
}

void show_text(struct phonectl_struct *ctx, const char *text)
{
    // The longest shown number has 127 characters; with the 9 of "ALPHABET:" and the terminator
    // that makes 137 bytes, which fit.
    char screen[160];
    snprintf(screen, sizeof screen, ctx->display_kind == DISPLAY_COLOUR ? "ALPHABET:%s" : "%s", text);
    ui_client_display(&ctx->head, screen);
}

// Speaks and shows `text`; SND or '#' then dials it.
int show_number(struct phonectl_struct *ctx, const char *text)
{
    if (!ctx->audio)
        open_audio(ctx);
    // audio is tested again because open_audio may leave it null, and an audio path may have no
    // play_digit. In both cases the number is still shown and can be dialled.
    if (ctx->audio && ctx->audio->ops->play_digit)
        ctx->audio->ops->play_digit(ctx->audio, text);
    ctx->star_arg_mode = 4;
    // text must not point into star_shown_number, since snprintf may not read from the buffer it
    // writes. Callers that start from this buffer pass a copy.
    snprintf(star_shown_number, sizeof star_shown_number, "%s", text);
    show_text(ctx, text);
    return 0;
}

// Shared end of the switches that outlive a restart. The callers set the field in ctx for the
// running program; the stored "1" or "0" is what init_phonectl_struct reads at the next start.
int save_switch(struct phonectl_struct *ctx, const char *name, int on)
{
    confirmation_tone(ctx);
    setsyscfg(name, on ? "1" : "0");
    syscfg_save();
    return 0;
}

// One code serves for both directions: 0 becomes 1 and any other value becomes 0, and the new
// state is then stored.
int do_not_disturb(struct phonectl_struct *ctx, const char *, int)
{
    ctx->dnd = ctx->dnd == 0 ? 1 : 0;
    return save_switch(ctx, "ENABLE_DO_NOT_DISTURB", ctx->dnd);
}

int disable_all_cid(struct phonectl_struct *ctx, const char *, int)
{
    ctx->cid_withheld = 1;
    return save_switch(ctx, "DISABLE_ALL_CID", 1);
}

int enable_all_cid(struct phonectl_struct *ctx, const char *, int)
{
    ctx->cid_withheld = 0;
    return save_switch(ctx, "DISABLE_ALL_CID", 0);
}

// Held in ctx alone: unlike the "all" codes, this and enable_next_cid write nothing to the store.
int disable_next_cid(struct phonectl_struct *ctx, const char *, int)
{
    confirmation_tone(ctx);
    ctx->next_cid = 3;
    return 0;
}

int enable_next_cid(struct phonectl_struct *ctx, const char *, int)
{
    confirmation_tone(ctx);
    ctx->next_cid = 2;
    return 0;
}

// Prepares the lookup but does not perform it: mode 3 makes star_code_input pass the next text to
// phonebook_entry, which reads the index from it.
int get_phonebook_num(struct phonectl_struct *ctx, const char *, int)
{
    confirmation_tone(ctx);
    ctx->star_arg_mode = 3;
    setsyscfg("DIS_POUND_KEY_AS_DIGIT_THIS", "1");
    syscfg_save();
    return 0;
}

int set_ip_addr(struct phonectl_struct *ctx, const char *interface, int)
{
    // fixed_address reads this mode back: 1 selects the ETH0 variables and 2 the ETH1 variables,
    // so the two functions must agree on the numbers.
    ctx->star_arg_mode = strcmp(interface, "eth0") == 0 ? 1 : 2;
    setsyscfg("DIS_POUND_KEY_AS_DIGIT_THIS", "1");
    return 0;
}

int send_to_voipd(struct phonectl_struct *ctx, const char *arg, int length)
{
    // Lengths from 1 to 63 are sent; a null, empty or longer argument is dropped and the result is
    // still 0.
    if (arg && arg[0] && length > 0 && length < 64)
        voipdctrl_write(ctx, arg, length);
    return 0;
}

// Returns false, with out untouched, when the interface can't be read or has the address 0.0.0.0.
bool address_of(const char *interface, char *out, size_t size)
{
    struct sockaddr_in sin = {};
    socklen_t len = sizeof sin;
    if (getifaddr(interface, reinterpret_cast<sockaddr *>(&sin), &len) < 0 || sin.sin_addr.s_addr == 0)
        return false;
    // s_addr is in network byte order, so its bytes in memory are already in dotted order whatever
    // the processor's byte order.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&sin.sin_addr.s_addr);
    snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return true;
}

int get_ip_addr(struct phonectl_struct *ctx, const char *interface, int)
{
    app_log(4, "ether: %s", interface);
    char text[32];
    bool found = address_of(interface, text, sizeof text);
    // Only eth0 falls back to ppp0. When eth1 has no address, or neither eth0 nor ppp0 has one,
    // "0" is shown and spoken.
    if (!found && strcmp(interface, "eth0") == 0)
        found = address_of("ppp0", text, sizeof text);
    return show_number(ctx, found ? text : "0");
}

int get_phone_num(struct phonectl_struct *ctx, const char *, int)
{
    const char *type = getsyscfg("ENDPOINT_TYPE");
    std::string kind = type ? type : "";
    const char *number = nullptr;
    if (kind == "H323")
        number = getsyscfg("H323_PHONE_NUM");
    else if (kind == "SIP")
        number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    // Another endpoint type, a missing variable and an empty number all end as "0"; a longer
    // number is cut to 63 characters.
    std::string own = number ? std::string(number).substr(0, 63) : "";
    return show_number(ctx, own.empty() ? "0" : own.c_str());
}

int show_fetched(struct phonectl_struct *ctx, const char *url)
{
    httpc_get_num(url);
    // httpc_get_num empties the buffer before it starts, so an empty text here means that nothing
    // was fetched. The copy is needed because show_number writes to this same buffer.
    std::string number = star_shown_number[0] ? star_shown_number : "0";
    return show_number(ctx, number.c_str());
}

// Unlike show_fetched, this dials at once from the fetched text and leaves star_arg_mode alone, so
// no confirming key is awaited.
int dial_fetched(struct phonectl_struct *ctx, const char *url)
{
    httpc_get_num(url);
    if (!ctx->audio)
        open_audio(ctx);
    std::string number = star_shown_number;
    return phonectl_dial(ctx, nullptr, number.c_str());
}

// These six wrappers fix the URL so that the functions fit the star_handler signature; their table
// rows therefore carry no argument.
int get_last_received(struct phonectl_struct *ctx, const char *, int) { return show_fetched(ctx, last_received_url); }
int get_last_missed(struct phonectl_struct *ctx, const char *, int) { return show_fetched(ctx, last_missed_url); }
int get_last_dialled(struct phonectl_struct *ctx, const char *, int) { return show_fetched(ctx, last_dialled_url); }
int dial_last_received(struct phonectl_struct *ctx, const char *, int) { return dial_fetched(ctx, last_received_url); }
int dial_last_missed(struct phonectl_struct *ctx, const char *, int) { return dial_fetched(ctx, last_missed_url); }
int dial_last_dialled(struct phonectl_struct *ctx, const char *, int) { return dial_fetched(ctx, last_dialled_url); }

int reset_cfg(struct phonectl_struct *ctx, const char *, int)
{
    app_log(4, "!!!!!!  reset network config !!!!!!!!!!!");
    confirmation_tone(ctx);
    setsyscfg("DEFAULT_ROUTE", "192.168.0.254");
    setsyscfg("ETH0_IPADDR", "192.168.0.1");
    setsyscfg("ETH0_MODE", "FIXED");
    setsyscfg("ETH1_IPADDR", "192.168.5.1");
    setsyscfg("ETH1_MODE", "FIXED");
    syscfg_apply();
    syscfg_save();
    show_then_clear(ctx, "NET CFG RESTED!");
    return 0;
}

// Callback of the timer that reset_syscfg starts. If the request succeeds, "REBOOTING..." stays on
// the screen; if it fails, the failure message replaces it and the call is cleared as after other
// messages.
void reboot_now(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    ui_client_display(&ctx->head, "REBOOTING...");
    // Without the supervisor's fifo nothing would ever reboot the phone.
    if (reboot_device() < 0)
        show_then_clear(ctx, "RESET FAILED");
}

int reset_syscfg(struct phonectl_struct *ctx, const char *, int)
{
    app_log(4, "!!!!!!  reset system config !!!!!!!!!!!");
    confirmation_tone(ctx);
    ui_client_display(&ctx->head, "DTMF:  ");
    ui_client_display(&ctx->head, "START RESET");
    if (reset() < 0) {
        printf(" RESET syscfg fail !!!! \n ");
        fflush(stdout);
    }
    // The reboot is scheduled whether or not reset() succeeded, and reboot_now follows 4 s later.
    start_timer(module_timer(reboot_timer, 4000, reboot_now), 1);
    return 0;
}

// Searches take the first matching row, so if the store gives two rows the same code, the upper
// one wins. A code may also begin another: "*03" is complete in itself and the start of
// "*03316620". The table isn't const because reconfig_star_cmd replaces the codes.
star_cmd star_cmds[] = {
    {"STAR_CMD_GET_LAN_IP", "*01", "eth0", 4, get_ip_addr},
    {"STAR_CMD_GET_PC_IP", "*02", "eth1", 4, get_ip_addr},
    {"STAR_CMD_SET_LAN_IP", "*03", "eth0", 4, set_ip_addr},
    {"STAR_CMD_SET_PC_IP", "*04", "eth1", 4, set_ip_addr},
    {"STAR_CMD_GET_PHONE_NUM", "*05", nullptr, 0, get_phone_num},
    {"STAR_CMD_TRANSFER_KEY", "*41", ":transfer", 9, send_to_voipd},
    {"STAR_CMD_HOLD_KEY", "*42", ":hold", 5, send_to_voipd},
    {"STAR_CMD_GET_PHBOOK_NUM", "*50", nullptr, 0, get_phonebook_num},
    {"STAR_CMD_DIAL_LAST_REC_NUM", "*51", nullptr, 0, dial_last_received},
    {"STAR_CMD_DIAL_LAST_MISSED_NUM", "*52", nullptr, 0, dial_last_missed},
    {"STAR_CMD_DIAL_LAST_DIAL_NUM", "*53", nullptr, 0, dial_last_dialled},
    {"STAR_CMD_GET_LAST_REC_NUM", "*54", nullptr, 0, get_last_received},
    {"STAR_CMD_GET_LAST_MISSED_NUM", "*55", nullptr, 0, get_last_missed},
    {"STAR_CMD_GET_LAST_DIAL_NUM", "*56", nullptr, 0, get_last_dialled},
    {"STAR_CMD_RESET_NET_CFG", "*03316620", nullptr, 0, reset_cfg},
    {"STAR_CMD_RESET_SYSCFG", "*02253310", nullptr, 0, reset_syscfg},
    {"STAR_CMD_DO_NOT_DISTURB", "*80", nullptr, 0, do_not_disturb},
    {"STAR_CMD_DISABLE_ALL_CID", "*81", nullptr, 0, disable_all_cid},
    {"STAR_CMD_ENABLE_ALL_CID", "*82", nullptr, 0, enable_all_cid},
    {"STAR_CMD_DISABLE_NEXT_CID", "*83", nullptr, 0, disable_next_cid},
    {"STAR_CMD_ENABLE_NEXT_CID", "*84", nullptr, 0, enable_next_cid},
};

// Copies value into the row's string, so the caller may discard its text afterwards. An unknown
// key changes nothing.
void reconfig_star_cmd(const char *key, const char *value)
{
    for (star_cmd &row : star_cmds)
        if (strcmp(row.key, key) == 0) {
            row.code = value;
            return;
        }
}

const star_cmd *row_of(const char *key)
{
    for (const star_cmd &row : star_cmds)
        if (strcmp(row.key, key) == 0)
            return &row;
    return nullptr;
}

// Where the argument begins in a submitted text: after the code.
size_t argument_at(const char *key)
{
    // Uses the code now in force, so a replacement of another length still cuts in the right
    // place. An unknown key or an empty code counts as 3, the length of a code such as "*03".
    const star_cmd *row = row_of(key);
    return row && !row->code.empty() ? row->code.size() : 3;
}

// "a*b*c*d" with four groups of 1 to 3 decimal digits, each at most 255,
// as "a.b.c.d"; empty when the text is no address.
std::string dotted_address(const char *text)
{
    std::string out, group;
    int groups = 0;
    for (const char *p = text;; p++) {
        // The end of the text closes a group just as '*' does, so the last group passes through
        // the same checks as the others.
        if (*p == '*' || *p == 0) {
            // An empty group stands for an empty text, a leading or trailing '*', or two in a row.
            // The length is tested before atoi, which therefore gets three digits at most.
            if (group.empty() || group.size() > 3 || atoi(group.c_str()) > 255)
                return "";
            out += (groups++ ? "." : "") + group;
            group.clear();
            if (*p == 0)
                break;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            group += *p;
        } else {
            return "";
        }
    }
    return groups == 4 ? out : "";
}

int fixed_address(struct phonectl_struct *ctx, const char *text)
{
    bool lan = ctx->star_arg_mode == 1;
    size_t at = argument_at(lan ? "STAR_CMD_SET_LAN_IP" : "STAR_CMD_SET_PC_IP");
    // The length test keeps text + at inside the string. With the code "*03", the text
    // "*03192*168*0*5" yields "192*168*0*5"; a text that ends with the code yields an empty one,
    // which dotted_address refuses.
    std::string typed = strlen(text) >= at ? std::string(text + at).substr(0, 127) : "";
    std::string address = dotted_address(typed.c_str());
    // The chain stops at the first step that fails, and syscfg_save is reached only after the new
    // settings were applied.
    bool stored = !address.empty() && setsyscfg(lan ? "ETH0_IPADDR" : "ETH1_IPADDR", address.c_str()) >= 0 &&
                  setsyscfg(lan ? "ETH0_MODE" : "ETH1_MODE", "FIXED") >= 0 && syscfg_apply() >= 0;
    if (!stored) {
        show_then_clear(ctx, "ERROR IP ADDR!");
        return -1;
    }
    syscfg_save();
    show_then_clear(ctx, "IP ADDR SETTED");
    return 0;
}

int phonebook_entry(struct phonectl_struct *ctx, const char *text)
{
    size_t at = argument_at("STAR_CMD_GET_PHBOOK_NUM");
    // The index follows the code: with "*50", the text "*5012" gives 12. A text shorter than the
    // code, or one without digits after it, gives 0.
    int index = strlen(text) >= at ? atoi(text + at) : 0;
    // Zeroed, so that a lookup which writes nothing reads as an empty number and is refused below.
    char number[65] = {};
    if (get_number_by_index(index, number) < 0 || !number[0]) {
        show_then_clear(ctx, "EMPTY NUMBER!");
        return -1;
    }
    printf("phone book num = [%s]; index = %d \n", number, index);
    fflush(stdout);
    return phonectl_dial(ctx, nullptr, number);
}

} // namespace

// Dials the number a "show" code put on the screen.
int dial_shown_number(struct phonectl_struct *ctx)
{
    // The mode is reset before dialling, so a later text isn't taken as another request to dial
    // this number.
    ctx->star_arg_mode = 0;
    if (struct audio_path *a = ctx->audio) {
        if (!acp_out)
            a->ops->set_port(a, 48, 0);
        a->ops->set_port(a, 32, ep_vol);
        a->ops->stop_music(a);
    }
    std::string number = star_shown_number;
    return phonectl_dial(ctx, nullptr, number.c_str());
}

// The pointer is null until show_then_clear has run once, hence the test. The tone and reboot
// timers are not touched.
void star_code_screen_left()
{
    // A message's clearing belongs to the call that showed it.
    if (clear_timer)
        stop_timer(clear_timer);
}

void reload_star_cmd()
{
    for (star_cmd &row : star_cmds) {
        const char *value = getsyscfg(row.key);
        // A missing or empty variable keeps the code now in the row, which after an earlier reload
        // may be a replacement and not the built-in one.
        if (!value || !value[0])
            continue;
        // Leading white space is dropped. A value of nothing else gives an empty code, which no
        // text matches because the search functions refuse empty text.
        while (isspace(static_cast<unsigned char>(*value)))
            value++;
        std::string code = value;
        reconfig_star_cmd(row.key, code.c_str());
    }
}

// Tests for a complete code without running it; matching_star_cmd does the running.
int is_star_code(const char *text)
{
    if (!text || !text[0])
        return 0;
    for (const star_cmd &row : star_cmds)
        if (row.code == text)
            return 1;
    return 0;
}

// Tells whether further digits could still complete a longer code. With the built-in codes, "*0"
// and "*03" give 1, the latter because of "*03316620", while "*01" gives 0. text must not be null
// here.
int starts_star_code(const char *text)
{
    size_t n = strlen(text);
    for (const star_cmd &row : star_cmds)
        if (n > 0 && row.code.size() > n && row.code.compare(0, n, text) == 0)
            return 1;
    return 0;
}

int matching_star_cmd(struct phonectl_struct *ctx, const char *text)
{
    if (!text || !text[0])
        return 0;
    for (const star_cmd &row : star_cmds) {
        if (row.code != text)
            continue;
        // With the phone on hook, the output goes to the handset before the handler runs, since a
        // handler may sound a tone or speak a number.
        if (ctx->off_hook == 0) {
            phonectl_set_output(ctx, "handset");
            ctx->off_hook = 1;
        }
        // The handler's result is ignored: 1 means that the text was a code, not that its action
        // succeeded.
        row.handler(ctx, row.arg, row.arg_length);
        stop_timer(ctx->star_timer);
        return 1;
    }
    return 0;
}

int phonectl_dial_filter_start_cmd(struct phonectl_struct *ctx, const char *event, const char *number)
{
    const char *enabled = getsyscfg("USER_CMD_ENABLE");
    if (!number || !number[0] || !enabled || strcmp(enabled, "1") != 0)
        return phonectl_dial(ctx, event, number ? number : "");
    std::string text = number;
    // Prefixes are tried from the shortest up, and the first that is a code ends the search. For
    // "*84*123", k is 3, the '*' at index 3 is skipped and "123" is dialled.
    for (size_t k = 1; k <= text.size(); k++) {
        if (!is_star_code(text.substr(0, k).c_str()))
            continue;
        // The code ran while it was typed; the character after it only
        // separates it from the number.
        if (k == text.size())
            return 0;
        return phonectl_dial(ctx, event, text.c_str() + k + 1);
    }
    return phonectl_dial(ctx, event, text.c_str());
}

void star_cmd_timeout(void *context)
{
    stop_timer(static_cast<struct phonectl_struct *>(context)->star_timer);
}

// Handles the text that follows a code which set star_arg_mode. In mode 4 the text itself is
// ignored, as the number is already in star_shown_number; a mode outside 1 to 4 does nothing.
int star_code_input(struct phonectl_struct *ctx, const char *text)
{
    switch (ctx->star_arg_mode) {
    case 1:
    case 2: return fixed_address(ctx, text);
    case 3: return phonebook_entry(ctx, text);
    case 4: return dial_shown_number(ctx);
    }
    return 0;
}

// Returns 0 on success and failure alike; callers tell them apart by whether star_shown_number is
// empty.
int httpc_get_num(const char *url)
{
    // Emptied first, so that a failed fetch can't pass off the previous number as the new one.
    star_shown_number[0] = 0;
    char host[128] = "", path[128] = "";
    uint16_t port = 0;
    if (httpcParseURL(url, host, &port, path) < 0)
        return 0;
    httpc_client *client = httpcOpenClient(host, port);
    if (!client)
        return 0;
    httpcInitRequest(client, HTTPC_GET, url);
    httpcSetContentType(client, "text/html");
    bool sent = false;
    // Sending is tried up to six times and stops at the first success.
    for (int attempt = 0; attempt < 6 && !sent; attempt++)
        sent = httpcSendRequest(client) >= 0;
    if (sent && httpcGetResponse(client, 0) == 200) {
        char body[129] = "";
        int used = 0, n;
        // A reply may arrive in pieces, so reading goes on until 128 bytes are in or a read
        // returns 0 or less. The 129th byte of body is left for the terminator.
        while (used < 128 && (n = httpcReadResponse(client, body + used, 128 - used)) > 0)
            used += n;
        body[used] = 0;
        // Only the first line of the reply counts as the number.
        body[strcspn(body, "\r\n")] = 0;
        // The copy below takes 128 bytes, so byte 127 must be a terminator even when the line
        // filled all 128.
        body[sizeof star_shown_number - 1] = 0;
        if (body[0])
            memcpy(star_shown_number, body, sizeof star_shown_number);
    } else if (sent) {
        app_log(2, "FAILED");
    }
    httpcCloseClient(client);
    return 0;
}
