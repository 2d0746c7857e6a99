// The administrator menu: the extension number, the network and server
// screens, the change of the security code and of the administrator
// password, the ACP/PA switch and the PBX mode, which rewrites the SIP
// account for the chosen satellite system.
#include "menu.h"

#include "phonectl.h"

#include "root.h"
#include "syscfg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The order is tied to the switch in admin_choice, where entry 0, "1: Extension Number", is case
// 0. Adding or moving an entry means changing the cases and the count in admin_menu too.
const char *const admin_items[] = {
    "1: Extension Number",         "2: DHCP",          "3: NETWORK", "4: SIP Server (PBX) IP Address",
    "5: Change Security Code",     "6: Change Admin Password", "7: Advanced Setup", "8: ACP/PA Mode select",
    "9: Pelora/SBB Mode select",
};

const char *const not_up = "device not up";
constexpr size_t secret_max = 63;

// Declared ahead because the handlers load these tables and the tables in turn name the handlers.
extern const struct ui_state_row extension_number_config_state[];
extern const struct ui_state_row waiting_extension_number_state[];
extern const struct ui_state_row pa_mode_config_state[];
extern const struct ui_state_row sbb_mode_config_state[];
extern const struct ui_state_row sbb_change_mode_state[];

// The mode chosen in the PBX screen but not yet saved, and a new code or
// password between its entry and its repetition.
char chosen_mode;
std::string new_secret;

// Turns an unset setting into an empty string, so callers treat both alike and no std::string is
// built from a null pointer. The result is a copy that later setsyscfg calls can't change.
std::string value_of(const char *name)
{
    const char *v = getsyscfg(name);
    return v ? v : "";
}

// Looks at the first character only: "1" and "10" count as on, "0", an empty value and an unset
// one as off.
bool begins_with_one(const char *name)
{
    const char *v = getsyscfg(name);
    return v && v[0] == '1';
}

// Shows a screen and marks the menu as standing on a leaf. admin_choice checks that mark, so Enter
// on such a screen doesn't pick the entry under the cursor again.
void show_leaf(struct phonectl_struct *ctx, const std::string &screen)
{
    ui_client_display_menu(&ctx->head, screen.c_str());
    menu_enter_leaf(ctx);
}

// The way back to the menu for ESC and timeouts. The handlers that save something also call it
// directly as their last step.
int admin_menu_back(struct ui_client *head, const char *, void *)
{
    admin_menu_enter(menu_ctx(head));
    return 0;
}

// One interface request on a stream socket made for it; false when the
// socket cannot be had or the request fails.
bool interface_request(const char *ifname, unsigned long request, struct ifreq &ifr)
{
    // The socket is just a handle for the ioctl and is never connected, so its type doesn't matter
    // for the answer.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return false;
    }
    memset(&ifr, 0, sizeof ifr);
    // ifr_name is a short fixed array; snprintf cuts a longer name and keeps the closing null.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool ok = ioctl(fd, request, &ifr) == 0;
    close(fd);
    return ok;
}

// An interface that doesn't exist, or a failed request, counts as down, because the flags are
// looked at only after the request succeeded.
bool interface_up(const char *ifname)
{
    struct ifreq ifr;
    return interface_request(ifname, SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_UP);
}

