/*
 * Keeps the browser's back history in a ring of nodes allocated at creation, so recording a page
 * copies text into an existing entry. Pushing and popping look the name up from the bottom, and a
 * match cuts the history there. While entries are in use, current lies count - 1 steps after
 * first, and the code moves the two together to keep that true. An empty history has current back
 * at first, where the next push writes.
 */
#include "bstack.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

int next_of(const bstack *s, int node)
{
    return (node + 1) % s->capacity;
}

int prev_of(const bstack *s, int node)
{
    return (node + s->capacity - 1) % s->capacity;
}

// Position (from 1) of the entry named `name`, 0 when none.
int position(const bstack *s, const char *name, int *node)
{
    int n = s->first;
    for (int p = 1; p <= s->count; ++p, n = next_of(s, n)) {
        if (std::strcmp(s->nodes[static_cast<size_t>(n)].name, name) == 0) {
            *node = n;
            return p;
        }
    }
    return 0;
}

void store(bstack_node &node, const char *name, const char *data)
{
    std::snprintf(node.name, sizeof node.name, "%s", name);
    // The terminator is copied too, so the text must be shorter than data_size; bstack_push_data
    // checks this before it calls.
    std::memcpy(node.data.data(), data, std::strlen(data) + 1);
}

} // namespace

bstack *bstack_create(int capacity, int size)
{
    if (capacity <= 0 || size <= 0)
        return nullptr;
    bstack *s = new (std::nothrow) bstack;
    if (!s)
        return nullptr;
    s->capacity = capacity;
    s->data_size = size;
    s->nodes.resize(static_cast<size_t>(capacity));
    for (bstack_node &n : s->nodes)
        n.data.assign(static_cast<size_t>(size), '\0');
    return s;
}

int bstack_clear(bstack *stack)
{
    // The nodes keep their names, so bstack_current_name still gives the bottom page after a
    // clear; browser_default_page depends on that.
    stack->current = stack->first;
    stack->count = 0;
    return 0;
}

int bstack_push_data(bstack *stack, const char *name, const char *data)
{
    if (stack->count >= stack->capacity || std::strlen(data) >= static_cast<size_t>(stack->data_size))
        return -1;
    int node;
    if (int p = position(stack, name, &node)) {
        stack->count = p;
        stack->current = node;
    } else if (stack->count != 0) {
        stack->current = next_of(stack, stack->current);
        stack->count++;
    } else {
        stack->count = 1;
    }
    store(stack->nodes[static_cast<size_t>(stack->current)], name, data);
    return 0;
}

const char *bstack_pop_data(bstack *stack, const char *name)
{
    if (stack->count < 2) {
        stack->count = 0;
        return nullptr;
    }
    int node;
    if (int p = position(stack, name, &node)) {
        stack->count = p;
        stack->current = node;
        return stack->nodes[static_cast<size_t>(node)].data.data();
    }
    int below = prev_of(stack, stack->current);
    // With A, B and C recorded and an empty name, below is B and count goes from 3 to 2. A
    // non-empty name that is not recorded gives nullptr and changes nothing.
    if (name[0] && std::strcmp(name, stack->nodes[static_cast<size_t>(below)].name) != 0)
        return nullptr;
    stack->current = below;
    stack->count--;
    return stack->nodes[static_cast<size_t>(below)].data.data();
}

const char *bstack_current_name(const bstack *stack)
{
    return stack->nodes[static_cast<size_t>(stack->current)].name;
}

int bstack_free(bstack *stack)
{
    delete stack;
    return 0;
}

int print_bstack(const bstack *stack)
{
    std::fprintf(stderr, "\tRING\n");
    int n = stack->first;
    for (int i = 0; i < stack->count; ++i, n = next_of(stack, n))
        std::fprintf(stderr, "--------------%d--------------\n%s\n", i, stack->nodes[static_cast<size_t>(n)].name);
    return 0;
}
