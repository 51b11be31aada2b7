#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/sort.h"

namespace vx {
namespace {

struct Item {
  int key;
  char tag;
};

// Sorts items given as keys (tags a, b, c, ... in input order) by key only
// and returns the tags in the order the sort leaves them; `first` receives
// the tags of the first comparison made.
std::string sorted_tags(const std::vector<int>& keys, std::pair<char, char>* first = nullptr) {
  std::vector<Item> items;
  for (size_t i = 0; i < keys.size(); i++) items.push_back({keys[i], char('a' + i)});
  bool seen = false;
  vx::sort(items.data(), items.size(), [&](const Item& x, const Item& y) {
    if (!seen && first) *first = {x.tag, y.tag};
    seen = true;
    return (x.key > y.key) - (x.key < y.key);
  });
  std::string tags;
  for (const Item& item : items) tags += item.tag;
  return tags;
}

TEST(Sort, EqualKeysEndWhereTheAlgorithmLeavesThem) {
  struct Case {
    std::vector<int> keys;
    const char* order;
  } cases[] = {
      // Six or fewer: selection only, the first of equal maxima goes last.
      {{1, 1, 0, 1, 0, 1}, "cedbfa"},
      {{5, 5}, "ba"},
      {{2, 1, 2}, "bca"},
      // Seven: one quicksort step (pivot d, the middle) and selection on the left part.
      {{0, 0, 0, 1, 1, 1, 2}, "bcadefg"},
      {{2, 1, 2, 1, 0, 2, 1}, "ebdgfca"},
      // Several levels and pushed ranges.
      {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4}, "bdgqrpjatciekhnlsofm"},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_tags(c.keys), c.order);
}

TEST(Sort, SevenElementsStartWithThePivotSixWithSelection) {
  std::pair<char, char> first{};
  sorted_tags({0, 0, 0, 1, 1, 1, 2}, &first);
  // The middle element d was swapped to the front and is compared first.
  EXPECT_EQ(first, std::make_pair('b', 'd'));
  sorted_tags({0, 0, 0, 1, 1, 1}, &first);
  // Selection compares the second element with the first.
  EXPECT_EQ(first, std::make_pair('b', 'a'));
  // Selection alone would have left the equal keys of the seven as "bcaefdg".
  EXPECT_NE(sorted_tags({0, 0, 0, 1, 1, 1, 2}), "bcaefdg");
}

TEST(Sort, SortsEveryShapeOfInput) {
  Mt19937 rng(12345);
  auto ascending = [](const int& a, const int& b) { return (a > b) - (a < b); };
  for (size_t n = 0; n < 300; n++) {
    for (int range : {2, 1000}) {
      std::vector<int> values(n);
      for (int& v : values) v = int(rng.next() % unsigned(range));
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      vx::sort(values.data(), values.size(), ascending);
      ASSERT_EQ(values, expected) << "n=" << n << " range=" << range;
    }
  }
  // Long runs of sorted, reversed and equal input stay within the stack.
  std::vector<int> shapes[3];
  for (int i = 0; i < 100000; i++) {
    shapes[0].push_back(i);
    shapes[1].push_back(100000 - i);
    shapes[2].push_back(7);
  }
  for (auto& values : shapes) {
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end());
    vx::sort(values.data(), values.size(), ascending);
    EXPECT_EQ(values, expected);
  }
}

TEST(Sort, MovesOwningElements) {
  std::vector<std::string> words = {"pear", "fig", "apple", "kiwi", "plum", "date", "lime", "cherry"};
  vx::sort(words.data(), words.size(), [](const std::string& a, const std::string& b) { return a.compare(b); });
  EXPECT_EQ(words, (std::vector<std::string>{"apple", "cherry", "date", "fig", "kiwi", "lime", "pear", "plum"}));
}

}  // namespace
}  // namespace vx
