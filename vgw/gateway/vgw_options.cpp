/*
 * Holds the option table that the program's set-up reads, and a routine that masks key values in
 * the argument strings. The table is plain data, and callers ask for a value by the name in its
 * row. The masking writes into argv itself, so it has to run after the options have been parsed,
 * as main does.
 */
#include "vgw_options.h"

#include <cstring>

// A row gives the long name, a short letter or 0, the store key or null, the type with its flags,
// and the help text. The names are what app_getopt is called with, so renaming one means changing
// its callers too. The table is handed over without a count, so the row of nulls must stay last.
const app_opt_def vgw_options[] = {
    {"channels", 'n', nullptr, APP_OPT_INT, "specify the rtp channels"},
    {"transport", 't', "TRANSPORT", APP_OPT_STRING, "transport layer: normal, portfwd, relay, stun"},
    {"vgwdir", 'd', "VGWDIR", APP_OPT_STRING, "the directory where vgw create it's (unix)sockets"},
    {"vgwaddr", 'l', "VGWADDR", APP_OPT_STRING, "the (tcp/unix) address where vgw listen"},
    {"audio", 0, "AUDIO_DEVICE", APP_OPT_STRING, "specify the audio device"},
    {"codec-preference", 0, "AUDIO_CODEC_PREFERENCE", APP_OPT_STRING, "specify codec preference"},
    {"codec-preference0", 0, "AUDIO_CODEC_PREFERENCE0", APP_OPT_STRING, "specify vgw0 codec preference"},
    {"codec-preference1", 0, "AUDIO_CODEC_PREFERENCE1", APP_OPT_STRING, "specify vgw1 codec preference"},
    {"codec-preference2", 0, "AUDIO_CODEC_PREFERENCE2", APP_OPT_STRING, "specify vgw2 codec preference"},
    {"codec-preference3", 0, "AUDIO_CODEC_PREFERENCE3", APP_OPT_STRING, "specify vgw3 codec preference"},
    {"codec-preference4", 0, "AUDIO_CODEC_PREFERENCE4", APP_OPT_STRING, "specify vgw4 codec preference"},
    {"codec-preference5", 0, "AUDIO_CODEC_PREFERENCE5", APP_OPT_STRING, "specify vgw5 codec preference"},
    {"codec-preference6", 0, "AUDIO_CODEC_PREFERENCE6", APP_OPT_STRING, "specify vgw6 codec preference"},
    {"codec-preference7", 0, "AUDIO_CODEC_PREFERENCE7", APP_OPT_STRING, "specify vgw7 codec preference"},
    {"input", 0, "INPUT_DEVICE", APP_OPT_STRING, "specify the input device"},
    {"rtp-tos", 0, nullptr, APP_OPT_STRING, "IP TOS bit for rtp"},
    {"symmetric-rtp", 0, "SYMMETRIC_RTP", APP_OPT_INT, "symmetric rtp"},
    {"relay-server", 0, "VGW_RELAY_SERVER", APP_OPT_STRING | APP_OPT_LIST, "the relay server ip"},
    {"relay-port", 0, "VGW_RELAY_PORT", APP_OPT_STRING, "the relay server port"},
    {"relay-username", 0, "VGW_RELAY_USER", APP_OPT_STRING, "the user name for relay server authentication"},
    {"relay-password", 0, "VGW_RELAY_PASSWD", APP_OPT_STRING, "the password for relay server authentication"},
    {"relay-encrypt", 0, nullptr, APP_OPT_FLAG, "enable relay data encryption"},
    {"relay-udp-ext1", 0, nullptr, APP_OPT_FLAG, "enable relay udp extension 1"},
    {"relay-udp-over-tcp", 0, nullptr, APP_OPT_FLAG, "enable relay udp over tcp"},
    {"portfwd-gwaddr", 0, "VGW_PORTFWD_GWADDR", APP_OPT_STRING, "specify the gateway address for port forward"},
    {"stun-server", 0, "VGW_STUN_SERVER", APP_OPT_STRING, "the address of stun server"},
    {"rtp-port", 0, "RTP_PORT", APP_OPT_STRING, "rtp port range"},
    {"record-device", 0, "RECORD_DEV", APP_OPT_STRING, "specify the recording device"},
    {"playback-device", 0, "PLAYBACK_DEV", APP_OPT_STRING, "specify the playback device"},
    {"silence-threshold", 0, "SILENCE_THRESHOLD", APP_OPT_INT, "silence supression threshold"},
    {"vpdsp-device", 0, "VPDSP_DEV", APP_OPT_STRING, "specify the VoicePump dsp device"},
    {"hw-jitter", 0, "USE_HW_JITTER", APP_OPT_FLAG, "using hardware jitter buffer"},
    {"packetize-period", 0, "PACKETIZE_PERIOD", APP_OPT_INT, "packetize period in ms"},
    {"rtp-report-interval", 0, nullptr, APP_OPT_INT, "rtp statistics report interval in seconds"},
    {"rc4-key", 0, nullptr, APP_OPT_STRING, "rc4 encrypt/decrypt key"},
    {"vad", 0, "VPDSP_VAD", APP_OPT_INT, "always enable vad"},
    {"poll-inval", 0, nullptr, APP_OPT_INT, "main loop poll interval"},
    {"enable-fax", 0, nullptr, APP_OPT_FLAG, "enable t.38 fax support"},
    {"fast-crypt-key", 0, "FAST_CRYPT_KEY", APP_OPT_STRING, "the four words of the media cipher key"},
    {nullptr, 0, nullptr, 0, nullptr},
};

// Handles both spellings: "--rc4-key=abc" becomes "--rc4-key=xxx", and in "--rc4-key abc" the next
// argument becomes "xxx". Lengths stay the same because the bytes are overwritten in place.
void scrub_secret_arguments(int argc, char **argv)
{
    // The names carry their dashes here, unlike in the table. A new option that holds a secret has
    // to be added to this list as well.
    static const char *const secrets[] = {"--rc4-key", "--fast-crypt-key", "--relay-password"};
    for (int i = 1; i < argc; i++) {
        for (const char *name : secrets) {
            size_t n = strlen(name);
            // This compares a prefix. A longer option that merely starts with one of the names has
            // neither '=' nor the end of the string at position n, so both branches below leave it
            // alone.
            if (strncmp(argv[i], name, n) != 0)
                continue;
            // The value starts after the '='. In the other form it is the next argument, which is
            // absent when the option comes last, hence the test against argc.
            if (argv[i][n] == '=')
                memset(argv[i] + n + 1, 'x', strlen(argv[i] + n + 1));
            else if (argv[i][n] == '\0' && i + 1 < argc)
                memset(argv[i + 1], 'x', strlen(argv[i + 1]));
        }
    }
}
