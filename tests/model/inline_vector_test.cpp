/*
 * Tests InlineVector, which keeps up to its inline capacity of elements in place before moving
 * them to the heap, against the results std::vector would give. The static_asserts fix the object
 * sizes. The tests take lists of the three-word kind through sizes on both sides of the inline
 * limit and through copies, moves and assignments. They also cover growth from a reference to the
 * list's own elements, inserting and assigning ranges, resizing and ordering.
 */
#include "tarn/inline_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "tarn/graph.hpp"

namespace tarn {
namespace {

// The lists of a command stay within three words each.
static_assert(sizeof(InlineVector<TensorId, 2>) == 24);
// Pinning the sizes makes any layout change that grows the object fail to compile.
static_assert(sizeof(InlineVector<std::uint32_t, 3>) == 24);
static_assert(sizeof(InlineVector<std::uint32_t, 2>) == 16);

using Words = InlineVector<std::uint32_t, 3>;

std::vector<std::uint32_t> as_vector(const Words& words) {
    return {words.begin(), words.end()};
}

Words counted(std::size_t count) {
    Words words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>(100 + i));
    }
    return words;
}

std::vector<std::uint32_t> counted_vector(std::size_t count) {
    std::vector<std::uint32_t> values(count);
    std::iota(values.begin(), values.end(), 100U);
    return values;
}

// Every size either side of the inline capacity, through growth, copies and moves.
TEST(InlineVector, KeepsItsElementsInlineAndOnTheHeap) {
    // 3 is the inline capacity, 4 is the first size that needs the heap, and 0 checks the empty
    // list.
    for (const std::size_t count : {0U, 1U, 3U, 4U, 7U, 100U}) {
        SCOPED_TRACE(count);
        Words words = counted(count);
        EXPECT_EQ(as_vector(words), counted_vector(count));
        // The capacity is never below the inline 3, even when empty.
        EXPECT_GE(words.capacity(), std::max<std::size_t>(count, 3));

        Words copy = words;
        EXPECT_EQ(copy, words);
        copy.push_back(1);
        EXPECT_NE(copy, words);

        // A moved-from list is left empty and can be used again, as the next lines rely on.
        Words moved = std::move(copy);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
        copy.push_back(5);          // and usable
        EXPECT_EQ(as_vector(copy), std::vector<std::uint32_t>{5});
        // moved held copy's extra element; popping it brings it back to equal words.
        moved.pop_back();
        EXPECT_EQ(moved, words);

        Words assigned = counted(2);
        assigned = words;
        EXPECT_EQ(assigned, words);
        // Assigning a 50-element heap list over one of any size replaces its contents completely.
        assigned = counted(50);
        EXPECT_EQ(as_vector(assigned), counted_vector(50));
        assigned = std::move(words);
        EXPECT_EQ(as_vector(assigned), counted_vector(count));
    }
}

TEST(InlineVector, GrowsFromItsOwnElements) {
    Words words = counted(3);
    // The argument refers into the inline storage that this push leaves for the heap, so the value
    // has to be read before the elements move; the expected contents show it was.
    words.push_back(words[0]);  // the push that moves the list to the heap
    words.push_back(words[1]);
    EXPECT_EQ(as_vector(words), (std::vector<std::uint32_t>{100, 101, 102, 100, 101}));

    Words filled = counted(3);
    // Growing from 3 to 9 with a fill value taken from the list itself.
    filled.resize(9, filled[2]);
    EXPECT_EQ(as_vector(filled),
              (std::vector<std::uint32_t>{100, 101, 102, 102, 102, 102, 102, 102, 102}));
    // assign shrinks to 5 with a value that was one of the list's own elements.
    filled.assign(5, filled[0]);
    EXPECT_EQ(as_vector(filled), std::vector<std::uint32_t>(5, 100));
}

TEST(InlineVector, InsertsAndAssignsRanges) {
    const std::vector<std::uint32_t> more{7, 8, 9};
    Words words = {1, 2};
    words.insert(words.begin() + 1, more.begin(), more.end());
    EXPECT_EQ(as_vector(words), (std::vector<std::uint32_t>{1, 7, 8, 9, 2}));
    words.insert(words.end(), more.begin(), more.begin() + 1);
    EXPECT_EQ(as_vector(words), (std::vector<std::uint32_t>{1, 7, 8, 9, 2, 7}));

    words.assign(more.begin(), more.end());
    EXPECT_EQ(as_vector(words), more);
    words.resize(1);
    words.resize(3);
    // Growing with resize value-initialises the new elements to 0.
    EXPECT_EQ(as_vector(words), (std::vector<std::uint32_t>{7, 0, 0}));
    // Ordering is lexicographic, and a list that is a prefix of another is less.
    EXPECT_LT((Words{1, 2}), (Words{1, 3}));
    EXPECT_LT((Words{1, 2}), (Words{1, 2, 0}));
}

}  // namespace
}  // namespace tarn
