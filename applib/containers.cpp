/*
 * Implements objects described by a typeinfo and two linked containers built on them, one ordered
 * by position and one keyed by name. Nodes come from the container's pool or its list of recycled
 * nodes, while typed objects are separate heap blocks that go through type_free. Lists and sets
 * share the node and lifetime templates, so a change there affects both. A container starts with
 * one reference; dropping the last one frees the typed objects first and then the pool with
 * everything in it. Descriptors at the end make the containers themselves usable as typed objects,
 * which allows nesting.
 */
#include "containers.h"

#include "sockaddr.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- typed objects ----

namespace {

// Zero-fills before init runs, so init may leave fields untouched. When init fails, only the block
// is freed and type->free is not called: init has to release whatever it had acquired.
void *type_create_from(const typeinfo *type, va_list *args)
{
    // At least one byte is requested, because calloc may return NULL for size 0 and that would
    // look like a failure.
    void *object = calloc(1, type->size ? type->size : 1);
    if (!object)
        return nullptr;
    if (type->init && type->init(object, args) < 0) {
        free(object);
        return nullptr;
    }
    return object;
}

// A new object of `type` with no creation arguments.
void *type_create_plain(const typeinfo *type)
{
    // Going through the variadic type_create gives init a valid but empty va_list. A type stored
    // in a container must therefore have an init that reads no arguments.
    return type_create(type);
}

} // namespace

void *type_create(const typeinfo *type, ...)
{
    va_list args;
    va_start(args, type);
    void *object = type_create_from(type, &args);
    va_end(args);
    return object;
}

// The hook releases the contents, then the block goes back to the heap, so `object` must come from
// type_create or type_clone and not from a pool.
void type_free(const typeinfo *type, void *object)
{
    if (!object)
        return;
    if (type->free)
        type->free(object);
    free(object);
}

int type_copy(const typeinfo *type, void *destination, const void *source)
{
    if (type->copy)
        return type->copy(destination, source);
    memcpy(destination, source, type->size);
    return static_cast<int>(type->size);
}

// init is not run: the copy hook receives a zero-filled destination and has to cope with that, as
// datalist_type_copy does by testing refs.
void *type_clone(const typeinfo *type, const void *source)
{
    void *object = calloc(1, type->size ? type->size : 1);
    if (!object)
        return nullptr;
    if (type_copy(type, object, source) < 0) {
        free(object);
        return nullptr;
    }
    return object;
}

// ---- nodes shared by both containers ----

namespace {

template <typename Node>
Node *take_node(memblk *pool, Node **free_nodes)
{
    if (Node *n = *free_nodes) {
        *free_nodes = n->next;
        // The other fields were cleared when the node was recycled.
        n->next = nullptr;
        return n;
    }
    return static_cast<Node *>(memblk_alloc(pool, sizeof(Node)));
}

template <typename Node>
void recycle_node(Node *node, Node **free_nodes)
{
    // Clearing makes a reused node look like a new one: no type, no data and, in a set, kind
    // DATASET_POINTER. Whatever the caller still needs from the node must be read before this.
    memset(static_cast<void *>(node), 0, sizeof *node);
    node->next = *free_nodes;
    *free_nodes = node;
}

// Unlinks `node`, whose predecessor is `prev` (NULL for the head).
template <typename Container, typename Node>
void unlink_node(Container *c, Node *prev, Node *node)
{
    if (prev)
        prev->next = node->next;
    else
        c->head = node->next;
    // Removing the last node makes its predecessor the tail; for a single node that is NULL, which
    // matches the emptied head.
    if (c->tail == node)
        c->tail = prev;
    recycle_node(node, &c->free_nodes);
}

template <typename Container, typename Node>
void link_at_tail(Container *c, Node *node)
{
    node->next = nullptr;
    if (c->tail)
        c->tail->next = node;
    else
        c->head = node;
    c->tail = node;
}

// Releases the container: typed objects through their type, then the pool,
// in which a record made by create_* itself lives.
template <typename Container>
void release_container(Container *c)
{
    for (auto *n = c->head; n; n = n->next)
        if (n->type)
            type_free(n->type, n->data);
    // The pool handle is copied out because the container may lie inside that pool. Clearing the
    // record after memblk_free would then write to released memory.
    memblk pool = c->pool;
    memset(static_cast<void *>(c), 0, sizeof *c);
    memblk_free(&pool);
}

// Drops one reference; the last one releases the container.
template <typename Container>
void unref_container(Container *c)
{
    if (!c)
        return;
    // With one extra reference the count is 2: the first free lowers it to 1, the second releases.
    if (c->refs > 1) {
        --c->refs;
        return;
    }
    release_container(c);
}

// Prepares a record whose storage belongs to the caller. On a container in use it would drop the
// nodes and the pool without releasing them.
template <typename Container>
void init_container(Container *c)
{
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->refs = 1;
}

// The pool has to exist before the record, so it starts in a local variable and is moved into the
// record afterwards. Only pool and refs are set; the empty head, tail and free list depend on
// memblk_alloc returning zeroed memory.
template <typename Container>
Container *create_in_own_pool()
{
    memblk pool = nullptr;
    void *memory = memblk_alloc(&pool, sizeof(Container));
    if (!memory)
        return nullptr;
    auto *c = static_cast<Container *>(memory);
    c->pool = pool;
    c->refs = 1;
    return c;
}

} // namespace

