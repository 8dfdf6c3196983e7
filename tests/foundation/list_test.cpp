#include "foundation/listtype.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ListDeleter {
    void operator()(list_t *l) const { list_destroy(l); }
};
using ListPtr = std::unique_ptr<list_t, ListDeleter>;

struct PbufDeleter {
    void operator()(pbuf_t *pb) const { pbuf_free(pb); }
};
using PbufPtr = std::unique_ptr<pbuf_t, PbufDeleter>;

// Items: a key that orders and a tag that tells equal keys apart.
struct Item {
    int key;
    char tag;
};

int cmp_item(const void *a, const void *b) {
    const int ka = static_cast<const Item *>(a)->key;
    const int kb = static_cast<const Item *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int pred_key(const void *item, const void *arg) {
    return static_cast<const Item *>(item)->key == *static_cast<const int *>(arg);
}

int select_even(void *item, void *) {
    return static_cast<Item *>(item)->key % 2 == 0;
}
int select_none(void *, void *) {
    return 0;
}

void collect(void *item, void *arg) {
    static_cast<std::string *>(arg)->push_back(static_cast<Item *>(item)->tag);
}

std::string tags(list_t *l) {
    std::string s;
    list_foreach(l, collect, &s);
    return s;
}

std::string drain(list_t *l) {
    std::string s;
    while (auto *it = static_cast<Item *>(list_extractfirst(l))) s.push_back(it->tag);
    return s;
}

std::string tags(pbuf_t *pb) {
    std::string s;
    for (int i = 0; i < pbuf_size(pb); i++)
        s.push_back(static_cast<Item *>(pbuf_getat(pb, i))->tag);
    return s;
}

const listtype_t kTypes[] = {LISTTYPE_LL, LISTTYPE_AVL_BRISK};

// Release function for lists of items that live on the stack.
void keep(void *) {}

TEST(List, UnregisteredTypeGivesNoList) {
    EXPECT_EQ(list_create(static_cast<listtype_t>(7), cmp_item, nullptr), nullptr);
    EXPECT_EQ(list_create_fast(static_cast<listtype_t>(7), nullptr), nullptr);
    EXPECT_STREQ(LIST_UNKNOWN_TYPE_FMT, "%s: Internal error: Can't find list type %d\n");
    // Registering the built-ins again leaves them as they were.
    list_add_registrar(LISTTYPE_LL, ll_register);
    ListPtr l(list_create_fast(LISTTYPE_LL, nullptr));
    EXPECT_NE(l, nullptr);
}

TEST(List, MissingListIsNeutral) {
    Item a{1, 'a'};
    list_insert(nullptr, &a);
    list_insertx(nullptr, &a);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_extractfirst(nullptr), nullptr);
    EXPECT_EQ(list_extract(nullptr, &a), nullptr);
    EXPECT_EQ(list_extractall(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(list_find(nullptr, &a), nullptr);
    EXPECT_EQ(list_search(nullptr, pred_key, &a.key), nullptr);
    EXPECT_EQ(list_timedwait(nullptr, 10), 0);
    EXPECT_EQ(list_timed_extractfirst(nullptr, 10), nullptr);
    EXPECT_EQ(list_lock(nullptr), 0);
    list_unlock(nullptr);
    list_wakeup(nullptr);
    list_setdirty(nullptr, 1);
    list_destroy(nullptr);
}

// Without a comparator both back ends are FIFO queues for their producers'
// insert (insertx on a linked list, insert on a tree).
TEST(List, FifoOnBothBackEnds) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, nullptr, keep));
        Item items[] = {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'd'}};
        for (auto &it : items) list_insertx(l.get(), &it);
        EXPECT_EQ(list_size(l.get()), 4);
        EXPECT_EQ(drain(l.get()), "abcd");
        EXPECT_EQ(list_size(l.get()), 0);
    }
}

