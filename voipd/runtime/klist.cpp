/*
 * Implements the object header and the singly linked list that other modules build on. The public
 * calls check their arguments and the list's kind, then go through link_after and unlink_node,
 * which alone keep head, tail and count in step. Nodes belong to the list and are freed on
 * removal. Items are bare pointers: deleting or emptying passes them to the list's destroy
 * callback, while popping or klist_remove_get hands them back to the caller. There is no locking
 * here.
 */
#include "runtime/klist.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// `owner` must itself begin with a kobject, because obj_find_parent follows it as one. The object
// starts as in-place; kobject_create overwrites the magic only after the init function has run.
void kobject_init(kobject *obj, const char *name, void *owner, int (*destroy)(void *))
{
    obj->name = name;
    obj->owner = static_cast<kobject *>(owner);
    obj->magic = KOBJ_MAGIC_INPLACE;
    obj->destroy = destroy;
}

bool kobject_on_heap(const void *obj)
{
    return obj && static_cast<const kobject *>(obj)->magic == KOBJ_MAGIC_HEAP;
}

kobject *obj_find_parent(void *obj, const char *name)
{
    // The cast relies on the header being the object's first member. Objects without a name are
    // stepped over, not treated as the end of the chain.
    for (auto *o = static_cast<kobject *>(obj); o; o = o->owner)
        if (o->name && strcasecmp(o->name, name) == 0)
            return o;
    return nullptr;
}

int klist_init(klist *list, int kind, klist_destroy_fn destroy, klist_cmp_fn cmp)
{
    // Either callback may be null: without `destroy` items are just dropped, and without `cmp` the
    // calls that depend on the list's own comparison fail.
    if (!list || kind < KLIST_UNSORTED || kind > KLIST_DESCENDING)
        return -1;
    *list = {nullptr, nullptr, 0, kind, destroy, cmp};
    return 0;
}

void klist_item_init(klist_item *node)
{
    node->item = nullptr;
    node->next = nullptr;
}

void klist_item_destroy(klist_item *node)
{
    free(node);
}

static klist_item *new_node(void *item)
{
    auto *node = static_cast<klist_item *>(malloc(sizeof(klist_item)));
    if (node) {
        klist_item_init(node);
        node->item = item;
    }
    return node;
}

// Links `node` after `prev` (at the head when prev is none).
static void link_after(klist *list, klist_item *prev, klist_item *node)
{
    if (prev) {
        node->next = prev->next;
        prev->next = node;
    } else {
        node->next = list->head;
        list->head = node;
    }
    // A node with no successor is the new last one, which also covers the first node of an empty
    // list.
    if (!node->next)
        list->tail = node;
    list->count++;
}

// Unlinks `node`, whose predecessor is `prev` (none for the head).
static void unlink_node(klist *list, klist_item *prev, klist_item *node)
{
    if (prev)
        prev->next = node->next;
    else
        list->head = node->next;
    // When the only node goes, `prev` is null, so head and tail both end up null.
    if (list->tail == node)
        list->tail = prev;
    list->count--;
}

klist_item *klist_push_base(klist *list, void *item)
{
    // Sorted lists refuse plain pushes, which would break their order.
    if (!list || list->kind != KLIST_UNSORTED)
        return nullptr;
    klist_item *node = new_node(item);
    if (node)
        link_after(list, nullptr, node);
    return node;
}

klist_item *klist_push_back_base(klist *list, void *item)
{
    if (!list || list->kind != KLIST_UNSORTED)
        return nullptr;
    klist_item *node = new_node(item);
    if (node)
        link_after(list, list->tail, node);
    return node;
}

klist_item *klist_insert_base(klist *list, void *item)
{
    if (!list || list->kind == KLIST_UNSORTED || !list->cmp)
        return nullptr;
    klist_item *node = new_node(item);
    if (!node)
        return nullptr;
    // The comparison must return exactly 1 or -1, as the loop tests for 1. Inserting 4 into the
    // descending list 5, 3: 5 gives 1, turned to -1, so the walk goes on; 3 gives -1, turned to 1,
    // so 4 is linked before it. Equal items give 0, so a duplicate lands behind those already
    // present.
    const int sign = list->kind == KLIST_ASCENDING ? 1 : -1;
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n; prev = n, n = n->next)
        if (sign * list->cmp(n->item, item) == 1)
            break;
    link_after(list, prev, node);
    return node;
}