// ---- lists ----

datalist *create_datalist()
{
    return create_in_own_pool<datalist>();
}

void datalist_init(datalist *list)
{
    init_container(list);
}

void datalist_ref(datalist *list)
{
    ++list->refs;
}

void datalist_free(datalist *list)
{
    unref_container(list);
}

// The memory lasts until the last reference is dropped; clearing or copying into the list does not
// give it back.
void *datalist_allocmem(datalist *list, size_t size)
{
    return memblk_alloc(&list->pool, size);
}

int datalist_size(const datalist *list)
{
    return list->count;
}

namespace {

// Walks from the head, so the cost grows with the index. `prev` is written only when the index is
// valid, and is NULL for index 0.
datalist_node *list_node_at(const datalist *list, int index, datalist_node **prev = nullptr)
{
    if (index < 0 || index >= list->count)
        return nullptr;
    datalist_node *p = nullptr, *n = list->head;
    for (int i = 0; i < index; ++i) {
        p = n;
        n = n->next;
    }
    if (prev)
        *prev = p;
    return n;
}

// Index 0 goes to the head, 1 to count - 1 in between, and everything else, negative values
// included, to the tail. In a list of three, index 1 lands after the first node while 3, 7 and -1
// all append.
datalist_node *list_insert_node(datalist *list, int index, const typeinfo *type, void *data)
{
    datalist_node *node = take_node(&list->pool, &list->free_nodes);
    if (!node)
        return nullptr;
    node->type = type;
    node->data = data;
    if (index == 0) {
        node->next = list->head;
        list->head = node;
        // In an empty list the new head is also the tail.
        if (!list->tail)
            list->tail = node;
    } else if (datalist_node *before = list_node_at(list, index - 1); before && index < list->count) {
        node->next = before->next;
        before->next = node;
    } else {
        link_at_tail(list, node);
    }
    ++list->count;
    return node;
}

void *list_insert_object(datalist *list, int index, const typeinfo *type)
{
    void *object = type_create_plain(type);
    if (!object)
        return nullptr;
    // The object is not in the list yet, so a missing node means it must be released here.
    if (!list_insert_node(list, index, type, object)) {
        type_free(type, object);
        return nullptr;
    }
    return object;
}

void list_clear(datalist *list)
{
    while (datalist_node *n = list->head) {
        // Must precede unlink_node, which wipes the type and data pointers.
        if (n->type)
            type_free(n->type, n->data);
        unlink_node(list, static_cast<datalist_node *>(nullptr), n);
    }
    list->count = 0;
}

} // namespace

int datalist_append(datalist *list, void *data)
{
    return list_insert_node(list, -1, nullptr, data) ? 0 : -1;
}

void *datalist_append_type(datalist *list, const typeinfo *type)
{
    return list_insert_object(list, -1, type);
}

int datalist_insert(datalist *list, int index, void *data)
{
    return list_insert_node(list, index, nullptr, data) ? 0 : -1;
}

