#include "core/EntryForest.h"

#include <gtest/gtest.h>

#include <vector>

namespace imagrex::test {
namespace {

using Index = EntryForest::Index;

TEST(EntryForest, ChildrenFollowTheParentLinksInTheGivenOrderAndBadLinksHangNowhere) {
    // 0 is the top; 5 names itself, 6 a parent past the end, 7 none.
    const std::vector<Index> parents = {-1, 0, 0, 1, 1, 5, 60, -1, 2};
    EntryForest forest;
    forest.link(parents.size(), [&](Index e) { return parents[std::size_t(e)]; });
    EXPECT_EQ(forest.children(0), (std::vector<Index>{1, 2}));
    EXPECT_EQ(forest.children(1), (std::vector<Index>{3, 4}));
    EXPECT_EQ(forest.children(2), (std::vector<Index>{8}));
    for (Index lone : {5, 6, 7}) EXPECT_EQ(forest.parent(lone), EntryForest::kNone) << lone;
    EXPECT_FALSE(forest.hasChildren(3));
    EXPECT_TRUE(forest.children(-1).empty());
    EXPECT_TRUE(forest.children(99).empty());

    // A given order puts siblings in it; entries it leaves out hang nowhere.
    forest.link({4, 3, 2, 1, 8}, parents.size(), [&](Index e) { return parents[std::size_t(e)]; });
    EXPECT_EQ(forest.children(0), (std::vector<Index>{2, 1}));
    EXPECT_EQ(forest.children(1), (std::vector<Index>{4, 3}));
    EXPECT_EQ(forest.parent(5), EntryForest::kNone);
}

TEST(EntryForest, AParentLoopIsReachedByNoWalkFromTheTop) {
    // 1 -> 2 -> 3 -> 1 loop, 4 below 3; 5 below the top.
    const std::vector<Index> parents = {-1, 3, 1, 2, 3, 0};
    EntryForest forest;
    forest.link(parents.size(), [&](Index e) { return parents[std::size_t(e)]; });
    const std::vector<bool> reached = forest.reachable({0});
    EXPECT_EQ(reached, (std::vector<bool>{true, false, false, false, false, true}));
}

} // namespace
} // namespace imagrex::test
