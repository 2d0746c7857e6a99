// Object header and lists of voipd.
//
// Every long-lived voipd object starts with a kobject: a type name, the
// owner, a magic word telling whether the object sits in caller storage
// (*_init) or on the heap (*_create), and its destroy function. Every
// collection is a klist: a singly linked list of item pointers whose owner
// supplies the destroy and compare callbacks.
#pragma once

#include <cstdint>
#include <cstdlib>

constexpr uint32_t KOBJ_MAGIC_INPLACE = 0xABCD;
constexpr uint32_t KOBJ_MAGIC_HEAP = 0xDCBA;

struct kobject {
    const char *name;
    kobject *owner;
    uint32_t magic;
    int (*destroy)(void *obj);
};

// Fills the header of an object being initialised in place.
void kobject_init(kobject *obj, const char *name, void *owner, int (*destroy)(void *));
// True when `obj` was made by a *_create function and must be freed.
bool kobject_on_heap(const void *obj);

// The *_create half of the lifecycle rule: allocates, runs the type's
// init function and marks the object as the heap's.
template <typename T>
T *kobject_create(int (*init)(T *, void *), void *owner)
{
    auto *obj = static_cast<T *>(malloc(sizeof(T)));
    if (!obj)
        return nullptr;
    init(obj, owner);
    obj->obj.magic = KOBJ_MAGIC_HEAP;
    return obj;
}
// The end of every destroy function: frees the object when it is the heap's.
inline void kobject_release(void *obj)
{
    if (kobject_on_heap(obj))
        free(obj);
}

// Climbs from `obj` (itself included) along the owners to the first object
// whose type name equals `name` without regard to case; none when the
// chain ends first.
kobject *obj_find_parent(void *obj, const char *name);

enum klist_kind { KLIST_UNSORTED = 0, KLIST_ASCENDING = 1, KLIST_DESCENDING = 2 };

using klist_destroy_fn = int (*)(void *item);
// Returns 0 when `item` matches `key`; for sorted lists 1 when the item
// sorts after the key and -1 when before.
using klist_cmp_fn = int (*)(const void *item, const void *key);
using klist_do_fn = int (*)(void *item, void *arg);

struct klist_item {
    void *item;
    klist_item *next;
};

struct klist {
    klist_item *head;
    klist_item *tail;
    int32_t count;
    int kind;
    klist_destroy_fn destroy;
    klist_cmp_fn cmp;
};

int klist_init(klist *list, int kind, klist_destroy_fn destroy, klist_cmp_fn cmp);
int klist_push(klist *list, void *item);
int klist_push_back(klist *list, void *item);
int klist_insert(klist *list, void *item);
klist_item *klist_push_base(klist *list, void *item);
klist_item *klist_push_back_base(klist *list, void *item);
klist_item *klist_insert_base(klist *list, void *item);
void *klist_pop(klist *list);
void *klist_pop_back(klist *list);
int klist_delete(klist *list, const void *key);
int klist_delete_ex(klist *list, const void *key, klist_cmp_fn cmp);
void *klist_remove_get(klist *list, const void *key, klist_cmp_fn cmp);
void *klist_search(klist *list, const void *key);
void *klist_search_ex(klist *list, const void *key, klist_cmp_fn cmp);
klist_item *klist_search_ex_base(klist *list, const void *key, klist_cmp_fn cmp);
void *klist_first(klist *list);
void *klist_last(klist *list);
void *klist_next(klist *list, const void *item);
int klist_do(klist *list, void *arg, klist_do_fn fn);
int klist_empty(klist *list);
int klist_destroy(klist *list);
void klist_item_init(klist_item *node);
void klist_item_destroy(klist_item *node);
