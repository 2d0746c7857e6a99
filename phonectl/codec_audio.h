// The audio path's codec back end: the EP7211 sound device "/dev/audio"
// with its driver requests, and the general-purpose lines of "/dev/gpio".
#pragma once

#include "audio_path.h"

// A sound the front end plays, loaded once from "/usr/au".
struct sound_row {
    const char *name;  // none ends the table
    uint8_t *data;
    int length;        // -1 when no file loaded
};

extern const struct audio_ops ep7211_ops;

int ep7211_init(struct audio_path *audio);
int set_tone_mode(struct audio_path *audio);
int load_music_file(struct audio_path *audio);
void phonectl_play_callback(void *audio, int events, int fd);
// Request 1 on an open "/dev/gpio": line to level. 0 or -1.
int gpio_request(int fd, int line, int level);