int klist_push(klist *list, void *item) { return klist_push_base(list, item) ? 0 : -1; }
int klist_push_back(klist *list, void *item) { return klist_push_back_base(list, item) ? 0 : -1; }
int klist_insert(klist *list, void *item) { return klist_insert_base(list, item) ? 0 : -1; }

// The item is handed over without calling `destroy`, so the caller now owns it.
void *klist_pop(klist *list)
{
    if (!list || !list->head)
        return nullptr;
    klist_item *node = list->head;
    unlink_node(list, nullptr, node);
    void *item = node->item;
    klist_item_destroy(node);
    return item;
}

void *klist_pop_back(klist *list)
{
    if (!list || !list->tail)
        return nullptr;
    // Nodes have no back link, so finding the tail's predecessor takes a walk over the whole list.
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n != list->tail; n = n->next)
        prev = n;
    klist_item *node = list->tail;
    unlink_node(list, prev, node);
    void *item = node->item;
    klist_item_destroy(node);
    return item;
}

// Unlinks the first node matching `key` under `cmp`; returns its item.
static bool unlink_match(klist *list, const void *key, klist_cmp_fn cmp, void **item)
{
    if (!list || !cmp)
        return false;
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n; prev = n, n = n->next) {
        if (cmp(n->item, key) == 0) {
            unlink_node(list, prev, n);
            *item = n->item;
            klist_item_destroy(n);
            return true;
        }
    }
    return false;
}

int klist_delete_ex(klist *list, const void *key, klist_cmp_fn cmp)
{
    void *item;
    if (!unlink_match(list, key, cmp, &item))
        return -1;
    // The node is already unlinked and freed here, so the callback sees a consistent list.
    if (list->destroy)
        list->destroy(item);
    return 0;
}

int klist_delete(klist *list, const void *key)
{
    return list ? klist_delete_ex(list, key, list->cmp) : -1;
}

void *klist_remove_get(klist *list, const void *key, klist_cmp_fn cmp)
{
    void *item;
    return unlink_match(list, key, cmp, &item) ? item : nullptr;
}

klist_item *klist_search_ex_base(klist *list, const void *key, klist_cmp_fn cmp)
{
    if (!list || !cmp)
        return nullptr;
    for (klist_item *n = list->head; n; n = n->next)
        if (cmp(n->item, key) == 0)
            return n;
    return nullptr;
}

void *klist_search_ex(klist *list, const void *key, klist_cmp_fn cmp)
{
    klist_item *n = klist_search_ex_base(list, key, cmp);
    return n ? n->item : nullptr;
}

void *klist_search(klist *list, const void *key)
{
    return list ? klist_search_ex(list, key, list->cmp) : nullptr;
}

void *klist_first(klist *list) { return list && list->head ? list->head->item : nullptr; }
void *klist_last(klist *list) { return list && list->tail ? list->tail->item : nullptr; }

void *klist_next(klist *list, const void *item)
{
    if (!list)
        return nullptr;
    // Finds the place by pointer identity, not with `cmp`. Null comes back both for the last item
    // and for one that is not in the list.
    for (klist_item *n = list->head; n; n = n->next)
        if (n->item == item)
            return n->next ? n->next->item : nullptr;
    return nullptr;
}

int klist_do(klist *list, void *arg, klist_do_fn fn)
{
    if (!list)
        return -1;
    // The link is read after `fn` returns, so `fn` must not remove the current item. A non-zero
    // result ends the walk early.
    for (klist_item *n = list->head; n; n = n->next)
        if (fn(n->item, arg) != 0)
            return -1;
    return 0;
}

int klist_empty(klist *list)
{
    if (!list)
        return -1;
    // Each item is taken off before it is destroyed, and the head is read afresh on each turn.
    while (list->head) {
        void *item = klist_pop(list);
        if (list->destroy)
            list->destroy(item);
    }
    return 0;
}

// The klist structure itself is not freed and keeps its kind and callbacks, so it can be filled
// again.
int klist_destroy(klist *list) { return klist_empty(list); }
