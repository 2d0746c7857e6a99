/*
 * Keeps a first-in, first-out chain of the callers' pointers, linking a heap node at the tail for
 * each addition and taking from the head.
 */
#include "dataqueue.h"

#include <new>

struct dataqueue_node {
    void *item;
    dataqueue_node *next;
};

static_assert(sizeof(dataqueue) <= 16, "the queue lives in 16 bytes of its user's record");

int dataqueue_add(dataqueue *queue, void *item)
{
    auto *node = new (std::nothrow) dataqueue_node{item, nullptr};
    if (!node)
        return -1;
    if (queue->tail)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    return 0;
}

int dataqueue_is_empty(const dataqueue *queue)
{
    return queue->head == nullptr;
}

void *dataqueue_getnext(dataqueue *queue)
{
    dataqueue_node *node = queue->head;
    if (!node)
        return nullptr;
    queue->head = node->next;
    // Otherwise tail would point at the deleted node and the next add would write to it.
    if (!queue->head)
        queue->tail = nullptr;
    void *item = node->item;
    delete node;
    return item;
}

// Frees the nodes; the items are left to their owners.
void dataqueue_empty(dataqueue *queue)
{
    while (queue->head)
        dataqueue_getnext(queue);
}
