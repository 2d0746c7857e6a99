/*
 * Exercises type descriptors, the list and the named set, following who owns each item. A typed
 * item is created, copied and released through its descriptor's hooks, while a plain pointer is
 * only stored and stays the caller's. The Counted type makes this visible: its free hook raises a
 * counter shared by the tests, so a test that checks the counter resets it first. The expected
 * totals depend on the order in which containers are copied and freed.
 */
#include "containers.h"

#include <gtest/gtest.h>

#include <cstring>

#include <netinet/in.h>
#include <sys/un.h>
#include <string>
#include <vector>

namespace {

// A type whose objects count their releases and take a creation argument.
int released;

struct Counted {
    int value;
    char *text;  // owned: the leak checker sees a missing free hook call
};

// Gives the object a text of its own, which the copy and free hooks rely on being there to
// release. Returning 0 reports success.
int counted_init(void *object, va_list *args)
{
    auto *c = static_cast<Counted *>(object);
    c->text = strdup("counted");
    (void)args;  // containers create their objects without arguments
    return 0;
}

// Releases what the object owns, not the object's own memory, which belongs to whoever created it.
void counted_free(void *object)
{
    free(static_cast<Counted *>(object)->text);
    ++released;
}

// The destination must be an initialised object other than the source, because its old text is
// freed before the source's text is duplicated. The result is the number of bytes copied, as for a
// type without a copy hook.
int counted_copy(void *destination, const void *source)
{
    auto *d = static_cast<Counted *>(destination);
    auto *s = static_cast<const Counted *>(source);
    free(d->text);
    d->value = s->value;
    d->text = strdup(s->text);
    return sizeof(Counted);
}

const typeinfo counted_type = {"counted", sizeof(Counted), counted_init, counted_free, counted_copy};
// Serves only as a second descriptor for the name clash test.
const typeinfo other_type = {"other", sizeof(int), nullptr, nullptr, nullptr};

int failing_init(void *, va_list *)
{
    return -1;
}

// The argument list comes by pointer, so reading from it also advances the creator's list.
int value_init(void *object, va_list *args)
{
    *static_cast<int *>(object) = va_arg(*args, int);
    return 0;
}

// Collects the item pointers by walking the links from the head, so comparing the result checks
// the chain itself and not only the item count.
std::vector<void *> items(const datalist *list)
{
    std::vector<void *> out;
    for (datalist_node *n = datalist_first(list); n; n = datalist_next(n))
        out.push_back(datalist_itdata(n));
    return out;
}

TEST(TypeInfo, CreateCopyCloneFree)
{
    // Has no copy or free hook: copying then falls back to the plain bytes and returns the size.
    const typeinfo with_arg = {"with_arg", sizeof(int), value_init, nullptr, nullptr};
    int *v = static_cast<int *>(type_create(&with_arg, 42));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 42);
    int copy = 0;
    EXPECT_EQ(type_copy(&with_arg, &copy, v), static_cast<int>(sizeof(int)));
    EXPECT_EQ(copy, 42);
    int *clone = static_cast<int *>(type_clone(&with_arg, v));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(*clone, 42);
    type_free(&with_arg, v);
    type_free(&with_arg, clone);

    const typeinfo failing = {"failing", 8, failing_init, nullptr, nullptr};
    // An init hook that returns a negative value makes the creation fail with null, leaving
    // nothing for the test to free.
    EXPECT_EQ(type_create(&failing), nullptr);
    // Created without an argument, so the value has to come out as 0 by itself.
    int *zero = static_cast<int *>(type_create(&__int_typeinfo));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(*zero, 0);
    type_free(&__int_typeinfo, zero);
}

struct InsertCase {
    int index;
    std::vector<int> order;  // positions of a, b, c and p (3)
};

TEST(Datalist, InsertPlacesTheItemAtItsIndex)
{
    // Three items are present before the insert, so index 3 is the end. An index past the end and
    // a negative one also append instead of failing.
    const InsertCase cases[] = {
        {0, {3, 0, 1, 2}}, {1, {0, 3, 1, 2}}, {2, {0, 1, 3, 2}},
        {3, {0, 1, 2, 3}}, {99, {0, 1, 2, 3}}, {-1, {0, 1, 2, 3}},
    };
    // The values are never read; the list stores just the addresses.
    int v[4];
    for (const InsertCase &c : cases) {
        SCOPED_TRACE(c.index);
        datalist *list = create_datalist();
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(datalist_append(list, &v[i]), 0);
        ASSERT_EQ(datalist_insert(list, c.index, &v[3]), 0);
        std::vector<void *> expected;
        for (int i : c.order)
            expected.push_back(&v[i]);
        EXPECT_EQ(items(list), expected);
        EXPECT_EQ(datalist_size(list), 4);
        EXPECT_EQ(datalist_itdata(datalist_last(list)), expected.back());
        // Looks up the new item itself when it went to the front, otherwise whatever is expected
        // at index 1. For index 1 that is v[3], for index 2 it is v[1].
        EXPECT_EQ(datalist_get(list, c.order[0] == 3 ? 0 : 1), c.order[0] == 3 ? &v[3] : expected[1]);
        datalist_free(list);
    }
}