TEST(List, LinkedInsertWithoutComparatorGoesToHead) {
    ListPtr l(list_create(LISTTYPE_LL, nullptr, keep));
    Item a{0, 'a'}, b{0, 'b'}, c{0, 'c'};
    list_insertx(l.get(), &a);
    list_insertx(l.get(), &b);
    list_insert(l.get(), &c);
    EXPECT_EQ(drain(l.get()), "cab");
}

TEST(List, EqualItemsWithComparator) {
    // Linked list: insert goes before equal items, insertx after them.
    ListPtr ll(list_create(LISTTYPE_LL, cmp_item, keep));
    Item x1{1, 'x'}, m1{5, 'A'}, m2{5, 'B'}, m3{5, 'C'}, y{9, 'y'};
    list_insert(ll.get(), &y);
    list_insert(ll.get(), &x1);
    list_insert(ll.get(), &m1);
    list_insert(ll.get(), &m2);   // before A
    list_insertx(ll.get(), &m3);  // after A
    EXPECT_EQ(tags(ll.get()), "xBACy");

    // Ordered tree: equal items keep arrival order; a smaller one goes first.
    ListPtr avl(list_create(LISTTYPE_AVL_BRISK, cmp_item, keep));
    list_insert(avl.get(), &m1);
    list_insert(avl.get(), &m2);
    list_insert(avl.get(), &m3);
    list_insert(avl.get(), &y);
    list_insert(avl.get(), &x1);
    EXPECT_EQ(tags(avl.get()), "xABCy");
    EXPECT_EQ(drain(avl.get()), "xABCy");
}

// The last n items in order, at every n around the list's size; a tree
// large enough to have inner nodes on both sides of every walk.
TEST(List, ForeachLastVisitsOnlyTheTail) {
    for (listtype_t type : kTypes) {
        ListPtr l(list_create(type, cmp_item, keep));
        std::vector<Item> items;
        items.reserve(40);
        std::string all;
        for (int i = 0; i < 40; i++) {
            items.push_back(Item{(i * 7) % 40, static_cast<char>('0' + (i * 7) % 40)});
            all.push_back('0' + i);
        }
        for (Item &it : items) list_insert(l.get(), &it);
        for (int n : {0, 1, 2, 17, 39, 40, 41, 1000}) {
            std::string got;
            list_foreach_last(l.get(), n, collect, &got);
            EXPECT_EQ(got, all.substr(all.size() - std::min<size_t>(n, all.size())))
                << "type " << type << " n " << n;
        }
        ListPtr empty(list_create(type, cmp_item, keep));
        std::string got;
        list_foreach_last(empty.get(), 5, collect, &got);
        EXPECT_EQ(got, "");
    }
}

// The hook hears every way in and out; a picked item is taken out itself,
// not another that compares equal to it.
struct HookLog {
    std::string events;
    bool gone = false;
};

void hook(void *ctx, void *item, int event) {
    auto *h = static_cast<HookLog *>(ctx);
    if (event == LIST_GONE) {
        h->gone = true;
        return;
    }
    h->events.push_back(event == LIST_ITEM_ADDED ? '+' : '-');
    h->events.push_back(static_cast<Item *>(item)->tag);
}

void *pick_tag(void *ctx, const void *arg) {
    (void)ctx;
    return const_cast<void *>(arg);
}

