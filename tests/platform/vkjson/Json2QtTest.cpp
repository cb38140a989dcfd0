#include <gtest/gtest.h>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <limits>

#include "vkjson/Json2Qt.h"

using vk::json::Json2Qt;

TEST(Json2Qt, ReplicationBodyIsCompactInKeyOrder) {
  QVariantMap body;
  body["source"] = QString("http://admin:p%40ss@127.0.0.1:5984/remote_db");
  body["target"] = QString("local_db");
  body["create_target"] = false;
  body["continuous"] = false;
  body["cancel"] = false;
  std::string text;
  ASSERT_TRUE(Json2Qt::Convert(body, text));
  EXPECT_EQ(text,
            R"({"cancel":false,"continuous":false,"create_target":false,)"
            R"("source":"http://admin:p%40ss@127.0.0.1:5984/remote_db","target":"local_db"})");

  body["filter"] = QString("app/by_role");
  body["query_params"] = QVariantMap{{"role", QString("editor")}};
  ASSERT_TRUE(Json2Qt::Convert(body, text));
  EXPECT_EQ(text,
            R"({"cancel":false,"continuous":false,"create_target":false,"filter":"app/by_role",)"
            R"("query_params":{"role":"editor"},)"
            R"("source":"http://admin:p%40ss@127.0.0.1:5984/remote_db","target":"local_db"})");
}

TEST(Json2Qt, NestedValuesOfEverySupportedType) {
  QVariantMap map;
  map["ints"] = QVariantList{int(-3), uint(4000000000u), std::numeric_limits<qlonglong>::min(),
                             std::numeric_limits<qulonglong>::max()};
  map["reals"] = QVariantList{1.0, 0.1, -0.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity()};
  map["texts"] = QStringList{QString("a\"b\\c/d"), QString::fromUtf8("\xC3\xA9\xF0\x9F\x98\x80"), QString(),
                             QString("\n\t")};
  map["nulls"] = QVariantList{QVariant(), QVariant::fromValue(nullptr)};
  map["nested"] = QVariantMap{{"list", QVariantList{QVariantMap{{"k", true}}, QVariantList{}}}, {"empty", QVariantMap{}}};
  std::string text;
  ASSERT_TRUE(Json2Qt::Convert(map, text));
  EXPECT_EQ(text,
            R"({"ints":[-3,4000000000,-9223372036854775808,18446744073709551615],)"
            R"("nested":{"empty":{},"list":[{"k":true},[]]},"nulls":[null,null],)"
            R"("reals":[1.0,0.1,-0.0,1e+300,null,null],)"
            "\"texts\":[\"a\\\"b\\\\c/d\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"\",\"\\n\\t\"]}");
}

TEST(Json2Qt, KeysFollowQStringOrderNotByteOrder) {
  // U+1F600 is a surrogate pair in UTF-16 and sorts before U+FFFD there; in UTF-8
  // byte order it would come after.
  QVariantMap map;
  map[QString::fromUtf8("\xEF\xBF\xBD")] = 1;
  map[QString::fromUtf8("\xF0\x9F\x98\x80")] = 2;
  map["B"] = 3;
  map["a"] = 4;
  std::string text;
  ASSERT_TRUE(Json2Qt::Convert(map, text));
  EXPECT_EQ(text, "{\"B\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}");
}

TEST(Json2Qt, UnsupportedValueFailsWithEmptyText) {
  QVariantMap map{{"ok", 1}, {"nested", QVariantMap{{"bytes", QByteArray("raw")}}}};
  std::string text = "stale";
  EXPECT_FALSE(Json2Qt::Convert(map, text));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(Json2Qt::Convert(QVariantMap(), text));
  EXPECT_EQ(text, "{}");
}
