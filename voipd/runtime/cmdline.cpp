/*
 * Turns the command line and the settings store into the options structure and the global settings
 * that the program reads. The globals get their start values before main, and parse_cmd changes
 * only what the command line names, so a second parse builds on the first unless
 * cmdline_reset_settings runs in between. Options that set a single int go through two tables, the
 * others through a switch. Option texts point into argv, which must outlive them; secrets are
 * copied and blanked instead. set_osip_default_value works apart from this and takes the SIP
 * timers from the store.
 */
#include "runtime/cmdline.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <list>
#include <string>

#include "runtime/sipext.h"
#include "syscfg.h"
#include "runtime/vlog.h"

int gi_old_ui, gi_syscfg_type, gi_dtmf_pt, gi_is_waiting, gi_spam_filter, gi_omode;
int gi_outband_dtmf_type, gi_pound_key_as_digit, gi_no_keepalive, gi_ptime, gi_pmode;
int gi_reg_send_star, gi_user_agent, gi_tos, gi_update_system_time, gi_register_retry_interval;
int gi_p2p, gi_virtual_rb_tone, gi_rc4_crypt, gi_no_ui, gi_backup_svr, gi_ignore_contact;
int gi_fast_crypt, gi_mul_svr, gi_t38, gi_srv, gi_lc_music_on_hold, gi_dispatch;
int gi_ignore_reg_409, gi_mul_num, gi_alias_codec, gi_pending_lbc, gi_default_line;
int gi_user_type, gi_login_logout, gi_reg_mode, gi_exp_mode, gi_link_test, gi_et263_crypt;
int gi_et263_crypt_t, gi_et263_crypt_l, gi_vos_crypt, gi_avs_crypt, gi_dial_on_hold;
int gi_early_media, gi_n2c_crypt, gi_auto_idle, gi_cid_fw_mode, gi_gateway, gi_auth_mode;
int gi_ecm_crypt, gi_is_stun;
const char *gs_rc4_key;

// The first three take their store values times 1000, keepalive_exp takes its value as it is.
// cmdline_reset_settings leaves all four alone; set_osip_default_value assigns each of them.
int unanswer_exp = 180000, unanswer_fw_exp = 30000, gi_caller_drop_call_exp = 0, keepalive_exp = 10;

void cmdline_reset_settings()
{
    gi_old_ui = gi_syscfg_type = gi_spam_filter = gi_omode = gi_outband_dtmf_type = 0;
    gi_pound_key_as_digit = gi_no_keepalive = gi_pmode = gi_reg_send_star = gi_user_agent = 0;
    gi_tos = gi_update_system_time = gi_p2p = gi_virtual_rb_tone = gi_rc4_crypt = gi_no_ui = 0;
    gi_backup_svr = gi_ignore_contact = gi_fast_crypt = gi_mul_svr = gi_t38 = gi_srv = 0;
    gi_dispatch = gi_ignore_reg_409 = gi_mul_num = gi_alias_codec = gi_pending_lbc = 0;
    gi_default_line = gi_user_type = gi_login_logout = gi_reg_mode = gi_exp_mode = gi_link_test = 0;
    gi_et263_crypt = gi_vos_crypt = gi_avs_crypt = gi_early_media = gi_n2c_crypt = gi_auto_idle = 0;
    gi_cid_fw_mode = gi_gateway = gi_ecm_crypt = gi_is_stun = gi_disable_route_field = 0;
    // From here on the start values are not zero, so clearing the globals would not be enough:
    // gi_is_waiting, for one, is on until --nowait turns it off.
    gi_dtmf_pt = 101;
    gi_is_waiting = 1;
    gi_ptime = -1;
    gi_register_retry_interval = 10;
    gi_lc_music_on_hold = 1;
    gi_et263_crypt_t = 1;
    gi_et263_crypt_l = 40;
    gi_dial_on_hold = 1;
    gi_auth_mode = 1;
    gs_rc4_key = "";
}