TEST(List, ItemHookAndPickedExtraction) {
    for (listtype_t type : kTypes) {
        HookLog h;
        {
            ListPtr l(list_create(type, cmp_item, keep));
            list_set_item_hook(l.get(), hook, &h);
            Item a{1, 'a'}, b1{5, 'b'}, b2{5, 'c'}, b3{5, 'd'}, e{9, 'e'}, f{7, 'f'};
            for (Item *it : {&a, &b1, &b2, &b3, &e}) list_insert(l.get(), it);
            list_insertx(l.get(), &f);
            EXPECT_EQ(h.events, "+a+b+c+d+e+f");
            h.events.clear();
            // The middle one of three equal items.
            EXPECT_EQ(list_extract_picked(l.get(), pick_tag, &b2), &b2);
            EXPECT_EQ(h.events, "-c");
            EXPECT_EQ(list_extract_picked(l.get(), pick_tag, nullptr), nullptr);
            h.events.clear();
            EXPECT_EQ(list_extractfirst(l.get()), &a);
            int seven = 7;
            EXPECT_EQ(list_extractbyfunc(l.get(), pred_key, &seven), &f);
            EXPECT_EQ(list_extract(l.get(), &e), &e);
            PbufPtr all(list_extractall(
                l.get(), [](void *, void *) { return 1; }, nullptr));
            // The linked list puts an insert before equal items.
            EXPECT_EQ(h.events, "-a-f-e" + std::string(type == LISTTYPE_LL ? "-d-b" : "-b-d"));
            h.events.clear();
            list_insert(l.get(), &a);
            EXPECT_EQ(list_timed_extractfirst(l.get(), 1), &a);
            EXPECT_EQ(h.events, "+a-a");
            list_insert(l.get(), &e);
            EXPECT_FALSE(h.gone);
        }
        EXPECT_TRUE(h.gone);
        // Without a hook nothing can be picked.
        ListPtr plain(list_create(type, cmp_item, keep));
        Item x{1, 'x'};
        list_insert(plain.get(), &x);
        EXPECT_EQ(list_extract_picked(plain.get(), pick_tag, &x), nullptr);
        EXPECT_EQ(list_size(plain.get()), 1);
    }
}

TEST(List, FindExtractAndSearch) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, cmp_item, keep));
        Item items[] = {{3, 'c'}, {1, 'a'}, {2, 'b'}, {4, 'd'}};
        for (auto &it : items) list_insert(l.get(), &it);
        Item key{2, '?'};
        EXPECT_EQ(list_find(l.get(), &key), &items[2]);
        EXPECT_EQ(list_extract(l.get(), &key), &items[2]);
        EXPECT_EQ(list_extract(l.get(), &key), nullptr);
        EXPECT_EQ(list_size(l.get()), 3);
        int k = 4;
        EXPECT_EQ(list_extractbyfunc(l.get(), pred_key, &k), &items[3]);
        EXPECT_EQ(list_extractbyfunc(l.get(), pred_key, &k), nullptr);
        EXPECT_EQ(tags(l.get()), "ac");
    }
    ListPtr ll(list_create(LISTTYPE_LL, nullptr, keep));
    Item a{7, 'a'};
    list_insertx(ll.get(), &a);
    int k = 7;
    EXPECT_EQ(list_search(ll.get(), pred_key, &k), &a);
    EXPECT_EQ(list_size(ll.get()), 1);
    // The tree offers no search.
    ListPtr avl(list_create(LISTTYPE_AVL_BRISK, cmp_item, keep));
    list_insert(avl.get(), &a);
    EXPECT_EQ(list_search(avl.get(), pred_key, &k), nullptr);
}

// A negative answer skips ahead to where seek says: the tree does not visit
// what lies between, a linked list visits it and takes the answer as no.
struct SeekProbe {
    int skip_below;  // items with a smaller key answer negative
    int want;        // the key selected
    int visited = 0;
    Item next{0, '?'};
};
int probe_pred(const void *item, const void *arg) {
    auto *p = static_cast<SeekProbe *>(const_cast<void *>(arg));
    p->visited++;
    const int key = static_cast<const Item *>(item)->key;
    if (key < p->skip_below) return -1;
    return key == p->want ? 1 : 0;
}
const void *probe_seek(const void *, const void *arg) {
    auto *p = static_cast<SeekProbe *>(const_cast<void *>(arg));
    p->next.key = p->skip_below;
    return &p->next;
}
const void *probe_end(const void *, const void *) {
    return nullptr;
}