TEST(Datalist, RemovalKeepsHeadTailAndCountAndRecyclesNodes)
{
    datalist list;
    datalist_init(&list);
    int a, b, c;
    datalist_append(&list, &a);
    // With one item the valid index is 0 alone. Unlike an insert, a removal does not bend a bad
    // index to the nearest end.
    EXPECT_EQ(datalist_remove(&list, 1), -1);
    EXPECT_EQ(datalist_remove(&list, -1), -1);
    EXPECT_EQ(datalist_remove(&list, 0), 0);
    // Removing the only item must clear the head and the tail; a tail left behind would make the
    // next append link to a removed node.
    EXPECT_EQ(datalist_first(&list), nullptr);
    EXPECT_EQ(datalist_last(&list), nullptr);
    EXPECT_EQ(datalist_size(&list), 0);
    // Taken while one removed node waits for reuse. The next append takes that node and leaves the
    // pool alone, so the two appends together cost the pool a single node.
    uint32_t free_before = list.pool->free;
    datalist_append(&list, &a);
    datalist_append(&list, &b);
    EXPECT_EQ(list.pool->free, free_before - sizeof(datalist_node));  // one node came back from the chain
    datalist_append(&list, &c);
    EXPECT_EQ(datalist_remove_data(&list, &c), 0);
    // The removed item was the last one, so the tail has to step back to b. The later append of c
    // shows that the chain still joins up there.
    EXPECT_EQ(datalist_itdata(datalist_last(&list)), &b);
    EXPECT_EQ(datalist_remove_data(&list, &c), -1);
    datalist_append(&list, &c);
    EXPECT_EQ(items(&list), (std::vector<void *>{&a, &b, &c}));
    void *got = nullptr;
    EXPECT_EQ(datalist_getdata(&list, 2, &got), 0);
    EXPECT_EQ(got, &c);
    EXPECT_EQ(datalist_getdata(&list, 3, &got), -1);
    EXPECT_EQ(datalist_get(&list, 3), nullptr);
    // Null is accepted by both calls and gives null.
    EXPECT_EQ(datalist_next(nullptr), nullptr);
    EXPECT_EQ(datalist_itdata(nullptr), nullptr);
    datalist_free(&list);
    // The list structure is a local variable, so it can still be read after the free; the pool and
    // head must have been cleared.
    EXPECT_EQ(list.pool, nullptr);
    EXPECT_EQ(list.head, nullptr);
}

TEST(Datalist, ReferencesDelayTheFreeAndTypedItemsGoThroughTheirType)
{
    released = 0;
    datalist *list = create_datalist();
    auto *obj = static_cast<Counted *>(datalist_append_type(list, &counted_type));
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(obj->text, "counted");
    datalist_insert_type(list, 0, &counted_type);
    int plain;
    datalist_append(list, &plain);
    // The test never frees this block itself: it belongs to the list.
    char *mem = static_cast<char *>(datalist_allocmem(list, 100));
    ASSERT_NE(mem, nullptr);
    datalist_ref(list);
    // A new list starts with one reference and datalist_ref adds a second. The first free gives
    // one back and must touch no item; the next one releases the contents.
    datalist_free(list);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(datalist_size(list), 3);
    datalist_free(list);
    // The two typed items went through the free hook; the plain pointer did not.
    EXPECT_EQ(released, 2);
}