namespace {
// The constructor runs during static initialisation, so the settings hold their start values even
// when parse_cmd is never called.
struct settings_start {
    settings_start() { cmdline_reset_settings(); }
} start_values;

// A store key converted as an unsigned number in the base its prefix
// names; false when the key is absent or empty.
bool read_key(const char *name, long long *value)
{
    const char *text = getsyscfg(name);
    if (!text || !*text)
        return false;
    // Base 0 reads "0x10" as 16, "010" as 8 and "10" as 10; text without a leading number gives 0.
    // A minus sign wraps to a huge unsigned number, so "-1" ends at the cap below and not under
    // zero.
    unsigned long long v = strtoull(text, nullptr, 0);
    *value = v > LLONG_MAX / 1000 ? LLONG_MAX / 1000 : (long long)v;
    return true;
}

// The key's value times `scale` when it lies in [lo, hi] (held to the
// largest int); `outside` otherwise; `unset` when the key has no value.
int ranged_key(const char *name, int scale, long long lo, long long hi, int outside, int unset)
{
    long long v;
    if (!read_key(name, &v))
        return unset;
    // Cannot overflow with the scales in use, 1 and 1000, because read_key caps the value at
    // LLONG_MAX / 1000.
    v *= scale;
    // The limits apply to the scaled value. For NON_INVITE_TS_EXP, 5 becomes 5000 and passes,
    // while 1 becomes 1000, falls below 2000 and yields 32000.
    return v >= lo && v <= hi ? int(std::min<long long>(v, INT_MAX)) : outside;
}
}