// Prints the four bytes in the order they lie in memory, which for a network-order address is the
// written order, so there must be no ntohl before it. They are read as unsigned so that 192
// doesn't come out negative.
void write_address(const void *bytes, char *out, size_t size)
{
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Leaves one of three results in out: the address, "device not up", or an empty string when the
// interface is up but the request fails. With size 0 nothing is written.
void interface_address(const char *ifname, unsigned long request, char *out, size_t size)
{
    if (size)
        out[0] = 0;
    if (!interface_up(ifname)) {
        snprintf(out, size, "%s", not_up);
        return;
    }
    struct ifreq ifr;
    if (!interface_request(ifname, request, ifr))
        return;
    // On Linux the address and the netmask share one union inside ifreq, so reading ifr_addr is
    // right for both requests that come here.
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    write_address(&sin->sin_addr, out, size);
}

// Extension number, addresses and server.
void show_extension(struct phonectl_struct *ctx)
{
    std::string number = value_of("SIP_LOCAL_PHONE_NUM");
    // Without a number the function returns before loading a state, so admin_menu_state stays in
    // force, and that has no row for STO.
    if (number.empty()) {
        show_leaf(ctx, "disp\n<MExtension number\n<M \n<MNo set\n\nnotify\n<MPress END to exit\n");
        return;
    }
    show_leaf(ctx, "disp\n<MExtension number\n<M \n<M" + number +
                       "\n\nnotify\n<MPress STO to edit\n<MPress END to exit\n");
    // This state is what makes STO open the number prompt, as the screen's last lines promise.
    ui_client_load_state(&ctx->head, "extension_number_config", extension_number_config_state, MENU_TIMEOUT);
}

void show_dhcp(struct phonectl_struct *ctx)
{
    // Only the exact value "AUTO" counts as DHCP. With another value, or none, the current address
    // of eth0 is shown as static.
    if (value_of("ETH0_MODE") == "AUTO") {
        show_leaf(ctx, "disp\n<M \n<M  DHCP enable  \n\nnotify\n<MPress END to exit\n");
        return;
    }
    char addr[32];
    get_if_addr("eth0", addr, sizeof addr);
    show_leaf(ctx, std::string("disp\n<MStatic IP Address\n<M \n<M") + addr + "\n\nnotify\n<MPress END to exit\n");
}

void show_network(struct phonectl_struct *ctx)
{
    // 32 bytes hold the longest dotted address, 15 characters and the null, and also "device not
    // up".
    char addr[32], mask[32], gw[32];
    get_if_addr("eth0", addr, sizeof addr);
    get_if_netmask("eth0", mask, sizeof mask);
    get_if_gateway("eth0", gw, sizeof gw);
    show_leaf(ctx, std::string("disp\n<M \n<MADDR:") + addr + "\n<MMASK:" + mask + "\n<MGW:" + gw +
                       "\n\nnotify\n<MPress END to exit\n");
}

void show_server(struct phonectl_struct *ctx)
{
    std::string proxy = value_of("SIP_PROXY");
    show_leaf(ctx, "disp\n<MSIP Server Address\n<M \n<M" + (proxy.empty() ? std::string("Not set") : proxy) +
                       "\n\nnotify\n<MPress END to exit\n");
}

// The change of a code or password: the old one, the new one, the new one
// again; every one typed into a hidden prompt.
struct secret_change {
    const char *variable;
    const char *charset;
    // The names of the three steps, in the same order as prompts below and as the rows of
    // secret_states; secret_step uses one index for all three.
    const char *states[3];
    const char *prompts[3];  // old, new, repeat
    // This text and mismatch replace the prompt after a wrong entry. The loaded state stays the
    // same, so the next input comes to the same handler.
    const char *wrong_old;
    const char *mismatch;
};

// The position is the template argument C of the functions below: 0 is the security code and 1 the
// administrator password, and admin_choice starts them with these numbers.
const struct secret_change changes[] = {
    {"SECU_CODE",
     "DTMF",
     {"waiting_old_security_code", "waiting_new_security_code", "waiting_security_code_confirm"},
     {"<i2\ndisp\n<MPlease Enter Old\n<MSecurity Code:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n",
      "<i2\ndisp\n<MPlease Enter New\n<MSecurity Code:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n",
      "<i2\ndisp\n<MPlease Repeat New\n<MSecurity Code:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
      "cancel\n"},
     "<i2\ndisp\n<MSecurity Code Error\n<Mplease enter again:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
     "cancel\n",
     "<i2\ndisp\n<MMismatched New Code\n<Mplease enter again:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
     "cancel\n"},
    {"ADMIN_PASSWORD",
     "ALPHABET",
     {"waiting_old_admin_passwd", "waiting_new_admin_passwd", "waiting_admin_passwd_confirm"},
     {"<i2\ndisp\n<MPlease Enter Old\n<MAdmin Password:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n",
      "<i2\ndisp\n<MPlease Enter New\n<MAdmin Password:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n",
      "<i2\ndisp\n<MPlease Repeat New\n<MAdmin Password:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
      "cancel\n"},
     "<i2\ndisp\n<MPassword Error\n<Mplease enter again:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
     "cancel\n",
     "<i2\ndisp\n<MMismatched Password\n<Mplease enter again:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
     "cancel\n"},
};

// The three handlers are declared first because secret_states needs their addresses, while their
// bodies reach that table through secret_step.
template <int C>
int old_secret_entered(struct ui_client *head, const char *, void *data);
template <int C>
int new_secret_entered(struct ui_client *head, const char *, void *data);
template <int C>
int secret_repeated(struct ui_client *head, const char *event, void *data);

// One set of tables for each C. A handler isn't told which secret it serves, so that is fixed at
// compile time by giving every C its own functions. The null row ends a table.
template <int C>
const struct ui_state_row secret_states[3][5] = {
    {{"OnInput", old_secret_entered<C>},
     {"OnESCKeyPress", admin_menu_back},
     {"OnTimedOut", admin_menu_back},
     {"OnIncomingCall", menu_incoming_call},
     {nullptr, nullptr}},
    {{"OnInput", new_secret_entered<C>},
     {"OnESCKeyPress", admin_menu_back},
     {"OnTimedOut", admin_menu_back},
     {"OnIncomingCall", menu_incoming_call},
     {nullptr, nullptr}},
    {{"OnInput", secret_repeated<C>},
     {"OnESCKeyPress", admin_menu_back},
     {"OnTimedOut", admin_menu_back},
     {"OnIncomingCall", menu_incoming_call},
     {nullptr, nullptr}},
};

// Asks for hidden input without touching the state, so it serves both for a new step and for
// repeating the current one with an error text.
void prompt_secret(struct phonectl_struct *ctx, const struct secret_change &c, const char *prompt)
{
    ui_client_input_password2(&ctx->head, prompt, c.charset, 0, nullptr);
}

// Moves to a step by loading its state and showing its prompt. Step 1 of C = 0 loads
// "waiting_new_security_code" with secret_states<0>[1] and asks for the new code.
template <int C>
void secret_step(struct phonectl_struct *ctx, int step)
{
    const struct secret_change &c = changes[C];
    ui_client_load_state(&ctx->head, c.states[step], secret_states<C>[step], MENU_TIMEOUT);
    prompt_secret(ctx, c, c.prompts[step]);
}

template <int C>
int old_secret_entered(struct ui_client *head, const char *, void *data)
{
    const struct secret_change &c = changes[C];
    // Going on to the new secret depends on this comparison with the stored one. On a wrong entry
    // the state remains at step 0, so the user can try again or leave with ESC.
    if (menu_secret_matches(menu_data(data), getsyscfg(c.variable)))
        secret_step<C>(menu_ctx(head), 1);
    else
        prompt_secret(menu_ctx(head), c, c.wrong_old);
    return 0;
}

template <int C>
int new_secret_entered(struct ui_client *head, const char *, void *data)
{
    // Takes a copy, because the input has to last until the next event, when the repetition
    // arrives.
    new_secret = std::string(menu_data(data)).substr(0, secret_max);
    secret_step<C>(menu_ctx(head), 2);
    return 0;
}

template <int C>
int secret_repeated(struct ui_client *head, const char *event, void *data)
{
    const struct secret_change &c = changes[C];
    // A mismatch keeps the first entry and stays in step 2, so what is typed next is again
    // compared with that same entry.
    if (new_secret != menu_data(data)) {
        prompt_secret(menu_ctx(head), c, c.mismatch);
        return 0;
    }
    setsyscfg(c.variable, new_secret.c_str());
    // Cleared after setsyscfg, which was given a pointer into this string, and before the return
    // to the menu, so the secret doesn't stay in memory for the next change.
    new_secret.clear();
    syscfg_apply();
    syscfg_save();
    return admin_menu_back(head, event, data);
}


// Extension number.
int extension_prompt(struct ui_client *head, const char *, void *)
{
    ui_client_input2(head,
                     "<i1\ndisp\n<MEnter Extension Number:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to "
                     "cancel\n",
                     "DTMF", 0, nullptr);
    ui_client_load_state(head, "waiting_extension_number", waiting_extension_number_state, MENU_TIMEOUT);
    return 0;
}

int extension_entered(struct ui_client *head, const char *event, void *data)
{
    setsyscfg("SIP_LOCAL_PHONE_NUM", menu_data(data));
    syscfg_save();
    return admin_menu_back(head, event, data);
}

// ACP/PA.
void show_pa_mode(struct phonectl_struct *ctx)
{
    // An unset PA_MODE_ENABLE shows as ACP, because begins_with_one takes it as off.
    show_leaf(ctx, begins_with_one("PA_MODE_ENABLE")
                       ? "disp\n<MPA Mode\n\nnotify\n<MPress SND to toggle mode\n<MPress END to exit\n"
                       : "disp\n<MACP Mode\n\nnotify\n<MPress SND to toggle mode\n<MPress END to exit\n");
}

int pa_mode_toggle(struct ui_client *head, const char *, void *)
{
    setsyscfg("PA_MODE_ENABLE", begins_with_one("PA_MODE_ENABLE") ? "0" : "1");
    // Reads the setting again to choose the text, so it has to come after setsyscfg. The
    // PA_MODE_CONFIG state stays loaded, and another SND switches back.
    show_pa_mode(menu_ctx(head));
    syscfg_apply();
    syscfg_save();
    return 0;
}

// PBX mode.
void show_current_mode(struct phonectl_struct *ctx)
{
    // Shows the mode in ctx, not the stored setting. '2' is StratoBroadband, and whatever else is
    // there shows as Pelora.
    show_leaf(ctx, ctx->pbx_mode == '2'
                       ? "disp\n<MCurrent Mode:\n<MStratoBroadband Mode\n\nnotify\n<MPress 1 to select PLM\n<MPress 2 "
                         "to select SBM\n<MPress END to exit\n"
                       : "disp\n<MCurrent Mode:\n<M  Pelora Mode  \n\nnotify\n<MPress 1 to select PLM\n<MPress 2 to "
                         "select SBM\n<MPress END to exit\n");
}

int choose_mode(struct ui_client *head, const char *, void *data)
{
    // Just the first character counts. Keys other than 1 and 2 return further down without
    // changing the screen, chosen_mode or the state.
    char key = menu_data(data)[0];
    if (key == '1')
        ui_client_display(head, "disp\n<MChanging mode to:\n<M  Pelora Mode  \nM               \n<MAre you sure you "
                                "want to\n<M       save change?       \n\nnotify\n<MPress STO to save\n<MPress END to "
                                "exit\n");
    else if (key == '2')
        ui_client_display(head, "disp\n<M   Changing mode to:   \n<MStartoBroadband Mode\nM               \n<MAre you "
                                "sure you want to\n<M       save change?       \n\nnotify\n<MPress STO to "
                                "save\n<MPress END to exit\n");
    else
        return 0;
    // Remembers the choice without storing it. The settings change in save_mode, which STO calls
    // in the state loaded next.
    chosen_mode = key;
    ui_client_load_state(head, "SBB_CHANGE_MODE", sbb_change_mode_state, MENU_TIMEOUT);
    return 0;
}

// ESC on the question goes back one screen to the current mode, not out to the menu, and loads
// that screen's state so that 1 and 2 work again.
int mode_change_back(struct ui_client *head, const char *, void *)
{
    show_current_mode(menu_ctx(head));
    ui_client_load_state(head, "SBB_MODE_CONFIG", sbb_mode_config_state, MENU_TIMEOUT);
    return 0;
}

// Compares the first four letters in either case, so "ALAW" and "ulaw/8000" match while "g729"
// doesn't.
bool g711(const char *codec)
{
    return strncasecmp(codec, "alaw", 4) == 0 || strncasecmp(codec, "ulaw", 4) == 0;
}

// Writes the account settings as one set: the server as proxy and registrar, the number as phone
// number, display name and login. password_setting is the name of a setting whose value becomes
// the password, not the password itself.
void write_account(const char *server, const char *number, const char *password_setting)
{
    std::string password = value_of(password_setting);
    setsyscfg("SIP_PROXY", server);
    setsyscfg("SIP_REGISTRAR", server);
    setsyscfg("SIP_LOCAL_PHONE_NUM", number);
    setsyscfg("SIP_DISPLAY_NAME", number);
    setsyscfg("SIP_PHONE_AUTH_ID", number);
    setsyscfg("SIP_PHONE_AUTH_ENABLE", "1");
    setsyscfg("SIP_PHONE_AUTH_PASSWD", password.c_str());
}

int save_mode(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("save pbx mode: %c\n", chosen_mode);
    // setsyscfg takes a string, so the character is given a closing null.
    const char mode[2] = {chosen_mode, 0};
    setsyscfg("PBX_MODE", mode);
    if (chosen_mode == '2') {
        write_account("192.168.0.1", "0936", "SBM_DEFAULT_AUTH_PASSWD");
        for (int n = 1; n <= 7; n++) {
            // For the StratoBroadband mode, switches on the preferred codecs that are not alaw or
            // ulaw. If PREFER_CODEC3 is "g729", CODEC3_DISABLE becomes "0"; for "ulaw" or an empty
            // entry the switch is left as it was.
            std::string codec = value_of(("PREFER_CODEC" + std::to_string(n)).c_str());
            if (!codec.empty() && !g711(codec.c_str()))
                setsyscfg(("CODEC" + std::to_string(n) + "_DISABLE").c_str(), "0");
        }
    } else {
        write_account("192.168.1.200", "81", "PLM_DEFAULT_AUTH_PASSWD");
    }
    syscfg_apply();
    syscfg_save();
    // Keeps the running copy in step with the stored mode, since show_current_mode reads this
    // field.
    ctx->pbx_mode = chosen_mode;
    return admin_menu_back(head, event, data);
}

int admin_choice(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("menu choice %s\n", menu_data(data));
    // A leaf screen may leave admin_menu_state loaded, as the DHCP and network screens do, so
    // Enter still arrives here and has to be ignored. The second test guards the use of the cursor
    // below.
    if (menu_is_leaf(ctx) || !ctx->menu)
        return 0;
    // The cursor counts from 0 and decides the entry; the event's data is merely printed.
    switch (ctx->menu->cursor) {
    case 0: show_extension(ctx); break;
    case 1: show_dhcp(ctx); break;
    case 2: show_network(ctx); break;
    case 3: show_server(ctx); break;
    // The template argument picks the secret and the second number the step, so both changes begin
    // by asking for the old value.
    case 4: secret_step<0>(ctx, 0); break;
    case 5: secret_step<1>(ctx, 0); break;
    case 6:
        ui_client_menu_input_password2(head,
                                       "<i2\ndisp\n<MEnter Advanced:\n<MSetup Password:\n<M \n\nnotify\n<MPress SND "
                                       "to confirm\n<MPress END to cancel\n",
                                       "ALPHABET", 0, nullptr);
        // Unlike the tables in this file's unnamed namespace, this one is not declared here. It
        // takes over what happens with the password that is typed.
        ui_client_load_state(head, "waiting_advanced_password", waiting_advanced_password_state, MENU_TIMEOUT);
        break;
    case 7:
        show_pa_mode(ctx);
        ui_client_load_state(head, "PA_MODE_CONFIG", pa_mode_config_state, MENU_TIMEOUT);
        break;
    case 8:
        show_current_mode(ctx);
        ui_client_load_state(head, "SBB_MODE_CONFIG", sbb_mode_config_state, MENU_TIMEOUT);
        break;
    default:
        break;
    }
    return 0;
}

// The rows of a state pair an event name with its handler, and the null row marks the end, so new
// rows must go before it.
const struct ui_state_row extension_number_config_state[] = {
    {"OnSTOKeyPress", extension_prompt},
    {"OnESCKeyPress", admin_menu_back},
    {"OnTimedOut", admin_menu_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};
const struct ui_state_row waiting_extension_number_state[] = {
    {"OnInput", extension_entered},
    {"OnESCKeyPress", admin_menu_back},
    {"OnTimedOut", admin_menu_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};
const struct ui_state_row pa_mode_config_state[] = {
    {"OnEnterKeyPress", pa_mode_toggle},
    {"OnESCKeyPress", admin_menu_back},
    {"OnTimedOut", admin_menu_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};
// Digits arrive as OnKeyPress, so choose_mode sees the other keys of that event as well and has to
// sort them out itself.
const struct ui_state_row sbb_mode_config_state[] = {
    {"OnKeyPress", choose_mode},
    {"OnESCKeyPress", admin_menu_back},
    {"OnTimedOut", admin_menu_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};
// ESC and a timeout differ here: ESC goes back to the mode screen, a timeout leaves for the
// administrator menu. Both skip save_mode, so nothing is stored.
const struct ui_state_row sbb_change_mode_state[] = {
    {"OnESCKeyPress", mode_change_back},
    {"OnSTOKeyPress", save_mode},
    {"OnTimedOut", admin_menu_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};

} // namespace

// The 9 has to equal the number of entries in admin_items, which is passed as a bare pointer and
// carries no length.
struct ui_menu admin_menu = {1, 9, &setup_menu, "Admin Configuration", admin_items};

// Enter and a menu choice both lead to admin_choice, so an entry can be opened either way. ESC and
// a timeout go up to the setup menu.
const struct ui_state_row admin_menu_state[] = {
    {"OnKeyPress", menu_key_row},
    {"OnLRKeyPress", menu_key_row},
    {"OnEnterKeyPress", admin_choice},
    {"OnMenuChoice", admin_choice},
    {"OnESCKeyPress", menu_back_to_setup},
    {"OnTimedOut", menu_back_to_setup},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};

void admin_menu_enter(struct phonectl_struct *ctx)
{
    menu_enter(ctx, &admin_menu);
    ui_client_load_state(&ctx->head, "admin_menu", admin_menu_state, MENU_TIMEOUT);
}

void get_if_addr(const char *ifname, char *out, size_t size)
{
    interface_address(ifname, SIOCGIFADDR, out, size);
}

void get_if_netmask(const char *ifname, char *out, size_t size)
{
    interface_address(ifname, SIOCGIFNETMASK, out, size);
}

// The default route of the interface: destination 0, the gateway flag set.
void get_if_gateway(const char *ifname, char *out, size_t size)
{
    // Starts with an empty string, which is also what the caller gets when the interface is up but
    // has no default route, or when the table can't be read.
    if (size)
        out[0] = 0;
    if (!interface_up(ifname)) {
        snprintf(out, size, "%s", not_up);
        return;
    }
    std::ifstream routes(phone_path("/proc/net/route"));
    std::string line;
    std::getline(routes, line);  // the column names
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination, gateway, flags;
        // The first four columns are the name, destination, gateway and flags, the last three in
        // hexadecimal without a prefix, hence std::hex. The rest of the line is not needed.
        fields >> name >> std::hex >> destination >> gateway >> flags;
        // The stream is tested first, so a short or malformed line is skipped before its numbers
        // are used. Routes to a network directly attached lack the gateway flag and are passed
        // over.
        if (!fields || name != ifname || destination != 0 || !(flags & RTF_GATEWAY))
            continue;
        const uint32_t bytes = uint32_t(gateway);  // the address as it lies in memory
        write_address(&bytes, out, size);
        return;
    }
}