TEST(Datalist, CopyReplacesTheDestinationAndCopiesTypedItems)
{
    released = 0;
    datalist *src = create_datalist();
    int plain;
    datalist_append(src, &plain);
    auto *obj = static_cast<Counted *>(datalist_append_type(src, &counted_type));
    obj->value = 7;
    datalist *dst = create_datalist();
    for (int i = 0; i < 4; ++i)
        datalist_append(dst, &plain);
    datalist_append_type(dst, &counted_type);

    // The result counts the copied items. The five old items of the destination go first, and the
    // single typed one among them accounts for the one release.
    EXPECT_EQ(datalist_copy(dst, src), 2);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(datalist_size(dst), 2);
    EXPECT_EQ(datalist_get(dst, 0), &plain);
    auto *copy = static_cast<Counted *>(datalist_get(dst, 1));
    // A typed item is copied into a new object, whereas the plain pointer at index 0 is shared by
    // both lists.
    ASSERT_NE(copy, obj);
    EXPECT_EQ(copy->value, 7);

    // A list as an item of another list.
    datalist *outer = create_datalist();
    auto *inner = static_cast<datalist *>(datalist_append_type(outer, &__datalist_typeinfo));
    ASSERT_NE(inner, nullptr);
    datalist_append_type(inner, &counted_type);
    datalist *outer_copy = create_datalist();
    // Counts the outer item alone, not the one inside it. The copy hook of the list type brings
    // the inner list along.
    EXPECT_EQ(datalist_copy(outer_copy, outer), 1);
    EXPECT_EQ(datalist_size(static_cast<datalist *>(datalist_get(outer_copy, 0))), 1);
    datalist_free(outer);
    datalist_free(outer_copy);
    datalist_free(src);
    datalist_free(dst);
    // One release came from the copy above. Then outer, outer_copy, src and dst each free one
    // Counted object, which makes five.
    EXPECT_EQ(released, 5);
}

