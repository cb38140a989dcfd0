/*
 * Checks the conf query builders, the conversion of variants to Qt values, and the storing of
 * compiled confs in a build database. JSON text is parsed into a vkVariant map, converted to a
 * QVariantMap and compiled to query text, which is compared character by character. The tests up
 * to the refusal test need no database; those of the fixture at the end create one and read the
 * stored row back through a separate query. Expected queries are mostly put together by the same
 * helper, which one test first compares with a query written out in full.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <string>

#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "mavrolet/metadata/ConfCompiler.h"
#include "mavrolet/pgdeploy/BuildDbFixture.h"
#include "vkjson/Json2Variant.h"
#include "vkpg/vkPostgreConnection.h"

namespace cf = zq::deployment::conffilter;
using zq::deployment::variantToQVariant;

namespace {

// A parse failure is recorded with the JSON text but does not stop the test, so the conversion
// then goes on with whatever the map holds. If the converted value is not a map, the result is an
// empty one.
QVariantMap QtMapOf(const std::string& json) {
  vk::vkVariant::vkVariantMapImpl document;
  EXPECT_TRUE(vk::json::Json2Variant::Convert(json, document)) << json;
  QVariant qt;
  variantToQVariant(vk::vkVariant(document), qt);
  return qt.value<QVariantMap>();
}

std::string QueryOf(const std::string& json) { return cf::buildConfQuery(QtMapOf(json)).toStdString(); }

// The query text around the two nested filters E and X.
std::string Wrapped(const std::string& effectivity, const std::string& exclusion) {
  // Both arguments are pasted in unchanged, so they must be comma-separated filter objects, each
  // with its braces; an empty argument leaves "and":[]. A document matches if it has "effectivity"
  // and no nested entry of it passes all the filters, or if it has "exclusion" and a nested entry
  // of it does.
  return "\"query\":{\"filtered\":{\"query\":{\"match_all\":{}},\"filter\":{\"or\":[{\"and\":[{\"exists\":{\"field\":"
         "\"effectivity\"}},{\"not\":{\"nested\":{\"path\":\"effectivity\",\"filter\":{\"and\":[" +
         effectivity +
         "]}}}}]},{\"and\":[{\"exists\":{\"field\":\"exclusion\"}},{\"nested\":{\"path\":\"exclusion\",\"filter\":{"
         "\"and\":[" +
         exclusion + "]}}}]}]}}}";
}

}  // namespace

// Builders take and return bare members such as "a":1, without outer braces; the enclosing builder
// adds the braces. A null text among the parts of a bool filter is left out, while a single value
// turns "terms" into "term" and repeated values are kept.
TEST(ConfFilterBuilders, WriteTheirExactTexts) {
  const QString a = QStringLiteral("\"a\":1"), b = QStringLiteral("\"b\":2");
  const struct {
    QString text;
    const char* expected;
  } cases[] = {
      {cf::buildBoolFilter(true, {a, b}), "\"or\":[{\"a\":1},{\"b\":2}]"},
      {cf::buildBoolFilter(false, {a}), "\"and\":[{\"a\":1}]"},
      {cf::buildBoolFilter(false, {}), "\"and\":[]"},
      {cf::buildBoolFilter(true, {QString()}), "\"or\":[]"},
      {cf::buildNotFilter(a), "\"not\":{\"a\":1}"},
      {cf::buildExistsFilter("f"), "\"exists\":{\"field\":\"f\"}"},
      {cf::buildMissingFilter("f"), "\"missing\":{\"field\":\"f\"}"},
      {cf::buildTermFilter("f", "v"), "\"term\":{\"f\":\"v\"}"},
      {cf::buildTermsFilter("f", {"v"}), "\"term\":{\"f\":\"v\"}"},
      {cf::buildTermsFilter("f", {}), "\"terms\":{\"f\":[\"\"]}"},
      {cf::buildTermsFilter("f", {"v", "w", "v"}), "\"terms\":{\"f\":[\"v\",\"w\",\"v\"]}"},
      {cf::buildNestedFilter("p", a), "\"nested\":{\"path\":\"p\",\"filter\":{\"a\":1}}"},
      {cf::buildOrFilter(a, b), "\"or\":[{\"a\":1},{\"b\":2}]"},
      {cf::buildBinaryBoolFilter(false, a, b), "\"and\":[{\"a\":1},{\"b\":2}]"},
      // Quotation marks, reverse solidi and control characters are escaped; the rest,
      // "/" and non-ASCII included, is written as it is.
      {cf::buildTermFilter(QStringLiteral("a\"b\\c"), QString::fromUtf8("x/\xc3\xa9\n\t\x01")),
       "\"term\":{\"a\\\"b\\\\c\":\"x/\xc3\xa9\\n\\t\\u0001\"}"},
      {cf::buildTermsFilter("f", {QStringLiteral("\""), QString(QChar(0))}), "\"terms\":{\"f\":[\"\\\"\",\"\\u0000\"]}"},
  };
  // The comparison is made on UTF-8 bytes, and a mismatch in one row does not keep the later rows
  // from being checked.
  for (const auto& c : cases) EXPECT_EQ(c.text.toStdString(), c.expected);
}

// The document names "variant" before "market", but the query has them sorted. The ignored "year"
// comes first and gives only a "missing" filter. The single market "eu" gives "term", the two
// variants give "terms" in the document's order, and the same list is repeated under "exclusion.".
TEST(ConfCompiler, CompilesTheWorkedExample) {
  EXPECT_EQ(
      QueryOf("{\"_id\":\"conf-a\",\"type\":\"conf\",\"effectivity\":{\"variant\":[\"sport\",\"city\"],\"market\":["
              "\"eu\"]},\"ignored\":[\"year\"]}"),
      "\"query\":{\"filtered\":{\"query\":{\"match_all\":{}},\"filter\":{\"or\":[{\"and\":[{\"exists\":{\"field\":"
      "\"effectivity\"}},{\"not\":{\"nested\":{\"path\":\"effectivity\",\"filter\":{\"and\":[{\"missing\":{\"field\":"
      "\"effectivity.year\"}},{\"or\":[{\"missing\":{\"field\":\"effectivity.market\"}},{\"term\":{\"effectivity."
      "market\":\"eu\"}}]},{\"or\":[{\"missing\":{\"field\":\"effectivity.variant\"}},{\"terms\":{\"effectivity."
      "variant\":[\"sport\",\"city\"]}}]}]}}}}]},{\"and\":[{\"exists\":{\"field\":\"exclusion\"}},{\"nested\":{"
      "\"path\":\"exclusion\",\"filter\":{\"and\":[{\"missing\":{\"field\":\"exclusion.year\"}},{\"or\":[{\"missing\":"
      "{\"field\":\"exclusion.market\"}},{\"term\":{\"exclusion.market\":\"eu\"}}]},{\"or\":[{\"missing\":{\"field\":"
      "\"exclusion.variant\"}},{\"terms\":{\"exclusion.variant\":[\"sport\",\"city\"]}}]}]}}}]}]}}}");
}

TEST(ConfCompiler, CompilesAConfWithoutCriteria) {
  const std::string empty =
      "\"query\":{\"filtered\":{\"query\":{\"match_all\":{}},\"filter\":{\"or\":[{\"and\":[{\"exists\":{\"field\":"
      "\"effectivity\"}},{\"not\":{\"nested\":{\"path\":\"effectivity\",\"filter\":{\"and\":[]}}}}]},{\"and\":[{"
      "\"exists\":{\"field\":\"exclusion\"}},{\"nested\":{\"path\":\"exclusion\",\"filter\":{\"and\":[]}}}]}]}}}";
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":{}}"), empty);
  // Ties the helper to the text written out in full, so that the later tests may build their
  // expectations with it.
  EXPECT_EQ(Wrapped("", ""), empty);
  // "effectivity" that is no map, "ignored" that is neither list nor text: nothing.
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":[\"a\"],\"ignored\":{\"y\":1}}"), empty);
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":null,\"ignored\":7}"), empty);
}

TEST(ConfCompiler, OrdersIgnoredNamesThenCriteriaByUtf16) {
  const auto missing = [](const std::string& field) { return "{\"missing\":{\"field\":\"" + field + "\"}}"; };
  // A criterion accepts an entry that lacks the field or holds one of the values; an ignored name
  // accepts only the lack of the field.
  const auto criterion = [&](const std::string& field, const std::string& values) {
    return "{\"or\":[" + missing(field) + ",{" + values + "}]}";
  };
  // Ignored names keep the document's order and come first; a name both ignored and
  // a criterion gives both fragments; "B" sorts before "a"; one text counts as a list
  // of one; no value gives a list of one empty text.
  const std::string json =
      "{\"_id\":\"c\",\"effectivity\":{\"a\":\"one\",\"B\":[],\"z\":[\"z1\",\"z2\"]},\"ignored\":[\"z\",\"a\"]}";
  // The prefix p carries its final dot, so "effectivity." and "z" give the field "effectivity.z".
  const auto expected = [&](const std::string& p) {
    return missing(p + "z") + "," + missing(p + "a") + "," + criterion(p + "B", "\"terms\":{\"" + p + "B\":[\"\"]}") +
           "," + criterion(p + "a", "\"term\":{\"" + p + "a\":\"one\"}") + "," +
           criterion(p + "z", "\"terms\":{\"" + p + "z\":[\"z1\",\"z2\"]}");
  };
  EXPECT_EQ(QueryOf(json), Wrapped(expected("effectivity."), expected("exclusion.")));

  // U+FF21 and U+1F600: in UTF-8 byte order U+FF21 comes first, in UTF-16 code units
  // (the surrogate 0xD83D) U+1F600 does.
  const std::string high = "\xef\xbc\xa1", astral = "\xf0\x9f\x98\x80";
  const auto astralFirst = [&](const std::string& p) {
    return criterion(p + astral, "\"term\":{\"" + p + astral + "\":\"v\"}") + "," +
           criterion(p + high, "\"term\":{\"" + p + high + "\":\"v\"}");
  };
  // The document names U+FF21 first, so neither document order nor UTF-8 byte order could give the
  // expected text.
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":{\"" + high + "\":\"v\",\"" + astral + "\":\"v\"}}"),
            Wrapped(astralFirst("effectivity."), astralFirst("exclusion.")));
}

TEST(ConfCompiler, ValuesTakeTheTextOfEachElement) {
  const auto single = [](const std::string& p, const std::string& values) {
    return "{\"or\":[{\"missing\":{\"field\":\"" + p + "k\"}},{\"terms\":{\"" + p + "k\":[" + values + "]}}]}";
  };
  // Six elements give six texts: numbers and the boolean are written as text, while null and the
  // map become empty texts and are not dropped.
  const std::string values = "\"x\",\"1\",\"2.5\",\"true\",\"\",\"\"";
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":{\"k\":[\"x\",1,2.5,true,null,{\"m\":1}]}}"),
            Wrapped(single("effectivity.", values), single("exclusion.", values)));
  // A value that is neither a list nor a text gives no value at all.
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":{\"k\":5}}"),
            Wrapped(single("effectivity.", "\"\""), single("exclusion.", "\"\"")));
  // Members other than "_id", "effectivity" and "ignored" do not change the query.
  EXPECT_EQ(QueryOf("{\"_id\":\"c\",\"effectivity\":{\"k\":5},\"ts\":9,\"_rev\":\"1-a\"}"),
            QueryOf("{\"_id\":\"other\",\"effectivity\":{\"k\":5}}"));
}

TEST(VariantToQVariant, ConvertsEveryKind) {
  vk::vkVariant::vkVariantMapImpl map;
  map["i"] = vk::vkVariant(int64_t(-7));
  map["r"] = vk::vkVariant(0.5);
  map["s"] = vk::vkVariant(std::string("\xc3\xa9"));
  map["b"] = vk::vkVariant(true);
  map["v2"] = vk::vkVariant(std::array<double, 2>{1, 2});
  map["v3"] = vk::vkVariant(std::array<double, 3>{1, 2, 3});
  map["v4"] = vk::vkVariant(std::array<double, 4>{1, 2, 3, 4});
  map["sl"] = vk::vkVariant(std::vector<std::string>{"a", "\xc3\xa9"});
  map["n"] = vk::vkVariant();
  vk::vkVariant::vkVariantListImpl list;
  list.push_back(vk::vkVariant(int64_t(1)));
  // The list takes the map before "l" is added, so the inner map ends up with nine entries and the
  // outer one with ten.
  list.push_back(vk::vkVariant(map));
  map["l"] = vk::vkVariant(list);

  // Starts with a text so that the check also shows that the conversion replaces an earlier value.
  QVariant target(QStringLiteral("replaced"));
  variantToQVariant(vk::vkVariant(map), target);
  ASSERT_EQ(target.typeId(), QMetaType::QVariantMap);
  const QVariantMap qt = target.value<QVariantMap>();
  EXPECT_EQ(qt.size(), 10);
  // The 64-bit integer arrives as the C++ type long; code that tests the type id for LongLong
  // would not recognise it.
  EXPECT_EQ(qt["i"].typeId(), QMetaType::Long);
  EXPECT_EQ(qt["i"].value<long>(), -7);
  EXPECT_EQ(qt["r"].typeId(), QMetaType::Double);
  // The two bytes C3 A9 must be decoded as UTF-8 into the one character U+00E9; read as Latin-1
  // they would give two.
  EXPECT_EQ(qt["s"].toString(), QString(QChar(0xe9)));
  EXPECT_EQ(qt["b"].typeId(), QMetaType::Bool);
  EXPECT_EQ(qt["v2"].value<QVariantList>(), (QVariantList{1.0, 2.0}));
  EXPECT_EQ(qt["v3"].value<QVariantList>(), (QVariantList{1.0, 2.0, 3.0}));
  EXPECT_EQ(qt["v4"].value<QVariantList>(), (QVariantList{1.0, 2.0, 3.0, 4.0}));
  // A vector of strings becomes a QStringList, unlike the number arrays and the variant list,
  // which become a QVariantList.
  EXPECT_EQ(qt["sl"].typeId(), QMetaType::QStringList);
  EXPECT_EQ(qt["sl"].value<QStringList>(), (QStringList{"a", QString(QChar(0xe9))}));
  // Reading an absent key of this const map also gives an invalid value, so only contains() shows
  // that the null entry was kept.
  EXPECT_TRUE(qt.contains("n"));
  EXPECT_FALSE(qt["n"].isValid());
  const QVariantList qtList = qt["l"].value<QVariantList>();
  ASSERT_EQ(qtList.size(), 2);
  EXPECT_EQ(qtList[0].value<long>(), 1);
  EXPECT_EQ(qtList[1].value<QVariantMap>().size(), 10 - 1);

  // An empty variant must clear the map left from the first conversion.
  variantToQVariant(vk::vkVariant(), target);
  EXPECT_FALSE(target.isValid());
}

TEST(ConfCompiler, RefusesADocumentWithoutIdOrEffectivityWithoutALine) {
  zqtest::CapturingLog log;
  // Never opened, so a statement tried on it fails. That separates a refusal before the database,
  // which logs nothing, from a failed statement, which logs a warning.
  vkPgDb::vkPostgreConnection closed;
  // The last document has a space at the end of its key, so the name must match exactly.
  for (const char* json : {"{\"effectivity\":{}}", "{\"_id\":\"c\"}", "{\"_id\":\"c\",\"effectivity \":{}}"}) {
    vk::vkVariant::vkVariantMapImpl conf;
    ASSERT_TRUE(vk::json::Json2Variant::Convert(json, conf));
    EXPECT_FALSE(zq::deployment::createOrUpdateConf(closed, "Metadata", conf, true, false)) << json;
  }
  EXPECT_TRUE(log.entries().empty());
  // A null "_id" counts as present: the statement is tried, fails on the closed
  // connection, and the warning shows the empty id.
  vk::vkVariant::vkVariantMapImpl conf;
  ASSERT_TRUE(vk::json::Json2Variant::Convert("{\"_id\":null,\"effectivity\":null}", conf));
  EXPECT_FALSE(zq::deployment::createOrUpdateConf(closed, "Metadata", conf, true, false));
  ASSERT_EQ(log.texts(vk::vkLogWarning).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "Fail to create conf : "));
}

namespace {

// A build database of the build database tests, for the statement itself.
class ConfCompilerOnBuildDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    // Both names are set before the databases are made, because TearDown also runs after a failed
    // assertion here and drops them by name.
    mGeneration = zqtest::UniqueName("ccb_gen");
    mBuild = zqtest::UniqueName("ccb_build");
    std::string output;
    ASSERT_TRUE(zqtest::builddb::MakeBuildDb(mKnife, mGeneration, mBuild, output)) << output;
    mConnection.setParameters(zqtest::PgParameters(mBuild));
    ASSERT_TRUE(mConnection.open());
  }
  // The connection is closed first, since PostgreSQL refuses a plain drop of a database that still
  // has a session.
  void TearDown() override {
    mConnection.close();
    mKnife.dropPgDb(zqtest::PgParameters(mGeneration));
    mKnife.dropPgBuildDb(zqtest::PgParameters(mBuild));
  }
  // The columns go into the statement as they are, so an expression such as xmin::text works, but
  // just the first column is returned. If the query fails or does not find exactly one row, the
  // result is a text such as "<0 rows>", which then shows up in the failed comparison.
  std::string row(const std::string& columns) const {
    const zqtest::SqlRows rows = zqtest::PgQuery(mBuild, "SELECT " + columns + " FROM \"Metadata\".\"Confs\"");
    return rows.ok && rows.rows.size() == 1 ? rows.rows[0][0] : "<" + std::to_string(rows.rows.size()) + " rows>";
  }

  zq::deployment::ServersSwissKnife mKnife;
  std::string mGeneration;
  std::string mBuild;
  vkPgDb::vkPostgreConnection mConnection;
};

TEST_F(ConfCompilerOnBuildDbTest, StoresTheIdTheQueryAndTheDocumentTextUnchangedFromRunToRun) {
  const std::string json = "{\"_id\":\"conf-a\",\"ts\":1.5,\"effectivity\":{\"m\":[\"eu\",\"\xc3\xa9\"]},\"a\":[null]}";
  vk::vkVariant::vkVariantMapImpl conf;
  ASSERT_TRUE(vk::json::Json2Variant::Convert(json, conf));
  std::string text;
  // The expected text is the parsed document written out again, so the comparison does not depend
  // on how the input was spelled or ordered.
  ASSERT_TRUE(vk::json::Json2Variant::Convert(conf, text, false));

  zqtest::CapturingLog log;
  ASSERT_TRUE(zq::deployment::createOrUpdateConf(mConnection, "Metadata", conf, false, false));
  EXPECT_EQ(row("confid"), "conf-a");
  EXPECT_EQ(row("query"), QueryOf(json));
  EXPECT_EQ(row("json"), text);
  // The same document again: the stored texts compare equal and the row stays.
  const std::string version = row("xmin::text");
  ASSERT_TRUE(zq::deployment::createOrUpdateConf(mConnection, "Metadata", conf, false, false));
  // xmin is the transaction that wrote the row version. Even an UPDATE with equal values would
  // change it, so an equal xmin shows that the row was not written again.
  EXPECT_EQ(row("xmin::text"), version);
  EXPECT_TRUE(log.entries().empty());

  // The SQL function refuses the schema: one warning, id and error run together.
  EXPECT_FALSE(zq::deployment::createOrUpdateConf(mConnection, "Other", conf, true, false));
  // The log was still empty before the call with "Other", so this one warning belongs to that
  // call.
  ASSERT_EQ(log.texts(vk::vkLogWarning).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "Fail to create conf : conf-aERROR:  Sql injection detected"))
      << log.texts(vk::vkLogWarning)[0];
}

}  // namespace
