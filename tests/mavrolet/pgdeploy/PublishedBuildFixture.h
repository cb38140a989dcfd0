#pragma once

// A published build for the query functions: the build of BuildDbFixture.h, whose
// generation also carries transforms, annotation views and a part document shared by
// two parts, published the way publishBuild does it (foreign tables, one conf, the
// build comment), with the two search foreign tables replaced by ordinary tables of
// fixture rows, and client sessions made the way the proxy makes them.
//
// The build after loading (see GenerationFixture.h):
//
//   instance  depth  parent  part  link  leaves  geometry  hd triangles  bits
//   node 6    0      0       100   0     1..5    0         -             101
//   node 7    1      6       101   1     1..2    0         -             69
//   node 8    1      6       102   2     3..5    0         -             325 (annotated)
//   node 11   1      6       103   5     none    0         -             8
//   leaf 1    2      7       104   3     1       1         100           1
//   leaf 2    2      7       104   4     2       3         30            193
//   leaf 3    2      8       104   3     3       2         100           65
//   leaf 4    2      8       102   4     4       0         0             258 (annotated)
//   leaf 5    2      8       105   6     5       0         0             0
//
//   geometry 1: box 0..1 on every axis; geometry 2: 5..20 x 5..6 x 5..6; geometry 3: no box.
//   Part 106 shares the document "part-104" and has no instance. Parts 103 and 105 and
//   link 4 have no metadata document in the index. Attached document "attached-1" is
//   on leaf 2, "attached-2" on node 7. Annotation document 7 belongs to part 102 with
//   the views 70 "front" (type 1, rasters {1,2}) and 71 "side" (type 2, no rasters).
//
// Search results of the replaced "elasticsearchscroll", besides the conf rows of
// ConfSearchResultsSql: query "q-parts" (source filter "src") selects, in this order,
// part-105, part-999 (no part), part-102, part-104, part-100, part-101; query "q-few"
// selects part-101 and part-105 (leaves 1..2 and 5).
// The conf "conf-1" (query "q-links") keeps leaves 4..5.

#include <string>

#include "BuildDbFixture.h"
#include "common/PgSql.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace zqtest {
namespace builddb {

inline std::string QueryFixtureGenerationSql() {
  return "INSERT INTO \"Metadata\".\"PartsChildsXform\" VALUES"
         " (100, 1, '\\x0701'), (100, 2, '\\x0702'), (100, 5, '\\x0705'), (101, 3, '\\x0113'),"
         " (101, 4, '\\x0114'), (102, 3, '\\x0123'), (102, 4, '\\x0124'), (102, 6, '\\x0126');"
         "INSERT INTO \"Metadata\".\"AnnotationViewTypes\" VALUES (1, 'note'), (2, 'measure');"
         "INSERT INTO \"Metadata\".\"AnnotationViews\" VALUES"
         " (71, 7, 'side', 2, 1, 5, NULL, '{}'), (70, 7, 'front', 1, 3, 10, '\\x00', '{1,2}'),"
         " (80, 8, 'other', 1, 9, 1, NULL, '{3}');"
         "INSERT INTO \"Metadata\".\"Parts\" VALUES (106, 'part-104', 7);";
}

// Documents of the replaced "elasticsearch": the content is "<type>:<id>" in UTF-8.
inline std::string QueryFixtureSearchSql() {
  return SearchTableSql("elasticsearch") +
         "INSERT INTO \"Metadata\".elasticsearch (docid, doctype, doccontent)"
         " SELECT d, t, convert_to(t || ':' || d, 'UTF8') FROM (VALUES"
         " ('part-100', 'partmetadata'), ('part-101', 'partmetadata'), ('part-102', 'partmetadata'),"
         " ('part-104', 'partmetadata'), ('link-0', 'linkmetadata'), ('link-1', 'linkmetadata'),"
         " ('link-2', 'linkmetadata'), ('link-3', 'linkmetadata'), ('link-1', 'partmetadata'),"
         " ('part-101', 'linkmetadata'), ('attached-1', 'attacheddocument'),"
         " ('attached-2', 'attacheddocument')) v(d, t);" +
         ConfSearchResultsSql() +
         "INSERT INTO \"Metadata\".elasticsearchscroll (docid, score, doccontent, query, doctype, sourcefilter)"
         " SELECT d, s, convert_to('hit:' || d, 'UTF8'), 'q-parts', 'partmetadata', 'src' FROM (VALUES"
         " ('part-105', 6), ('part-999', 5), ('part-102', 4), ('part-104', 3), ('part-100', 2),"
         " ('part-101', 1)) v(d, s);"
         "INSERT INTO \"Metadata\".elasticsearchscroll (docid, query, doctype, sourcefilter) VALUES"
         " ('part-101', 'q-few', 'partmetadata', 'false'), ('part-105', 'q-few', 'partmetadata', 'false'),"
         " ('part-100', 'q-few', 'linkmetadata', 'false');";
}

// Puts the real foreign tables back in place of the fixture ones: the index cannot be
// reached from here, so every read of them fails.
inline std::string UnreachableIndexSql() {
  return "DROP TABLE \"Metadata\".elasticsearch, \"Metadata\".elasticsearchscroll;"
         "SELECT \"Metadata\".createForeignDataWrapper('project-index', 9200::int2);";
}

// The build of the comment above, published. The caller drops both databases.
inline bool MakePublishedBuildDb(zq::deployment::ServersSwissKnife& knife, const std::string& generationDb,
                                 const std::string& buildDb, std::string& output) {
  if (!MakeBuildDb(knife, generationDb, buildDb, output, QueryFixtureGenerationSql())) return false;
  const SqlRows published = PgQuery(
      buildDb, "SELECT \"Metadata\".createForeignDataWrapper('project-index', 9200::int2);" +
                   QueryFixtureSearchSql() +
                   "SELECT \"Metadata\".confs_createOrUpdate('Metadata', 'conf-1', 'q-links', '{\"c\":1}', true, true);"
                   "SELECT \"Metadata\".generateDbComment();");
  output = published.error;
  return published.ok;
}

// A client's login role the way the proxy makes one for a user of the build: a member
// of the build role and of the directory users. The public's default TEMPORARY right
// on the database is taken away, so that only the build role's grant remains.
inline std::string MakeClientLoginSql(const std::string& login, const std::string& buildDb) {
  const std::string role = vkPgDb::QuotedIdentifier(login);
  return "CREATE ROLE " + role + " NOLOGIN; GRANT " + vkPgDb::QuotedIdentifier("build_usr_" + buildDb) + ", directoryusers TO " +
         role + "; REVOKE TEMPORARY ON DATABASE " + vkPgDb::QuotedIdentifier(buildDb) + " FROM PUBLIC;";
}

// A client session: its schema, made by the proxy, then the session's tables.
inline std::string OpenSessionSql(const std::string& session) {
  return "CREATE SCHEMA " + vkPgDb::QuotedIdentifier("UserData_" + session) + ";" +
         "SELECT \"Metadata\".filters_inittable(" + vkPgDb::ToQuottedAndEscapedString(session) + ");";
}

}  // namespace builddb
}  // namespace zqtest