TEST(Dataset, InsertGetAndRemoveByName)
{
    released = 0;
    dataset *set = create_dataset();
    ASSERT_NE(set, nullptr);
    auto *obj = dataset_insert_type(set, "codec", &counted_type);
    ASSERT_NE(obj, nullptr);
    // Inserting a name again with the same type returns the existing object, so a caller may use
    // the call as find or create. With another type it returns null and leaves the item as it was.
    EXPECT_EQ(dataset_insert_type(set, "codec", &counted_type), obj);
    EXPECT_EQ(dataset_insert_type(set, "codec", &other_type), nullptr);
    int x;
    EXPECT_EQ(dataset_insert_data(set, "ptr", &x), 0);
    EXPECT_EQ(dataset_insert_value(set, "ptime", -20), 0);
    EXPECT_EQ(dataset_insert_string(set, "name", "PCMU"), 0);

    std::vector<std::string> names;
    for (dataset_node *n = dataset_first(set); n; n = dataset_next(n))
        names.push_back(dataset_itname(n));
    // Iteration follows the order of insertion, and the repeated "codec" inserts added no second
    // entry.
    EXPECT_EQ(names, (std::vector<std::string>{"codec", "ptr", "ptime", "name"}));
    EXPECT_STREQ(dataset_itname(dataset_last(set)), "name");

    int32_t v = 0;
    EXPECT_EQ(dataset_get_value(set, "ptime", &v), 0);
    EXPECT_EQ(v, -20);
    EXPECT_EQ(dataset_get(set, "ptr"), &x);
    void *d = nullptr;
    EXPECT_EQ(dataset_get_data(set, "ptr", &d), 0);
    EXPECT_EQ(d, &x);
    // The separate status tells a missing name from a stored null pointer, which dataset_get
    // cannot do.
    EXPECT_EQ(dataset_get_data(set, "none", &d), -1);
    EXPECT_EQ(dataset_get_value(set, "none", &v), -1);
    EXPECT_EQ(dataset_get(set, "none"), nullptr);
    EXPECT_EQ(dataset_get_type(set, "codec"), &counted_type);
    EXPECT_EQ(dataset_get_type(set, "ptr"), nullptr);
    // The reverse lookup compares the address of the data, not its contents.
    EXPECT_STREQ(dataset_get_name(set, &x), "ptr");
    EXPECT_EQ(dataset_has_name(set, "name"), 1);
    EXPECT_EQ(dataset_has_name(set, "none"), 0);

    // The cast is acceptable because the copy hook merely reads the source's text. This object
    // must never reach counted_free, which would free a string literal.
    Counted source{5, const_cast<char *>("five")};
    // Inserting data under a typed name copies into the existing object, so the pointer obtained
    // earlier stays valid and shows the new value.
    EXPECT_EQ(dataset_insert_data(set, "codec", &source), 0);
    EXPECT_EQ(static_cast<Counted *>(obj)->value, 5);

    EXPECT_EQ(dataset_remove(set, "codec"), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(dataset_remove(set, "codec"), -1);
    EXPECT_EQ(dataset_remove_data(set, &x), 0);
    EXPECT_EQ(dataset_has_name(set, "ptr"), 0);
    // The first two entries are gone, so the head must have moved on to the third.
    EXPECT_STREQ(dataset_itname(dataset_first(set)), "ptime");
    dataset_free(set);
}

TEST(Dataset, StringsReuseTheirStorageWhenItIsLongEnough)
{
    dataset set;
    dataset_init(&set);
    ASSERT_EQ(dataset_insert_string(&set, "s", "abcdef"), 0);
    char *first = static_cast<char *>(dataset_get(&set, "s"));
    // "abcdef" took 7 bytes with its terminator and "abc" needs 4, so it is written over the old
    // text and earlier pointers see the change. "abcdefgh" needs 9 and gets new storage.
    ASSERT_EQ(dataset_insert_string(&set, "s", "abc"), 0);
    EXPECT_EQ(dataset_get(&set, "s"), first);
    EXPECT_STREQ(first, "abc");
    ASSERT_EQ(dataset_insert_string(&set, "s", "abcdefgh"), 0);
    EXPECT_NE(dataset_get(&set, "s"), first);
    EXPECT_STREQ(static_cast<char *>(dataset_get(&set, "s")), "abcdefgh");
    // A pointer item is never written through.
    char caller[] = "x";
    ASSERT_EQ(dataset_insert_data(&set, "p", caller), 0);
    // The item now holds a string of the set's own; the caller's array is no longer referred to.
    ASSERT_EQ(dataset_insert_string(&set, "p", "y"), 0);
    EXPECT_STREQ(caller, "x");
    EXPECT_STREQ(static_cast<char *>(dataset_get(&set, "p")), "y");
    dataset_free(&set);
}

TEST(Dataset, CopyMakesItemsThatOutliveTheSource)
{
    released = 0;
    dataset *src = create_dataset();
    static_cast<Counted *>(dataset_insert_type(src, "obj", &counted_type))->value = 3;
    dataset_insert_string(src, "name", "G729");
    dataset_insert_value(src, "pt", 18);
    int shared;
    dataset_insert_data(src, "ptr", &shared);
    dataset *dst = create_dataset();
    dataset_insert_type(dst, "old", &counted_type);
    dataset_insert_value(dst, "pt", 0);

    // All four source items are copied. Clearing the destination first releases "old", and its
    // earlier "pt" of 0 gives way to the source's 18.
    EXPECT_EQ(dataset_copy(dst, src), 4);
    EXPECT_EQ(released, 1);
    // The source goes before the destination is read, so an object or string that was merely
    // shared would be found freed here. The plain pointer under "ptr" is still shared on purpose.
    dataset_free(src);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(dataset_has_name(dst, "old"), 0);
    EXPECT_EQ(static_cast<Counted *>(dataset_get(dst, "obj"))->value, 3);
    EXPECT_STREQ(static_cast<char *>(dataset_get(dst, "name")), "G729");
    int32_t pt = 0;
    EXPECT_EQ(dataset_get_value(dst, "pt", &pt), 0);
    EXPECT_EQ(pt, 18);
    EXPECT_EQ(dataset_get(dst, "ptr"), &shared);

    // A set inside a set, copied whole through its type.
    dataset *outer = create_dataset();
    auto *inner = static_cast<dataset *>(dataset_insert_type(outer, "attrs", &__dataset_typeinfo));
    ASSERT_NE(inner, nullptr);
    dataset_insert_string(inner, "mode", "sendrecv");
    auto *clone = static_cast<dataset *>(type_clone(&__dataset_typeinfo, inner));
    ASSERT_NE(clone, nullptr);
    // Frees the inner set along with the outer one, so the clone must hold its own copy of the
    // string.
    dataset_free(outer);
    EXPECT_STREQ(static_cast<char *>(dataset_get(clone, "mode")), "sendrecv");
    type_free(&__dataset_typeinfo, clone);

    dataset_ref(dst);
    dataset_free(dst);
    EXPECT_EQ(released, 2);  // only the reference went
    dataset_free(dst);
    EXPECT_EQ(released, 3);
}

TEST(Dataset, SocketAddressItemsCopyIPv4Only)
{
    dataset set;
    dataset_init(&set);
    auto *remote = static_cast<sockaddr_in *>(dataset_insert_type(&set, "remote", &__sockaddr_typeinfo));
    ASSERT_NE(remote, nullptr);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5004);
    // Copies into the address created above, which is why the change can be read through remote.
    EXPECT_EQ(dataset_insert_data(&set, "remote", &in), 0);
    EXPECT_EQ(remote->sin_port, htons(5004));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The copy accepts AF_INET records alone. A refused copy reports -1 and leaves the stored IPv4
    // address in place.
    EXPECT_EQ(dataset_insert_data(&set, "remote", &un), -1);
    EXPECT_EQ(remote->sin_family, AF_INET);
    dataset_free(&set);
}

TEST(DatasetDeathTest, InsertingIntoAFreedSetAborts)
{
    dataset set;
    dataset_init(&set);
    dataset_free(&set);
    // The statement runs in a child process, so the abort does not end the test program. The empty
    // pattern accepts whatever the child prints.
    EXPECT_DEATH(dataset_insert_value(&set, "x", 1), "");
}

} // namespace
