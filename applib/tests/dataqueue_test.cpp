/*
 * Checks that a queue of pointers made of zero bytes works as an empty one, hands items back in
 * the order they went in, and frees its nodes when emptied. Each test keeps its queue on the
 * stack, and the items are addresses of locals that are compared and never read.
 */
#include "dataqueue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Dataqueue, ZeroBytesAreAnEmptyQueueThatKeepsOrder)
{
    struct Connection {
        int fd;
        dataqueue out;
    } conn;
    memset(&conn, 0, sizeof conn);
    EXPECT_TRUE(dataqueue_is_empty(&conn.out));
    int a, b, c;
    for (int round = 0; round < 2; ++round) {  // again after draining, without any set-up
        ASSERT_EQ(dataqueue_add(&conn.out, &a), 0);
        ASSERT_EQ(dataqueue_add(&conn.out, &b), 0);
        ASSERT_EQ(dataqueue_add(&conn.out, &c), 0);
        EXPECT_FALSE(dataqueue_is_empty(&conn.out));
        EXPECT_EQ(dataqueue_getnext(&conn.out), &a);
        EXPECT_EQ(dataqueue_getnext(&conn.out), &b);
        EXPECT_EQ(dataqueue_getnext(&conn.out), &c);
        EXPECT_TRUE(dataqueue_is_empty(&conn.out));
    }
    dataqueue_empty(&conn.out);
    EXPECT_TRUE(dataqueue_is_empty(&conn.out));
    ASSERT_EQ(dataqueue_add(&conn.out, &b), 0);
    EXPECT_EQ(dataqueue_getnext(&conn.out), &b);
    dataqueue_empty(&conn.out);

    dataqueue unused;
    memset(&unused, 0, sizeof unused);
    // Emptying a queue that never held an item has to be harmless too.
    dataqueue_empty(&unused);
    EXPECT_TRUE(dataqueue_is_empty(&unused));
}

TEST(Dataqueue, EmptyReleasesNodesOfItemsLeftQueued)
{
    dataqueue q{};
    int a;
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(dataqueue_add(&q, &a), 0);
    dataqueue_empty(&q);  // the leak checker sees any node left behind
    EXPECT_TRUE(dataqueue_is_empty(&q));
    // Taking from an emptied queue gives a null pointer.
    EXPECT_EQ(dataqueue_getnext(&q), nullptr);
}

} // namespace
