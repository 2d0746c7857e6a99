// A first-in, first-out queue of the caller's pointers, kept inside the
// caller's record. A record of zero bytes is an empty queue.
#pragma once

struct dataqueue_node;

struct dataqueue {
    dataqueue_node *head;
    dataqueue_node *tail;
};

// Appends `item`; -1 (and nothing queued) when no node can be allocated.
int dataqueue_add(dataqueue *queue, void *item);
// Non-zero when the queue holds no item.
int dataqueue_is_empty(const dataqueue *queue);
// Removes and returns the oldest item (NULL on an empty queue).
void *dataqueue_getnext(dataqueue *queue);
// Releases the queue's own storage and leaves an empty queue; items still
// queued are dropped, not freed.
void dataqueue_empty(dataqueue *queue);
