// voipd's command line, its process-wide settings and the SIP timer keys
// of the configuration store.
#pragma once

#include <cstdint>

// The start-up record. Text fields point into the command line, except
// the secrets, which are copies (the command line itself is blanked).
struct app_options {
    const char *server;
    const char *domain;
    const char *proxy;
    const char *stun;
    const char *numbers[4];
    const char *display_names[4];
    const char *logins[4];
    const char *passwords[4];
    const char *ui;
    const char *vgw;
    const char *portfwd;
    const char *lport;
    const char *forward_number;
    const char *forward_type;
    const char *expiry;
    const char *subscribe_expiry;
    const char *obdproxy;
    const char *mwi;
    const char *agent;
    const char *relay_servers;
    int32_t relay_port;
    const char *relay_user;
    const char *relay_passwd;
    int32_t relay_encrypt;
};

extern int gi_old_ui, gi_syscfg_type, gi_dtmf_pt, gi_is_waiting, gi_spam_filter, gi_omode;
extern int gi_outband_dtmf_type, gi_pound_key_as_digit, gi_no_keepalive, gi_ptime, gi_pmode;
extern int gi_reg_send_star, gi_user_agent, gi_tos, gi_update_system_time, gi_register_retry_interval;
extern int gi_p2p, gi_virtual_rb_tone, gi_rc4_crypt, gi_no_ui, gi_backup_svr, gi_ignore_contact;
extern int gi_fast_crypt, gi_mul_svr, gi_t38, gi_srv, gi_lc_music_on_hold, gi_dispatch;
extern int gi_ignore_reg_409, gi_mul_num, gi_alias_codec, gi_pending_lbc, gi_default_line;
extern int gi_user_type, gi_login_logout, gi_reg_mode, gi_exp_mode, gi_link_test, gi_et263_crypt;
extern int gi_et263_crypt_t, gi_et263_crypt_l, gi_vos_crypt, gi_avs_crypt, gi_dial_on_hold;
extern int gi_early_media, gi_n2c_crypt, gi_auto_idle, gi_cid_fw_mode, gi_gateway, gi_auth_mode;
extern int gi_ecm_crypt, gi_is_stun;
extern const char *gs_rc4_key;

// From the store's timer keys.
extern int unanswer_exp, unanswer_fw_exp, gi_caller_drop_call_exp, keepalive_exp;

// Reads the SIP timer keys from the store and hands them to the SIP stack.
void set_osip_default_value();
// Fills `opt` and the settings; blanks secrets in argv. Returns 0.
int parse_cmd(int argc, char **argv, app_options *opt);
// Puts the process-wide settings back to their start values (tests).
void cmdline_reset_settings();
