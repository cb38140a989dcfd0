/*
 * Runs DollarQuoted over a table of bodies and expects tag, body, tag, where the tag is the first
 * of $zq$, $zq1$, $zq2$ that cannot close the body early.
 */
#include <gtest/gtest.h>

#include <string>

#include "mavrolet/pgdeploy/DollarQuote.h"

namespace {

using zq::deployment::DollarQuoted;

TEST(DollarQuoteTest, TheTagOccursNowhereInTheBodyNorAcrossItsEnd) {
  const struct {
    const char* name;
    std::string body;
    const char* tag;
  } cases[] = {
      {"plain body", "BEGIN NULL; END", "$zq$"},
      {"empty body", "", "$zq$"},
      {"first tag inside", "x := '$zq$';", "$zq1$"},
      {"first two tags inside", "'$zq$' '$zq1$'", "$zq2$"},
      {"tag would start inside the body's end", "v := 1 $zq", "$zq1$"},
      {"anonymous and partial tags are no clash", "'$$' '$' '$zq' zq$", "$zq$"},
  };
  // "v := 1 $zq" closed with "$zq$" would read "$zq$zq$" and end three characters early, hence
  // "$zq1$".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = DollarQuoted(c.body);
    const std::string tag = c.tag;
    EXPECT_EQ(quoted, tag + c.body + tag);
    // The server ends the body at the first tag after the opening one.
    EXPECT_EQ(quoted.find(tag, tag.size()), tag.size() + c.body.size());
  }
}

}  // namespace