void *datalist_insert_type(datalist *list, int index, const typeinfo *type)
{
    return list_insert_object(list, index, type);
}

// Compares addresses, not contents, and removes only the first match.
int datalist_remove_data(datalist *list, const void *data)
{
    datalist_node *prev = nullptr;
    for (datalist_node *n = list->head; n; prev = n, n = n->next) {
        if (n->data == data) {
            unlink_node(list, prev, n);
            --list->count;
            return 0;
        }
    }
    return -1;
}

int datalist_remove(datalist *list, int index)
{
    datalist_node *prev = nullptr;
    datalist_node *n = list_node_at(list, index, &prev);
    if (!n)
        return -1;
    unlink_node(list, prev, n);
    --list->count;
    return 0;
}

// Typed objects are duplicated, plain pointers are shared with the source. The destination is
// emptied first, so the two must be different lists. On -1 the destination keeps what was copied
// so far.
int datalist_copy(datalist *destination, const datalist *source)
{
    list_clear(destination);
    for (datalist_node *n = source->head; n; n = n->next) {
        if (!n->type) {
            datalist_append(destination, n->data);
            continue;
        }
        void *object = datalist_append_type(destination, n->type);
        if (!object || type_copy(n->type, object, n->data) < 0)
            return -1;
    }
    return destination->count;
}

// Tells a stored NULL from a bad index, which datalist_get cannot: it returns NULL for both.
int datalist_getdata(const datalist *list, int index, void **data)
{
    datalist_node *n = list_node_at(list, index);
    if (!n)
        return -1;
    *data = n->data;
    return 0;
}

void *datalist_get(const datalist *list, int index)
{
    datalist_node *n = list_node_at(list, index);
    return n ? n->data : nullptr;
}

datalist_node *datalist_first(const datalist *list)
{
    return list->head;
}

datalist_node *datalist_last(const datalist *list)
{
    return list->tail;
}

// Fetch the next node before removing this one: a recycled node's next leads into the free list.
datalist_node *datalist_next(const datalist_node *node)
{
    return node ? node->next : nullptr;
}

void *datalist_itdata(const datalist_node *node)
{
    return node ? node->data : nullptr;
}

// ---- named sets ----

dataset *create_dataset()
{
    return create_in_own_pool<dataset>();
}

void dataset_init(dataset *set)
{
    init_container(set);
}

void dataset_ref(dataset *set)
{
    ++set->refs;
}

void dataset_free(dataset *set)
{
    unref_container(set);
}

void *dataset_allocmem(dataset *set, size_t size)
{
    return memblk_alloc(&set->pool, size);
}

