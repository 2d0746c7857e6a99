// Typed objects, ordered lists (datalist) and sets of named items
// (dataset). Both containers take their nodes from a pool of their own,
// recycle removed nodes and release everything at once when freed.
#pragma once

#include "memblk.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Knows how to make, release and copy objects of one kind.
struct typeinfo {
    const char *name;
    size_t size;
    // Fills a new object from the creation arguments; negative on failure.
    // Absent: the object is zero-filled.
    int (*init)(void *object, va_list *args);
    // Releases what the object holds (not the object itself); may be absent.
    void (*free)(void *object);
    // Negative on failure. Absent: the bytes are copied and `size` returned.
    int (*copy)(void *destination, const void *source);
};

void *type_create(const typeinfo *type, ...);
void type_free(const typeinfo *type, void *object);
int type_copy(const typeinfo *type, void *destination, const void *source);
void *type_clone(const typeinfo *type, const void *source);

struct datalist_node {
    const typeinfo *type;  // NULL for a plain pointer
    void *data;
    datalist_node *next;
};

struct datalist {
    memblk pool;
    int32_t count;
    int32_t refs;
    datalist_node *head;
    datalist_node *tail;
    datalist_node *free_nodes;
};

enum dataset_kind : int32_t { DATASET_POINTER, DATASET_VALUE, DATASET_STRING, DATASET_OBJECT };

struct dataset_node {
    const char *name;      // the caller's text, not copied
    const typeinfo *type;  // NULL for an untyped item
    void *data;            // object, pointer, 32-bit value or text in the pool
    dataset_node *next;
    dataset_kind kind;
};

struct dataset {
    int32_t refs;
    memblk pool;
    dataset_node *head;
    dataset_node *tail;
    dataset_node *free_nodes;
};

extern const typeinfo __datalist_typeinfo;
extern const typeinfo __dataset_typeinfo;
extern const typeinfo __int_typeinfo;
// Socket addresses (128 bytes), copied with sockcpy: IPv4 only.
extern const typeinfo __sockaddr_typeinfo;

datalist *create_datalist();
void datalist_init(datalist *list);
void datalist_ref(datalist *list);
void datalist_free(datalist *list);
void *datalist_allocmem(datalist *list, size_t size);
int datalist_size(const datalist *list);
int datalist_append(datalist *list, void *data);
void *datalist_append_type(datalist *list, const typeinfo *type);
int datalist_insert(datalist *list, int index, void *data);
void *datalist_insert_type(datalist *list, int index, const typeinfo *type);
int datalist_remove_data(datalist *list, const void *data);
int datalist_remove(datalist *list, int index);
int datalist_copy(datalist *destination, const datalist *source);
int datalist_getdata(const datalist *list, int index, void **data);
void *datalist_get(const datalist *list, int index);
datalist_node *datalist_first(const datalist *list);
datalist_node *datalist_last(const datalist *list);
datalist_node *datalist_next(const datalist_node *node);
void *datalist_itdata(const datalist_node *node);

dataset *create_dataset();
void dataset_init(dataset *set);
void dataset_ref(dataset *set);
void dataset_free(dataset *set);
void *dataset_allocmem(dataset *set, size_t size);
void *dataset_insert_type(dataset *set, const char *name, const typeinfo *type);
int dataset_insert_data(dataset *set, const char *name, void *data);
int dataset_insert_value(dataset *set, const char *name, int32_t value);
int dataset_insert_string(dataset *set, const char *name, const char *text);
int dataset_remove(dataset *set, const char *name);
int dataset_remove_data(dataset *set, const void *data);
void *dataset_get(const dataset *set, const char *name);
int dataset_get_data(const dataset *set, const char *name, void **data);
int dataset_get_value(const dataset *set, const char *name, int32_t *value);
const typeinfo *dataset_get_type(const dataset *set, const char *name);
const char *dataset_get_name(const dataset *set, const void *data);
int dataset_has_name(const dataset *set, const char *name);
int dataset_copy(dataset *destination, const dataset *source);
dataset_node *dataset_first(const dataset *set);
dataset_node *dataset_last(const dataset *set);
dataset_node *dataset_next(const dataset_node *node);
const char *dataset_itname(const dataset_node *node);
void *dataset_itdata(const dataset_node *node);
void *dataset_itvalue(const dataset_node *node);
