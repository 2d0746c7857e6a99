// Navigation history: a fixed ring of `capacity` entries, each a page name
// (its path without query, 127 characters) and its data (a page source or
// a load request, at most data size - 1 bytes). Entries are made once, at
// creation; a clear keeps names and data.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct bstack_node {
    char name[128] = "";
    std::vector<char> data;
};

struct bstack {
    int count = 0;      // entries in use, from first to current
    int capacity = 0;
    int data_size = 0;
    int first = 0;      // node index of the bottom entry
    int current = 0;    // node index of the top entry
    std::vector<bstack_node> nodes;
};

bstack *bstack_create(int capacity, int size);
int bstack_clear(bstack *stack);
// Records a page: a name already recorded cuts the history back to it
// and takes the new data. 0; -1 when full or the data does not fit.
int bstack_push_data(bstack *stack, const char *name, const char *data);
// Steps back: to the entry of `name` when recorded, one entry when name
// is empty (or names the entry below the top). The data of the new top,
// or nullptr (fewer than two entries empty the history).
const char *bstack_pop_data(bstack *stack, const char *name);
const char *bstack_current_name(const bstack *stack);
int bstack_free(bstack *stack);
// "\tRING\n", then "--------------N--------------\n" and the name of each
// entry from the bottom, to standard error.
int print_bstack(const bstack *stack);
