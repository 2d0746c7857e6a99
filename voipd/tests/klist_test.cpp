/*
 * Checks the linked list and the object header declared in runtime/klist.h. The list tests thread
 * local entry structs onto a list and compare the order of their seq numbers, the count and both
 * ends after each kind of insertion and removal. Items handed to the destroy callback leave their
 * seq in one shared vector, so a test that reads it has to clear it first. The last test builds a
 * small tree of objects, climbs it through the owner pointers and destroys it from the middle.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/klist.h"

namespace {

struct entry {
    int key;
    int seq;
};

// Both arguments are read as whole entries, so a search key must be an entry too, not a bare int.
// Only key counts: {4, 0} and {4, -1} compare equal.
int cmp_key(const void *item, const void *key)
{
    int a = static_cast<const entry *>(item)->key, b = static_cast<const entry *>(key)->key;
    return a == b ? 0 : a > b ? 1 : -1;
}

std::vector<int> destroyed;
int record_destroy(void *item)
{
    destroyed.push_back(static_cast<entry *>(item)->seq);
    return 0;
}

// Follows the next links from head only, so tail and count need checks of their own.
std::vector<int> seqs(klist &l)
{
    std::vector<int> out;
    for (klist_item *n = l.head; n; n = n->next)
        out.push_back(static_cast<entry *>(n->item)->seq);
    return out;
}

TEST(Klist, InitRefusesUnknownKind)
{
    klist l;
    EXPECT_EQ(klist_init(&l, 3, nullptr, nullptr), -1);
    EXPECT_EQ(klist_init(&l, KLIST_DESCENDING, nullptr, cmp_key), 0);
}

TEST(Klist, SortedInsertKeepsEqualKeysInArrivalOrder)
{
    struct cas {
        int kind;
        std::vector<int> keys;
        // For 7, 3, 5, 3 ascending the seqs are 0 to 3; the two 3s come first in arrival order (1,
        // 3), then 5 (2), then 7 (0).
        std::vector<int> order;  // seqs after inserting keys in order
    } table[] = {
        {KLIST_ASCENDING, {5, 5, 5}, {0, 1, 2}},
        {KLIST_ASCENDING, {7, 3, 5, 3}, {1, 3, 2, 0}},
        {KLIST_DESCENDING, {3, 7, 3, 5}, {1, 3, 0, 2}},
    };
    for (const cas &c : table) {
        klist l;
        ASSERT_EQ(klist_init(&l, c.kind, nullptr, cmp_key), 0);
        // Sized once before the loop, since the list holds pointers into this vector and growing
        // it would move the items.
        std::vector<entry> items(c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            items[i] = {c.keys[i], int(i)};
            ASSERT_EQ(klist_insert(&l, &items[i]), 0);
        }
        EXPECT_EQ(seqs(l), c.order) << "kind " << c.kind;
        EXPECT_EQ(klist_push(&l, &items[0]), -1) << "push on a sorted list";
        EXPECT_EQ(l.count, int(c.keys.size()));
        klist_empty(&l);
    }
}

TEST(Klist, UnsortedRefusesInsertAndKeepsEnds)
{
    klist l;
    klist_init(&l, KLIST_UNSORTED, record_destroy, cmp_key);
    entry a{1, 0}, b{2, 1}, c{3, 2};
    EXPECT_EQ(klist_insert(&l, &a), -1);
    klist_push_back(&l, &a);
    klist_push_back(&l, &b);
    klist_push(&l, &c);
    // klist_push puts c in front of a and b, which klist_push_back had added at the end.
    EXPECT_EQ(seqs(l), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(klist_pop_back(&l), &b);
    EXPECT_EQ(klist_last(&l), &a);
    EXPECT_EQ(klist_next(&l, &a), nullptr);
    entry stranger{9, 9};
    // Null comes back both for the last item and for an item that is not in the list, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(klist_next(&l, &stranger), nullptr);
    EXPECT_EQ(klist_next(&l, &c), &a);
    EXPECT_EQ(klist_pop(&l), &c);
    EXPECT_EQ(klist_pop_back(&l), &a);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(klist_pop(&l), nullptr);
}

TEST(Klist, DeleteDestroysOnlyTheFirstMatch)
{
    destroyed.clear();
    klist l;
    klist_init(&l, KLIST_UNSORTED, record_destroy, cmp_key);
    entry a{4, 0}, b{4, 1}, c{5, 2};
    klist_push_back(&l, &a);
    klist_push_back(&l, &b);
    klist_push_back(&l, &c);
    entry key{4, -1};
    EXPECT_EQ(klist_delete(&l, &key), 0);
    EXPECT_EQ(destroyed, std::vector<int>{0});
    // The same key now matches b, with the comparison passed in the call; after that no 4 is left
    // and the next delete gives -1.
    EXPECT_EQ(klist_delete_ex(&l, &key, cmp_key), 0);
    EXPECT_EQ(klist_delete(&l, &key), -1);
    EXPECT_EQ(destroyed, (std::vector<int>{0, 1}));
    key.key = 5;
    EXPECT_EQ(klist_remove_get(&l, &key, cmp_key), &c);
    EXPECT_EQ(destroyed.size(), 2u) << "remove_get hands the item back";
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(klist_delete(nullptr, &key), -1);
}

TEST(Klist, DoStopsAtFirstNonZero)
{
    klist l;
    klist_init(&l, KLIST_UNSORTED, nullptr, nullptr);
    entry items[3] = {{1, 0}, {2, 1}, {3, 2}};
    for (entry &e : items)
        klist_push_back(&l, &e);
    int seen = 0;
    auto stop_at_two = [](void *item, void *arg) {
        ++*static_cast<int *>(arg);
        return static_cast<entry *>(item)->key == 2 ? 1 : 0;
    };
    EXPECT_EQ(klist_do(&l, &seen, stop_at_two), -1);
    EXPECT_EQ(seen, 2);
    // A null list gives the same -1 as a walk that the callback stopped.
    EXPECT_EQ(klist_do(nullptr, &seen, stop_at_two), -1);
    klist_empty(&l);
}

// An object embedded in another and one on the heap share one destroy.
struct thing {
    // First member, because the thing's own address is what goes to kobject_on_heap and
    // obj_find_parent.
    kobject obj;
    klist children;
};
// Also the destroy function of the children list, so destroying one thing works down its whole
// subtree. The children go before the free, as their list lies inside the thing.
__attribute__((noinline)) int thing_destroy(void *p)
{
    auto *t = static_cast<thing *>(p);
    if (!t)
        return -1;
    klist_destroy(&t->children);
    if (kobject_on_heap(t))
        free(t);
    return 0;
}
void thing_init(thing *t, const char *name, void *owner)
{
    kobject_init(&t->obj, name, owner, thing_destroy);
    klist_init(&t->children, KLIST_UNSORTED, thing_destroy, nullptr);
}
thing *thing_create(const char *name, void *owner)
{
    auto *t = static_cast<thing *>(malloc(sizeof(thing)));
    thing_init(t, name, owner);
    // Set after thing_init, which leaves the object marked KOBJ_MAGIC_INPLACE; without the heap
    // mark thing_destroy would not free it.
    t->obj.magic = KOBJ_MAGIC_HEAP;
    return t;
}

TEST(Kobject, FindParentClimbsByTypeNameAndHeapObjectsAreFreed)
{
    struct {
        thing app, line;
    } tree;
    thing_init(&tree.app, "app", nullptr);
    thing_init(&tree.line, "line", &tree.app);
    thing *call = thing_create("call", &tree.line);
    klist_push(&tree.line.children, call);
    EXPECT_EQ(tree.line.obj.magic, KOBJ_MAGIC_INPLACE);
    // The search ignores case and starts at the object itself, so "call" finds the call and not an
    // owner.
    EXPECT_EQ(obj_find_parent(call, "LINE"), &tree.line.obj);
    EXPECT_EQ(obj_find_parent(call, "call"), &call->obj);
    EXPECT_EQ(obj_find_parent(call, "app"), &tree.app.obj);
    EXPECT_EQ(obj_find_parent(call, "group"), nullptr);
    EXPECT_EQ(obj_find_parent(nullptr, "app"), nullptr);
    // The embedded line is destroyed in place (its storage is the
    // caller's), the heap call is freed; the sanitizer build checks both.
    EXPECT_EQ(thing_destroy(&tree.line), 0);
    EXPECT_EQ(thing_destroy(nullptr), -1);
    EXPECT_EQ(tree.line.children.count, 0);
}

} // namespace