namespace {

// Compares the names' text from the head on. `prev` is written only when the name is found.
dataset_node *set_find(const dataset *set, const char *name, dataset_node **prev = nullptr)
{
    dataset_node *p = nullptr;
    for (dataset_node *n = set->head; n; p = n, n = n->next) {
        if (strcmp(n->name, name) == 0) {
            if (prev)
                *prev = p;
            return n;
        }
    }
    return nullptr;
}

// The item of that name, made (untyped, empty) when missing.
dataset_node *set_item(dataset *set, const char *name)
{
    if (set->refs < 1)
        abort();  // the set was freed
    // An existing item is returned in its old position, so names stay unique and inserting again
    // replaces the value.
    if (dataset_node *n = set_find(set, name))
        return n;
    dataset_node *n = take_node(&set->pool, &set->free_nodes);
    if (!n)
        return nullptr;
    // Only the pointer is stored: the name must stay valid and unchanged for as long as the item
    // exists.
    n->name = name;
    link_at_tail(set, n);
    return n;
}

void set_unlink(dataset *set, dataset_node *prev, dataset_node *n)
{
    // The object goes first, because unlink_node clears the node.
    if (n->type)
        type_free(n->type, n->data);
    unlink_node(set, prev, n);
}

void set_clear(dataset *set)
{
    while (dataset_node *n = set->head)
        set_unlink(set, nullptr, n);
}

char *pool_strdup(dataset *set, const char *text)
{
    size_t len = strlen(text);
    auto *copy = static_cast<char *>(memblk_alloc(&set->pool, len + 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

} // namespace

void *dataset_insert_type(dataset *set, const char *name, const typeinfo *type)
{
    if (set->refs < 1)
        abort();
    // A repeated insert with the same type name returns the existing object with its contents
    // untouched. An untyped item or another type under that name gives NULL. Types are matched by
    // the text of their names, not by address.
    if (dataset_node *n = set_find(set, name))
        return n->type && strcmp(n->type->name, type->name) == 0 ? n->data : nullptr;
    // Created before the item, so that a failure here leaves no empty item in the set.
    void *object = type_create_plain(type);
    if (!object)
        return nullptr;
    dataset_node *n = set_item(set, name);
    if (!n) {
        type_free(type, object);
        return nullptr;
    }
    n->type = type;
    n->data = object;
    n->kind = DATASET_OBJECT;
    return object;
}

int dataset_insert_data(dataset *set, const char *name, void *data)
{
    dataset_node *n = set_item(set, name);
    if (!n)
        return -1;
    // On a typed item `data` is read as a source object and copied into the item's own object; the
    // pointer itself is not kept.
    if (n->type)
        return type_copy(n->type, n->data, data) < 0 ? -1 : 0;
    n->data = data;
    n->kind = DATASET_POINTER;
    return 0;
}

int dataset_insert_value(dataset *set, const char *name, int32_t value)
{
    dataset_node *n = set_item(set, name);
    if (!n || n->type)
        return -1;  // a typed item keeps its object
    // Widening through intptr_t keeps the sign, and dataset_get_value cuts the pointer back to 32
    // bits: -1 comes back as -1.
    n->data = reinterpret_cast<void *>(static_cast<intptr_t>(value));
    n->kind = DATASET_VALUE;
    return 0;
}

int dataset_insert_string(dataset *set, const char *name, const char *text)
{
    dataset_node *n = set_item(set, name);
    if (!n || n->type)
        return -1;
    // Overwrites the pool copy when the new text fits in the length of the present one. After
    // "hello", "hi" is written in place; a following "hello" needs a new copy, since the length is
    // measured from "hi". Pointers fetched earlier see the text change when the copy is reused.
    if (n->kind == DATASET_STRING && strlen(static_cast<char *>(n->data)) >= strlen(text)) {
        strcpy(static_cast<char *>(n->data), text);
        return 0;
    }
    char *copy = pool_strdup(set, text);
    if (!copy)
        return -1;
    // A replaced text stays in the pool until the set is released.
    n->data = copy;
    n->kind = DATASET_STRING;
    return 0;
}

int dataset_remove(dataset *set, const char *name)
{
    dataset_node *prev = nullptr;
    dataset_node *n = set_find(set, name, &prev);
    if (!n)
        return -1;
    set_unlink(set, prev, n);
    return 0;
}

int dataset_remove_data(dataset *set, const void *data)
{
    dataset_node *prev = nullptr;
    for (dataset_node *n = set->head; n; prev = n, n = n->next) {
        if (n->data == data) {
            set_unlink(set, prev, n);
            return 0;
        }
    }
    return -1;
}

void *dataset_get(const dataset *set, const char *name)
{
    dataset_node *n = set_find(set, name);
    return n ? n->data : nullptr;
}

int dataset_get_data(const dataset *set, const char *name, void **data)
{
    dataset_node *n = set_find(set, name);
    if (!n)
        return -1;
    *data = n->data;
    return 0;
}

// The kind is not checked: for a pointer or text the result is the low 32 bits of the address.
int dataset_get_value(const dataset *set, const char *name, int32_t *value)
{
    dataset_node *n = set_find(set, name);
    if (!n)
        return -1;
    *value = static_cast<int32_t>(reinterpret_cast<intptr_t>(n->data));
    return 0;
}

const typeinfo *dataset_get_type(const dataset *set, const char *name)
{
    dataset_node *n = set_find(set, name);
    return n ? n->type : nullptr;
}

const char *dataset_get_name(const dataset *set, const void *data)
{
    for (dataset_node *n = set->head; n; n = n->next)
        if (n->data == data)
            return n->name;
    return nullptr;
}

int dataset_has_name(const dataset *set, const char *name)
{
    return set_find(set, name) ? 1 : 0;
}

// The destination is emptied first, so it must not be the source. Typed objects and texts are
// duplicated; plain pointers and the name pointers are shared, so the names must outlive both
// sets. Returns the number of items, or -1 with the items copied so far left in place.
int dataset_copy(dataset *destination, const dataset *source)
{
    set_clear(destination);
    int count = 0;
    for (dataset_node *n = source->head; n; n = n->next, ++count) {
        if (n->type) {
            void *object = dataset_insert_type(destination, n->name, n->type);
            if (!object || type_copy(n->type, object, n->data) < 0)
                return -1;
            continue;
        }
        // Texts live in the source's pool: the copy gets its own, so it
        // outlives the source.
        int r = n->kind == DATASET_STRING ? dataset_insert_string(destination, n->name, static_cast<char *>(n->data))
                                          : dataset_insert_data(destination, n->name, n->data);
        if (r < 0)
            return -1;
        // dataset_insert_data marks its item DATASET_POINTER, which would lose DATASET_VALUE. The
        // lookup finds the item just inserted.
        set_find(destination, n->name)->kind = n->kind;
    }
    return count;
}

dataset_node *dataset_first(const dataset *set)
{
    return set->head;
}

dataset_node *dataset_last(const dataset *set)
{
    return set->tail;
}

dataset_node *dataset_next(const dataset_node *node)
{
    return node ? node->next : nullptr;
}

const char *dataset_itname(const dataset_node *node)
{
    return node ? node->name : nullptr;
}

void *dataset_itdata(const dataset_node *node)
{
    return node ? node->data : nullptr;
}

void *dataset_itvalue(const dataset_node *node)
{
    return dataset_itdata(node);
}

// ---- predefined types ----

namespace {

int datalist_type_init(void *object, va_list *)
{
    datalist_init(static_cast<datalist *>(object));
    return 0;
}

// Frees the contents only; type_free then frees the record. That record must have been set up by
// datalist_init, not made by create_datalist, whose record lies inside the pool released here.
void datalist_type_free(void *object)
{
    auto *list = static_cast<datalist *>(object);
    list->refs = 1;  // the object itself goes: release it whatever its count
    datalist_free(list);
}

int datalist_type_copy(void *destination, const void *source)
{
    auto *d = static_cast<datalist *>(destination);
    // Initialising a list that is already set up would lose its nodes and pool, hence the test of
    // refs.
    if (d->refs < 1)
        datalist_init(d);  // a plain clone has not been set up yet
    return datalist_copy(d, static_cast<const datalist *>(source));
}

int dataset_type_init(void *object, va_list *)
{
    dataset_init(static_cast<dataset *>(object));
    return 0;
}

void dataset_type_free(void *object)
{
    auto *set = static_cast<dataset *>(object);
    // As for lists, other references do not keep a nested set alive.
    set->refs = 1;
    dataset_free(set);
}

int dataset_type_copy(void *destination, const void *source)
{
    auto *d = static_cast<dataset *>(destination);
    if (d->refs < 1)
        dataset_init(d);  // a plain clone has not been set up yet
    return dataset_copy(d, static_cast<const dataset *>(source));
}

int sockaddr_type_copy(void *destination, const void *source)
{
    return sockcpy(static_cast<sockaddr *>(destination), static_cast<const sockaddr *>(source));
}

} // namespace

// The init hooks of both container types ignore their arguments, which is what type_create_plain
// requires of a type stored in a list or set.
const typeinfo __datalist_typeinfo = {"datalist", sizeof(datalist), datalist_type_init, datalist_type_free,
                                      datalist_type_copy};
const typeinfo __dataset_typeinfo = {"dataset", sizeof(dataset), dataset_type_init, dataset_type_free,
                                     dataset_type_copy};
// Without hooks, creation gives four zero bytes and copying is a memcpy that returns 4.
const typeinfo __int_typeinfo = {"int", 4, nullptr, nullptr, nullptr};
const typeinfo __sockaddr_typeinfo = {"sockaddr", 128, nullptr, nullptr, sockaddr_type_copy};
