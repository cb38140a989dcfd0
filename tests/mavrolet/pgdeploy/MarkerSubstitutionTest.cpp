/*
 * Checks SubstituteMarkers with a table of templates, value lists and expected texts: %1 takes the
 * first value, %2 the second, and inserted text is not searched for markers again. One loop runs
 * the table, and a failing row reports its name.
 */
#include <gtest/gtest.h>

#include "mavrolet/pgdeploy/MarkerSubstitution.h"

namespace {

using zq::deployment::SubstituteMarkers;

struct Case {
  const char* name;
  const char* templateText;
  std::vector<std::string> values;
  const char* expected;
};

TEST(MarkerSubstitutionTest, OnePassLeftToRight) {
  // In "%10" the marker ends after one digit: %1 becomes "one" and the 0 stays.
  const Case cases[] = {
      {"each marker everywhere", "a := %1; b := %2; again %1", {"true", "false"}, "a := true; b := false; again true"},
      {"inserted %2 is not rescanned", "%1/%2", {"x%2", "y"}, "x%2/y"},
      {"inserted %1 is not rescanned", "%2-%1", {"v1", "%1%1"}, "%1%1-v1"},
      {"missing marker is no error", "only %2", {"one", "two"}, "only two"},
      {"marker without value stays", "%1 %4 %0", {"a", "b", "c"}, "a %4 %0"},
      {"one digit only", "%10", {"one"}, "one0"},
      {"lone and doubled percent", "100% %%1 %", {"x"}, "100% %x %"},
      {"L prefix is no marker", "%L1", {"x"}, "%L1"},
      {"empty template", "", {"x"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubstituteMarkers(c.templateText, c.values), c.expected) << c.name;
  }
}

}  // namespace
