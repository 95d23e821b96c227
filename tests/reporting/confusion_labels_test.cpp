// The order of the confusion-matrix labels: entry i names class index i.
#include <gtest/gtest.h>

#include "reporting/confusion_labels.h"

using tessaro::reporting::add_confusion_matrix_labels;
using tessaro::reporting::confusion_matrix_labels;
using Labels = std::vector<std::string>;

// An empty map gives the numbers 0 to n-1. Otherwise labels are ordered by their mapped index, not
// by their text or place in the map: {'1': 0, '0': 1} puts 1 before 0.
TEST(ConfusionMatrixLabels, FollowTheClassIndex) {
  const struct {
    const char* classmap;
    long long n;
    Labels want;
  } cases[] = {
      {"{}", 3, {"0", "1", "2"}},
      {"{'no': 0, 'yes': 1}", 2, {"no", "yes"}},
      {"{\"T\":1,\"F\":0}", 2, {"F", "T"}},
      {"{'1': 0, '0': 1}", 2, {"1", "0"}},
      {"{'Big Cat': 1, \"it's\": 0}", 2, {"it's", "Big Cat"}},
      {"{'a': 1, 'b': 0, 'c': 1}", 3, {"b", "a", "c"}},  // stable on equal indices
  };
  for (const auto& c : cases) EXPECT_EQ(confusion_matrix_labels(c.classmap, c.n), c.want)
      << c.classmap;
}

// An unclosed map, a list in place of a map and an index that is not a number all raise the same
// exception type.
TEST(ConfusionMatrixLabels, BadMappingsAreClearErrors) {
  EXPECT_THROW(confusion_matrix_labels("{'a': 0", 1), std::invalid_argument);
  EXPECT_THROW(confusion_matrix_labels("[1, 2]", 2), std::invalid_argument);
  EXPECT_THROW(confusion_matrix_labels("{'a': 'x'}", 1), std::invalid_argument);
}

TEST(ConfusionMatrixLabels, StoredInTheSystemMeterResult) {
  // The result already holds labels, so the test shows that they are replaced, not added to, and
  // that the key order is kept.
  nlohmann::ordered_json sm = {{"instance_count", 10}, {"confusion_matrix_labels", {"old"}}};
  add_confusion_matrix_labels(sm, "{'no': 0, 'yes': 1}", 2);
  EXPECT_EQ(sm["confusion_matrix_labels"], (nlohmann::ordered_json{"no", "yes"}));
  EXPECT_EQ(sm.begin().key(), "instance_count");
}