void set_osip_default_value()
{
    // For these four timers an absent key hands -1 on to set_osip_timer_value, while a value out
    // of range is replaced by a usable one: a RETRANSMIT_T1 of 100 becomes 500.
    int t1 = ranged_key("RETRANSMIT_T1", 1, 200, 2000, 500, -1);
    int t2 = ranged_key("RETRANSMIT_T2", 1, 2000, 8000, 4000, -1);
    int non_iv = ranged_key("NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000, -1);
    int iv = ranged_key("INVITE_TS_EXP", 1000, 5000, 360000, 180000, -1);
    // The two fallbacks differ here: an absent key gives 180000, a value out of range 32000.
    unanswer_exp = ranged_key("UNANSWER_EXP", 1000, 32000, 600000, 32000, 180000);
    unanswer_fw_exp = ranged_key("UNANSWER_FW_EXP", 1000, 5000, 600000, 30000, 30000);
    // In effect there is no upper limit, as ranged_key holds the result to INT_MAX. 20 gives
    // 20000; anything under 16 gives 0.
    gi_caller_drop_call_exp = ranged_key("CALLEE_UNANSWER_EXP", 1000, 16000, LLONG_MAX, 0, 0);
    const char *pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    // Only the exact text "1" turns this on, and no other value turns it off.
    if (pound && strcmp(pound, "1") == 0)
        set_osip_pound_as_alphanum(1);
    keepalive_exp = ranged_key("SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10, 10);
    vlog("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, iv, non_iv, unanswer_exp);
    // The non-INVITE value comes before the INVITE value, the reverse of the log line above.
    set_osip_timer_value(t1, t2, non_iv, iv);
}

namespace {
// Starting at 256 keeps the ids above every character code, so a long option cannot be mistaken
// for a short one when both arrive through the same return value.
enum : int {
    O_UI = 256, O_VGW, O_OLDUI, O_LPORT, O_ENVCFG, O_SYSCFG, O_PROXY, O_DOMAIN, O_NEWUI, O_DTMF,
    O_NOWAIT, O_OBDPROXY, O_SPAM, O_MWI, O_MODE, O_OBDDTMF, O_PORTFWD, O_PKEY, O_NOALIVE, O_PTIME,
    O_PMODE, O_AGENT, O_TOS, O_RELAY_SERVER, O_RELAY_PORT, O_RELAY_USER, O_RELAY_PASSWD,
    O_RELAY_ENCRYPT, O_RETRIEVE_DISABLE, O_UPDATE_SYSTIME, O_REREG_INVAL, O_P2P, O_VRB, O_RC4_CRYPT,
    O_RC4_KEY, O_NO_UI, O_BACKUP_SVR, O_IGNORE_CONTACT, O_FAST_CRYPT, O_MUL_SVR, O_T38,
    // Each run of four, such as O_U1 to O_U4, must stay consecutive and in order, because
    // parse_cmd subtracts the first id of a run to get the slot.
    O_SUBSCRIBE_EXPIRY, O_DNSSRV, O_MOH, O_DISPATCH, O_REG409, O_U1, O_U2, O_U3, O_U4, O_L1, O_L2,
    O_L3, O_L4, O_P1, O_P2, O_P3, O_P4, O_N1, O_N2, O_N3, O_N4, O_MUL_NUM, O_ALIAS_CODEC,
    O_PENDING_LBC, O_DF_LINE, O_USER_TYPE, O_LOGIN_LOGOUT, O_REG_MODE, O_EXP_MODE, O_LINK_TEST,
    O_ET263, O_ET263_TYPE, O_ET263_DEP, O_VOS, O_AVS, O_DIAL_ON_HOLD, O_EARLY_MEDIA, O_N2C,
    O_AUTO_IDLE, O_CID_FW_MODE, O_GATEWAY, O_AUTH_MODE, O_ECM,
};

// With a null flag pointer getopt_long returns the id in the last field, and the zero row ends the
// table. It also accepts unambiguous abbreviations, so a new name can make a short form that used
// to work ambiguous. A new id takes effect only with a row in flag_for or number_for, or with a
// case in parse_cmd.
const option long_options[] = {
    {"ui", required_argument, nullptr, O_UI},
    {"vgw", required_argument, nullptr, O_VGW},
    {"oldui", no_argument, nullptr, O_OLDUI},
    {"lport", required_argument, nullptr, O_LPORT},
    {"envcfg", no_argument, nullptr, O_ENVCFG},
    {"syscfg", no_argument, nullptr, O_SYSCFG},
    {"proxy", required_argument, nullptr, O_PROXY},
    {"domain", required_argument, nullptr, O_DOMAIN},
    {"newui", no_argument, nullptr, O_NEWUI},
    {"dtmf", required_argument, nullptr, O_DTMF},
    {"nowait", no_argument, nullptr, O_NOWAIT},
    {"obdproxy", required_argument, nullptr, O_OBDPROXY},
    {"spam", no_argument, nullptr, O_SPAM},
    {"mwi", required_argument, nullptr, O_MWI},
    {"mode", required_argument, nullptr, O_MODE},
    {"obddtmf", required_argument, nullptr, O_OBDDTMF},
    {"portfwd", required_argument, nullptr, O_PORTFWD},
    {"pkey", no_argument, nullptr, O_PKEY},
    {"noalive", no_argument, nullptr, O_NOALIVE},
    {"ptime", required_argument, nullptr, O_PTIME},
    {"pmode", required_argument, nullptr, O_PMODE},
    {"agent", required_argument, nullptr, O_AGENT},
    {"tos", required_argument, nullptr, O_TOS},
    {"relay-server", required_argument, nullptr, O_RELAY_SERVER},
    {"relay-port", required_argument, nullptr, O_RELAY_PORT},
    {"relay-user", required_argument, nullptr, O_RELAY_USER},
    {"relay-passwd", required_argument, nullptr, O_RELAY_PASSWD},
    {"relay-encrypt", no_argument, nullptr, O_RELAY_ENCRYPT},
    {"retrieve-disable", no_argument, nullptr, O_RETRIEVE_DISABLE},
    {"update-systime", no_argument, nullptr, O_UPDATE_SYSTIME},
    {"rereg-inval", required_argument, nullptr, O_REREG_INVAL},
    {"p2p", no_argument, nullptr, O_P2P},
    {"vrb", no_argument, nullptr, O_VRB},
    {"rc4-crypt", no_argument, nullptr, O_RC4_CRYPT},
    {"rc4-key", required_argument, nullptr, O_RC4_KEY},
    {"no-ui", no_argument, nullptr, O_NO_UI},
    {"backup_svr", no_argument, nullptr, O_BACKUP_SVR},
    {"ignore_contact", no_argument, nullptr, O_IGNORE_CONTACT},
    {"fast-crypt", no_argument, nullptr, O_FAST_CRYPT},
    {"mul-svr", no_argument, nullptr, O_MUL_SVR},
    {"t38", no_argument, nullptr, O_T38},
    {"subscribe-expiry", required_argument, nullptr, O_SUBSCRIBE_EXPIRY},
    {"dnssrv-enable", no_argument, nullptr, O_DNSSRV},
    {"music-on-hold", required_argument, nullptr, O_MOH},
    {"dispatch", no_argument, nullptr, O_DISPATCH},
    {"reg_409_ignore", no_argument, nullptr, O_REG409},
    {"u1", required_argument, nullptr, O_U1},
    {"u2", required_argument, nullptr, O_U2},
    {"u3", required_argument, nullptr, O_U3},
    {"u4", required_argument, nullptr, O_U4},
    {"l1", required_argument, nullptr, O_L1},
    {"l2", required_argument, nullptr, O_L2},
    {"l3", required_argument, nullptr, O_L3},
    {"l4", required_argument, nullptr, O_L4},
    {"p1", required_argument, nullptr, O_P1},
    {"p2", required_argument, nullptr, O_P2},
    {"p3", required_argument, nullptr, O_P3},
    {"p4", required_argument, nullptr, O_P4},
    {"n1", required_argument, nullptr, O_N1},
    {"n2", required_argument, nullptr, O_N2},
    {"n3", required_argument, nullptr, O_N3},
    {"n4", required_argument, nullptr, O_N4},
    {"mul-num", no_argument, nullptr, O_MUL_NUM},
    {"alias-codec", no_argument, nullptr, O_ALIAS_CODEC},
    {"pending-lbc", no_argument, nullptr, O_PENDING_LBC},
    {"df-line", required_argument, nullptr, O_DF_LINE},
    {"user-type", required_argument, nullptr, O_USER_TYPE},
    {"login-logout", no_argument, nullptr, O_LOGIN_LOGOUT},
    {"reg-mode", required_argument, nullptr, O_REG_MODE},
    {"exp-mode", required_argument, nullptr, O_EXP_MODE},
    {"link-test", no_argument, nullptr, O_LINK_TEST},
    {"et263-crypt", no_argument, nullptr, O_ET263},
    {"et263-crypt-type", required_argument, nullptr, O_ET263_TYPE},
    {"et263-crypt-dep", required_argument, nullptr, O_ET263_DEP},
    {"vos-crypt", no_argument, nullptr, O_VOS},
    {"avs-crypt", no_argument, nullptr, O_AVS},
    {"dial-on-hold", required_argument, nullptr, O_DIAL_ON_HOLD},
    {"early-media", no_argument, nullptr, O_EARLY_MEDIA},
    {"n2c-crypt", no_argument, nullptr, O_N2C},
    {"auto-idle", required_argument, nullptr, O_AUTO_IDLE},
    {"cid-fw-mode", required_argument, nullptr, O_CID_FW_MODE},
    {"gateway", no_argument, nullptr, O_GATEWAY},
    {"auth-mode", required_argument, nullptr, O_AUTH_MODE},
    {"ecm-crypt", no_argument, nullptr, O_ECM},
    {nullptr, 0, nullptr, 0},
};

// A secret keeps a copy of its own; the command line's text is blanked so
// that it does not show in the process list.
const char *take_secret(char *arg)
{
    // A list does not move its elements as it grows, so the pointers handed out earlier stay
    // valid; being static, it keeps them until the process ends.
    static std::list<std::string> secrets;
    const char *copy = secrets.emplace_back(arg).c_str();
    // Has to come after the copy. The length is kept, so "abc" turns into three stars and the
    // closing zero stays in place; the argument must be writable.
    memset(arg, '*', strlen(arg));
    return copy;
}

// Sets the setting of a plain switch to 1 and returns 1 when the id has a row; 0 tells parse_cmd
// to look further. Options that store another value or change a second setting belong in the
// switch of parse_cmd.
int flag_for(int id)
{
    struct row {
        int id;
        int *flag;
    };
    static const row rows[] = {
        {O_OLDUI, &gi_old_ui}, {O_SPAM, &gi_spam_filter}, {O_PKEY, &gi_pound_key_as_digit},
        {O_NOALIVE, &gi_no_keepalive}, {O_UPDATE_SYSTIME, &gi_update_system_time}, {O_P2P, &gi_p2p},
        {O_VRB, &gi_virtual_rb_tone}, {O_RC4_CRYPT, &gi_rc4_crypt}, {O_NO_UI, &gi_no_ui},
        {O_BACKUP_SVR, &gi_backup_svr}, {O_IGNORE_CONTACT, &gi_ignore_contact},
        {O_FAST_CRYPT, &gi_fast_crypt}, {O_MUL_SVR, &gi_mul_svr}, {O_T38, &gi_t38}, {O_DNSSRV, &gi_srv},
        {O_DISPATCH, &gi_dispatch}, {O_REG409, &gi_ignore_reg_409}, {O_MUL_NUM, &gi_mul_num},
        {O_ALIAS_CODEC, &gi_alias_codec}, {O_PENDING_LBC, &gi_pending_lbc},
        {O_LOGIN_LOGOUT, &gi_login_logout}, {O_LINK_TEST, &gi_link_test}, {O_ET263, &gi_et263_crypt},
        {O_VOS, &gi_vos_crypt}, {O_AVS, &gi_avs_crypt}, {O_EARLY_MEDIA, &gi_early_media},
        {O_N2C, &gi_n2c_crypt}, {O_ECM, &gi_ecm_crypt},
    };
    for (const row &r : rows)
        if (r.id == id) {
            *r.flag = 1;
            return 1;
        }
    return 0;
}

int number_for(int id, const char *arg)
{
    struct row {
        int id;
        int *value;
    };
    static const row rows[] = {
        {O_OBDDTMF, &gi_outband_dtmf_type}, {O_PTIME, &gi_ptime}, {O_MOH, &gi_lc_music_on_hold},
        {O_DF_LINE, &gi_default_line}, {O_USER_TYPE, &gi_user_type}, {O_REG_MODE, &gi_reg_mode},
        {O_EXP_MODE, &gi_exp_mode}, {O_ET263_TYPE, &gi_et263_crypt_t}, {O_ET263_DEP, &gi_et263_crypt_l},
        {O_DIAL_ON_HOLD, &gi_dial_on_hold}, {O_AUTO_IDLE, &gi_auto_idle},
        {O_CID_FW_MODE, &gi_cid_fw_mode}, {O_AUTH_MODE, &gi_auth_mode},
    };
    // arg is null for options without an argument, so it is read only after a row has matched;
    // every id in the table is declared with a required argument. Text that is not a number gives
    // 0, with no range check.
    for (const row &r : rows)
        if (r.id == id) {
            *r.value = atoi(arg);
            return 1;
        }
    return 0;
}
}

int parse_cmd(int argc, char **argv, app_options *opt)
{
    *opt = {};
    // getopt_long keeps its position in a global, so it is set back to the first argument to let
    // parse_cmd run more than once. Clearing opterr silences the messages it would print itself.
    optind = 1;
    opterr = 0;
    int c;
    // A colon marks a letter that takes an argument, which is all of them here. An unknown option
    // or a missing argument comes back as '?', matches nothing and ends in the default case.
    while ((c = getopt_long(argc, argv, "s:x:u:n:l:p:f:t:e:r:", long_options, nullptr)) != -1) {
        // The tables are asked first, so a case in the switch for an id that has a row would never
        // be reached.
        if (flag_for(c) || number_for(c, optarg))
            continue;
        switch (c) {
        case 's': opt->server = optarg; break;
        case 'x': opt->stun = optarg; gi_is_stun = 1; break;
        // -u, -n, -l and -p fill slot 0, the same one as --u1, --n1, --l1 and --p1; whichever
        // comes last wins.
        case 'u': opt->numbers[0] = optarg; break;
        case 'n': opt->display_names[0] = optarg; break;
        case 'l': opt->logins[0] = optarg; break;
        case 'p': opt->passwords[0] = take_secret(optarg); break;
        case 'f': opt->forward_number = optarg; break;
        case 't': opt->forward_type = optarg; break;
        case 'e': opt->expiry = optarg; break;
        case 'r': gi_disable_route_field = int(strtol(optarg, nullptr, 0)); break;
        case O_UI: opt->ui = optarg; break;
        case O_VGW: opt->vgw = optarg; break;
        case O_LPORT: opt->lport = optarg; break;
        // Shares one setting with --syscfg, so the later of the two wins. app_init only asks
        // whether it is nonzero.
        case O_ENVCFG: gi_syscfg_type = 1; break;
        case O_SYSCFG: gi_syscfg_type = 2; break;
        case O_PROXY: opt->proxy = optarg; break;
        case O_DOMAIN: opt->domain = optarg; break;
        // Uses the same setting as --oldui, which stores 1; again the later option wins.
        case O_NEWUI: gi_old_ui = 2; vlog("New UI"); break;
        // Dynamic RTP payload types begin at 96, so 96 is kept while 95, or text that is not a
        // number, becomes 101.
        case O_DTMF: gi_dtmf_pt = atoi(optarg); if (gi_dtmf_pt <= 95) gi_dtmf_pt = 101; break;
        case O_NOWAIT: gi_is_waiting = 0; break;
        case O_OBDPROXY: opt->obdproxy = optarg; break;
        case O_MWI: opt->mwi = optarg; break;
        // The line state table of the mode is chosen by call control from gi_omode.
        case O_MODE: gi_omode = atoi(optarg); break;
        case O_PORTFWD: opt->portfwd = optarg; break;
        // Mode 1 is the one value that also switches on gi_reg_send_star.
        case O_PMODE: gi_pmode = atoi(optarg); if (gi_pmode == 1) gi_reg_send_star = 1; break;
        // An empty text is stored as well, but leaves gi_user_agent at 0.
        case O_AGENT: opt->agent = optarg; gi_user_agent = *optarg != 0; break;
        // Base 0 accepts "0x10" and "16" alike.
        case O_TOS: gi_tos = int(strtol(optarg, nullptr, 0)); break;
        case O_RELAY_SERVER: opt->relay_servers = optarg; break;
        case O_RELAY_PORT: opt->relay_port = atoi(optarg); break;
        case O_RELAY_USER: opt->relay_user = optarg; break;
        case O_RELAY_PASSWD: opt->relay_passwd = take_secret(optarg); break;
        case O_RELAY_ENCRYPT: opt->relay_encrypt = 1; break;
        case O_REREG_INVAL:
            gi_register_retry_interval = atoi(optarg);
            // Zero, a negative number or text that is not a number would leave no usable interval,
            // so the start value returns.
            if (gi_register_retry_interval < 1)
                gi_register_retry_interval = 10;
            break;
        case O_RC4_KEY: gs_rc4_key = take_secret(optarg); break;
        case O_SUBSCRIBE_EXPIRY: opt->subscribe_expiry = optarg; break;
        // The distance from the first id is the slot: O_U3 - O_U1 = 2, the third number.
        case O_U1: case O_U2: case O_U3: case O_U4: opt->numbers[c - O_U1] = optarg; break;
        case O_L1: case O_L2: case O_L3: case O_L4: opt->logins[c - O_L1] = optarg; break;
        case O_P1: case O_P2: case O_P3: case O_P4: opt->passwords[c - O_P1] = take_secret(optarg); break;
        case O_N1: case O_N2: case O_N3: case O_N4: opt->display_names[c - O_N1] = optarg; break;
        // Turns on gi_p2p as --p2p does, so the second option is not needed.
        case O_GATEWAY: gi_gateway = 1; gi_p2p = 1; break;
        default: break;  // unknown options and missing arguments are skipped
        }
    }
    // After this loop names, logins and passwords are never null in any slot. Numbers are not
    // filled in, so their readers must expect null, as log_settings does.
    for (int i = 0; i < 4; ++i) {
        if (!opt->display_names[i]) opt->display_names[i] = "";
        if (!opt->logins[i]) opt->logins[i] = "";
        if (!opt->passwords[i]) opt->passwords[i] = "";
    }
    // The %d stays in the text; no number is put in here.
    if (!opt->ui) opt->ui = "/tmp/.phonectl%d";
    if (!opt->vgw) opt->vgw = "/tmp/vgw%d";
    // Ports and expiry times stay text in the options; app_init converts this one with atoi.
    if (!opt->lport) opt->lport = "5060";
    if (!opt->expiry) opt->expiry = "300";
    // Unlike expiry, a value given as 0 or without a number is replaced too, so
    // "--subscribe-expiry 0" ends as 3600.
    if (!opt->subscribe_expiry || atoi(opt->subscribe_expiry) == 0) opt->subscribe_expiry = "3600";
    return 0;
}