TEST(List, ExtractByFuncSeeksAheadOnANegativeAnswer) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, cmp_item, keep));
        std::vector<Item> items;
        for (int i = 0; i < 100; i++) items.push_back({i, static_cast<char>('0' + i % 10)});
        for (auto &it : items) list_insert(l.get(), &it);
        SeekProbe p{90, 95};
        EXPECT_EQ(list_extractbyfunc_seek(l.get(), probe_pred, &p, probe_seek), &items[95]);
        // The tree: the first item, then 90 to 95; the linked list: all 96.
        EXPECT_EQ(p.visited, type == LISTTYPE_AVL_BRISK ? 7 : 96);
        // A seek to nothing ends the walk: nothing is taken.
        SeekProbe q{90, 99};
        EXPECT_EQ(list_extractbyfunc_seek(l.get(), probe_pred, &q, probe_end),
                  type == LISTTYPE_AVL_BRISK ? nullptr : &items[99]);
        // Positive answers alone take as list_extractbyfunc does.
        SeekProbe r{0, 42};
        EXPECT_EQ(list_extractbyfunc_seek(l.get(), probe_pred, &r, probe_seek), &items[42]);
        EXPECT_EQ(list_size(l.get()), type == LISTTYPE_AVL_BRISK ? 98 : 97);
    }
    EXPECT_EQ(list_extractbyfunc_seek(nullptr, probe_pred, nullptr, probe_seek), nullptr);
}

TEST(List, ExtractAll) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, cmp_item, keep));
        std::vector<Item> items;
        for (int i = 0; i < 10; i++) items.push_back({i, static_cast<char>('a' + i)});
        for (auto &it : items) list_insert(l.get(), &it);

        PbufPtr none(list_extractall(l.get(), select_none, nullptr));
        if (type == LISTTYPE_LL) {
            EXPECT_EQ(none, nullptr);
        } else {
            ASSERT_NE(none, nullptr);
            EXPECT_EQ(pbuf_size(none.get()), 0);
        }
        PbufPtr even(list_extractall(l.get(), select_even, nullptr));
        ASSERT_NE(even, nullptr);
        EXPECT_EQ(tags(even.get()), "acegi");
        EXPECT_EQ(tags(l.get()), "bdfhj");
        EXPECT_EQ(list_size(l.get()), 5);
        // The array does not own the items: freeing it leaves them alone.
        even.reset();
        PbufPtr rest(list_extractall(l.get(), nullptr, nullptr));
        EXPECT_EQ(tags(rest.get()), "bdfhj");
        EXPECT_EQ(list_size(l.get()), 0);
    }
}

TEST(List, ExtractAllOnEmptyLists) {
    ListPtr ll(list_create(LISTTYPE_LL, nullptr, keep));
    EXPECT_EQ(list_extractall(ll.get(), nullptr, nullptr), nullptr);
    ListPtr avl(list_create(LISTTYPE_AVL_BRISK, cmp_item, keep));
    PbufPtr out(list_extractall(avl.get(), nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pbuf_size(out.get()), 0);
}

std::atomic<int> released{0};
void count_release(void *item) {
    released++;
    free(item);
}

TEST(List, DestroyReleasesRemainingItems) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        // Plain memory release: the leak checker would catch a miss.
        list_t *plain = list_create_fast(type, nullptr);
        for (int i = 0; i < 3; i++) list_insertx(plain, malloc(16));
        list_destroy(plain);

        released = 0;
        list_t *l = list_create(type, nullptr, count_release);
        for (int i = 0; i < 4; i++) list_insertx(l, malloc(8));
        free(list_extractfirst(l));
        list_destroy(l);
        EXPECT_EQ(released.load(), 3);
    }
}

TEST(List, WakeupIsNotLostAndIsConsumedOnce) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, nullptr, keep));
        list_wakeup(l.get());
        // Comes back at once although nobody waited when the wake-up came.
        EXPECT_EQ(list_timedwait(l.get(), 60000), 0);
        // The flag was cleared: this one waits for its time-out.
        EXPECT_EQ(list_timedwait(l.get(), 20), ETIMEDOUT);
    }
}

TEST(List, TimedWaitWithItems) {
    ListPtr l(list_create(LISTTYPE_LL, nullptr, keep));
    Item a{1, 'a'};
    list_insertx(l.get(), &a);  // sets the dirty flag
    EXPECT_EQ(list_timedwait(l.get(), 60000), 1);
    // Not dirty any more after an extraction; items present after the wait.
    list_extractfirst(l.get());
    list_insert(l.get(), &a);  // insert leaves the flag alone
    EXPECT_EQ(list_timedwait(l.get(), 20), 1);
    list_setdirty(l.get(), 1);
    EXPECT_EQ(list_timedwait(l.get(), 60000), 1);
}

TEST(List, WaiterWakesOnInsertFromAnotherThread) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, nullptr, keep));
        Item a{1, 'a'};
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            int rc;
            // Spurious wake-ups are allowed: loop until items are there.
            while ((rc = list_timedwait(l.get(), 0)) != 1) {
            }
            result = rc;
        });
        list_insertx(l.get(), &a);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(list_extractfirst(l.get()), &a);
    }
}

TEST(List, TimedExtractFirst) {
    for (listtype_t type : kTypes) {
        SCOPED_TRACE(type);
        ListPtr l(list_create(type, nullptr, keep));
        EXPECT_EQ(list_timed_extractfirst(l.get(), 10), nullptr);
        Item a{1, 'a'};
        std::atomic<void *> got{nullptr};
        std::thread consumer([&] {
            void *it = nullptr;
            while (!(it = list_timed_extractfirst(l.get(), 1000))) {
            }
            got = it;
        });
        list_insertx(l.get(), &a);
        consumer.join();
        EXPECT_EQ(got.load(), &a);
        EXPECT_EQ(list_size(l.get()), 0);
    }
}

TEST(List, ManyProducersOneConsumerLoseNothing) {
    ListPtr l(list_create(LISTTYPE_AVL_BRISK, cmp_item, keep));
    constexpr int kPerProducer = 2000;
    std::vector<Item> items(4 * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; p++)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                Item &it = items[p * kPerProducer + i];
                it.key = i % 7;
                list_insertx(l.get(), &it);
            }
        });
    int taken = 0;
    while (taken < static_cast<int>(items.size())) {
        if (list_extractfirst(l.get()))
            taken++;
        else
            list_timedwait(l.get(), 100);
    }
    for (auto &t : producers) t.join();
    EXPECT_EQ(taken, static_cast<int>(items.size()));
    EXPECT_EQ(list_size(l.get()), 0);
}

TEST(List, PermanentLockIsIndependentOfOperations) {
    ListPtr l(list_create(LISTTYPE_LL, nullptr, keep));
    ASSERT_EQ(list_lock(l.get()), 1);
    Item a{1, 'a'};
    list_insertx(l.get(), &a);  // does not need the permanent lock
    EXPECT_EQ(list_size(l.get()), 1);
    list_t *p = l.get();
    list_unlock_ptr(&p);
    EXPECT_EQ(p, nullptr);
    // Released: another thread can take it.
    std::thread t([&] {
        list_lock(l.get());
        list_unlock(l.get());
    });
    t.join();
}

}  // namespace

namespace {

// Lists made by static initialisers of other files, whatever order the
// program's start-up code runs in.
int compare_ints(const void *a, const void *b) {
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}
list_t *const early_linked = list_create(LISTTYPE_LL, nullptr, nullptr);
list_t *const early_ordered = list_create(LISTTYPE_AVL_BRISK, compare_ints, nullptr);

TEST(ListRegistrars, ListsMadeBeforeMainWork) {
    ASSERT_NE(early_linked, nullptr);
    ASSERT_NE(early_ordered, nullptr);
    int a = 2, b = 1;
    list_insert(early_ordered, &a);
    list_insert(early_ordered, &b);
    EXPECT_EQ(list_extractfirst(early_ordered), &b);
    EXPECT_EQ(list_extractfirst(early_ordered), &a);
}

}  // namespace
