// The statistics of a generation ("MetadataGeneration".generateStatistics and its
// helpers) on the report fixture, every count and ratio written out by hand, and
// ServersSwissKnife::SaveHtmlGenerationReport writing the page file.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "GenerationReportFixture.h"
#include "PgDeployTest.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

// The resource bundle's own registration calls, which cannot be named inside a
// namespace.
static void DropResourceBundle() { Q_CLEANUP_RESOURCE(mavrolet_resources); }
// Registration of the bundle holds for the whole process, so a test that calls DropResourceBundle
// must call this before it ends. Otherwise each later test in the same run that reads a template
// from ":/server/" would find it missing.
static void RestoreResourceBundle() { Q_INIT_RESOURCE(mavrolet_resources); }

namespace {

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgError;
using zqtest::PgExec;
using zqtest::PgListing;
using zqtest::PgParameters;
using zqtest::PgScalar;
namespace generation = zqtest::generation;

// Kept without a closing semicolon because some tests put it in parentheses as a subquery, for
// example to cast the result to json or to compare it with a file's content. It must stay a single
// SELECT of one value for that.
const char kStatistics[] = "SELECT \"MetadataGeneration\".generateStatistics()";

// Everything of the fixture's report up to "dbobjsize", whose sizes depend on the
// server's storage. Worked out from GenerationFixture.h and GenerationReportFixture.h.
const std::string kExpectedReport =
    std::string("{\"properties\":{\"buildid\":\"") + generation::kBuildId +
    "\",\"custom1\":\"value 1\",\"custom2\":\"value 2\",\"generationdate\":\"<date>\","
    "\"limitaabb\":\"[0, 10, 0, 10, 0, 10]\",\"projectid\":\"project-1\"},"
    "\"general\":{\"material count\":2,\"geometric instance count\":3,\"part count\":6,\"instance node count\":4,"
    "\"instance leaf count\":5,\"distinct partmetadata count\":6,\"annotated parts count\":1,"
    "\"annotation doc count\":1,\"annotation view count\":3,\"annotation count\":9,"
    "\"annotation view type count\":2,\"distinct linkmetadata count\":7,\"raster count\":2,"
    "\"missing raster count\":1,\"attached documents count\":2},"
    // 6 needed: 3 and 6 not mirrored, 4 empty, 5 emptied, 2 and 5 cleaned, 1 and 2 built.
    "\"geometry\":{\"Source models\":{\"needed\":{\"count\":6,\"percent\":\"100.0%\"},"
    "\"not mirrored\":{\"count\":2,\"percent\":\"33.3%\"},"
    "\"empty before cleanup\":{\"count\":1,\"percent\":\"16.7%\"},"
    "\"empty after cleanup\":{\"count\":1,\"percent\":\"16.7%\"},"
    "\"cleaned\":{\"count\":2,\"percent\":\"33.3%\"},"
    "\"available HD\":{\"count\":2,\"percent\":\"33.3%\"},"
    "\"available LD\":{\"count\":2,\"percent\":\"33.3%\"}},"
    // Build models 1 (300 indices, 40 low-definition triangles, 2 materials, 2
    // geometries, 5 voxels in 1 group, 2 sub geometries, 12 ms) and 2 (90 indices of
    // which 6 removed, 10 triangles, 1 material, 1 geometry, no visibler, 1, 5 ms).
    "\"stats\":{\"material/source model\":{\"min\":1,\"avg\":1.5,\"max\":2},"
    "\"geom instance/source model\":{\"min\":1,\"avg\":1.5,\"max\":2},"
    "\"voxel/source model\":{\"min\":0,\"avg\":2.5,\"max\":5,\"total\":5},"
    "\"connexity group/source model\":{\"min\":0,\"avg\":0.5,\"max\":1,\"total\":1},"
    "\"voxel/geometric instances\":{\"min\":0,\"avg\":3.3333333333333333,\"max\":5,\"total\":10},"
    "\"sub geom/geom instance\":{\"min\":1,\"avg\":1.6666666666666667,\"max\":2,\"total\":5},"
    "\"sub geom/source model\":{\"min\":1,\"avg\":1.5,\"max\":2,\"total\":3},"
    "\"trl/geom instance (HD)\":{\"min\":30,\"avg\":76.6666666666666667,\"max\":100,\"total\":230},"
    "\"trl/geom instance (LD)\":{\"min\":10,\"avg\":30,\"max\":40,\"total\":90},"
    "\"trl/source model (HD)\":{\"min\":30,\"avg\":65,\"max\":100,\"total\":130},"
    "\"trl/source model (LD)\":{\"min\":10,\"avg\":25,\"max\":40,\"total\":50},"
    // 40/100 and 10/30, truncated; totals 50/130 and 90/230.
    "\"source model simplification ratio\":{\"min\":\"33.333%\",\"avg\":\"36.666%\",\"max\":\"40.000%\","
    "\"total\":\"38.461%\"},"
    "\"geom instance simplification ratio\":{\"total\":\"39.130%\"},"
    "\"removed trl/source model (by mirror)\":{\"min\":0,\"avg\":1,\"max\":2,\"total\":2},"
    "\"source model mirroring time\":{\"min\":\"00h 00m 00s 005ms\",\"avg\":\"00h 00m 00s 009ms\","
    "\"max\":\"00h 00m 00s 012ms\",\"total\":\"00h 00m 00s 017ms\"}}},"
    "\"metadata\":{\"stats\":{\"instance/part\":{\"min\":1,\"avg\":1.5,\"max\":3},"
    "\"instance/geom instance\":{\"min\":1,\"avg\":1,\"max\":1},"
    "\"instance without geom instance\":{\"total\":2},"
    "\"tree depth\":{\"min\":0,\"avg\":1.4444444444444444,\"max\":2},"
    "\"leaf tree depth\":{\"min\":2,\"avg\":2,\"max\":2},"
    "\"annotation/view\":{\"min\":3,\"avg\":4.5,\"max\":6},"
    "\"annotation view uncompressed size\":{\"min\":\"0 bytes\",\"avg\":\"1000 bytes\",\"max\":\"2000 bytes\","
    "\"total\":\"3000 bytes\"},"
    "\"annotation view compressed size\":{\"min\":\"0 bytes\",\"avg\":\"278 bytes\",\"max\":\"500 bytes\","
    "\"total\":\"833 bytes\"},"
    // 25% and 33.3%; the view without uncompressed bytes has no ratio. (25 + 33.3) / 2
    // is truncated, not rounded.
    "\"annotation view compression ratio\":{\"min\":\"25.0%\",\"avg\":\"29.1%\",\"max\":\"33.3%\"},"
    "\"view/type\":{\"min\":1,\"avg\":1.5,\"max\":2},"
    "\"annotation/type\":{\"min\":3,\"avg\":4.5,\"max\":6},"
    "\"raster size\":{\"min\":\"1000 bytes\",\"avg\":\"10 kB\",\"max\":\"20 kB\"},"
    "\"attached document / instance\":{\"min\":1,\"avg\":1,\"max\":1}},"
    // Nodes 101, 69, 325, 8; leaves 1, 193, 65, 258, 0.
    "\"status bits\":{"
    "\"Displayable\":{\"nodes count\":\"3\", \"nodes percent\":\"75.0%\",\"leaves count\":\"3\", "
    "\"leaves percent\":\"60.0%\"},"
    "\"Conversion Geometry Missing\":{\"nodes count\":\"0\", \"nodes percent\":\"0.0%\",\"leaves count\":\"1\", "
    "\"leaves percent\":\"20.0%\"},"
    "\"Conversion Geometry Propagated\":{\"nodes count\":\"3\", \"nodes percent\":\"75.0%\",\"leaves count\":\"0\", "
    "\"leaves percent\":\"0.0%\"},"
    "\"Instanciation Error Part Missing\":{\"nodes count\":\"1\", \"nodes percent\":\"25.0%\","
    "\"leaves count\":\"0\", \"leaves percent\":\"0.0%\"},"
    "\"Instanciation Error Loop Detected\":{\"nodes count\":\"0\", \"nodes percent\":\"0.0%\","
    "\"leaves count\":\"0\", \"leaves percent\":\"0.0%\"},"
    "\"Instanciation Error Propagated\":{\"nodes count\":\"1\", \"nodes percent\":\"25.0%\","
    "\"leaves count\":\"0\", \"leaves percent\":\"0.0%\"},"
    "\"Out Of Limit AABB\":{\"nodes count\":\"3\", \"nodes percent\":\"75.0%\",\"leaves count\":\"2\", "
    "\"leaves percent\":\"40.0%\"},"
    "\"Conversion Geometry Partial\":{\"nodes count\":\"0\", \"nodes percent\":\"0.0%\",\"leaves count\":\"1\", "
    "\"leaves percent\":\"20.0%\"}}},";

// The report with its generation date replaced by "<date>", cut before "dbobjsize".
std::string ComparableReport(const std::string& report) {
  // The pattern is strict: seconds precision, no fraction, and the offset written as +00:00. A
  // date in another form is not replaced, so the comparison with kExpectedReport then fails and
  // shows the date as it came.
  static const QRegularExpression date(
      QStringLiteral("\"generationdate\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+00:00\""));
  // The replacement is done on a temporary QString and copied out as UTF-8 before that temporary
  // goes away. The placeholder must be spelled exactly as in kExpectedReport.
  const std::string dated =
      QString::fromStdString(report).replace(date, QStringLiteral("\"generationdate\":\"<date>\"")).toStdString();
  // The cut keeps the comma before "dbobjsize", which is why kExpectedReport ends with one. If the
  // member is absent, find gives npos and substr returns the whole text, so the comparison still
  // runs on something readable.
  return dated.substr(0, dated.find("\"dbobjsize\":"));
}

// Accepts a whole number, one blank and one of three units, so "8192 bytes" and "16 kB" pass while
// "1.5 MB", a bare number or a size in GB do not. Only the form is checked, since the amounts
// depend on the server's storage.
bool IsPrettySize(const rapidjson::Value& value) {
  // \A and \z tie the pattern to the entire text; "$" would also let a trailing line feed through.
  static const QRegularExpression size(QStringLiteral("\\A[0-9]+ (bytes|kB|MB)\\z"));
  // IsString has to come first: GetString on a value of another type is a failed assertion in
  // RapidJSON, not a test failure.
  return value.IsString() && size.match(QString::fromUtf8(value.GetString())).hasMatch();
}

// Member names of an object, in order.
std::vector<std::string> Names(const rapidjson::Value& object) {
  // RapidJSON keeps members in the order of the text and does not merge duplicates. Comparing this
  // vector therefore checks order and repetition as well as presence. The value passed must be an
  // object, or MemberBegin asserts.
  std::vector<std::string> names;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) names.push_back(it->name.GetString());
  return names;
}

// Each test builds its own database through reportDb under its own prefix, so one test may delete
// rows, add relations or change times without disturbing another's expected counts.
class GenerationReportTest : public zqtest::PgDeployTest {
 protected:
  // A generation database holding the report fixture.
  std::string reportDb(const std::string& prefix) {
    // The name is kept and returned because the tests address the database by name in each Pg
    // helper call.
    const std::string name = database(prefix);
    // This must come before the fixture's SQL, which only inserts into tables it expects to exist.
    // EXPECT is used instead of ASSERT because the googletest ASSERT macros return without a value
    // and so cannot stand in a function that returns a string; after a failure the test goes on
    // with the name.
    EXPECT_TRUE(mKnife.createGenerationDb(PgParameters(name)));
    // The text after << is evaluated only when the check fails, so on success the inserts are not
    // sent a second time by PgError.
    EXPECT_TRUE(PgExec(name, generation::ReportGenerationSql())) << PgError(name, generation::ReportGenerationSql());
    return name;
  }
};

// Checks the report in two ways: as exact text up to the sizes, then parsed for the sizes, where
// only names, order and form can be known in advance.
TEST_F(GenerationReportTest, StatisticsOfTheFixture) {
  const std::string db = reportDb("report_stats");
  // Taken as text and not as parsed JSON, because the text also fixes what parsing loses: the
  // blanks inside the status bits and the number of digits in averages such as 3.3333333333333333.
  const std::string report = PgScalar(db, kStatistics);
  EXPECT_EQ(ComparableReport(report), kExpectedReport);

  rapidjson::Document parsed;
  // ComparableReport drops the tail of the report, so this parse is what shows that the whole
  // text, sizes included, is well-formed. It is an ASSERT because the lookups below need an
  // object.
  ASSERT_FALSE(parsed.Parse(report.c_str()).HasParseError()) << report;
  EXPECT_EQ(Names(parsed), (std::vector<std::string>{"properties", "general", "geometry", "metadata", "dbobjsize"}));
  // The fixture has tables and indices in both schemas, no view or sequence.
  const rapidjson::Value& sizes = parsed["dbobjsize"];
  // An ASSERT, since the code below looks up "table" and "index" with operator[], which asserts
  // inside RapidJSON when the member is missing. Kinds without a relation are left out of the
  // report, not shown as empty objects.
  ASSERT_EQ(Names(sizes), (std::vector<std::string>{"table", "index"}));
  // Names are in byte order, so "AnnotationViewTypes" stands before "AnnotationViews": 'T' sorts
  // before 's'. A new table in one of the two schemas has to be added here at its place. Tables of
  // "TessarynGeneration" do not appear, although the fixture fills some.
  EXPECT_EQ(Names(sizes["table"]),
            (std::vector<std::string>{
                "Metadata.AnnotationDoc2Part", "Metadata.AnnotationViewTypes", "Metadata.AnnotationViews",
                "Metadata.AttachedDocuments", "Metadata.Links", "Metadata.PartInstances",
                "Metadata.PartInstances2AttachedDocuments", "Metadata.PartInstancesLeaves",
                "Metadata.PartInstancesNodes", "Metadata.Parts", "Metadata.PartsChildsXform",
                "Metadata.ProjectDocuments", "Metadata.Rasters", "Tessaryn.BuildProperties", "Tessaryn.Geometries",
                "Tessaryn.Materials", "Tessaryn.SourceModels", "Tessaryn.SourceModelsMaterials"}));
  // Tables carry an object of three sizes where the other kinds checked here carry one string. The
  // member names are asserted for each table before its sizes are looked up.
  for (auto it = sizes["table"].MemberBegin(); it != sizes["table"].MemberEnd(); ++it) {
    ASSERT_EQ(Names(it->value), (std::vector<std::string>{"datasize", "indexsize", "totalsize"}))
        << it->name.GetString();
    for (const char* size : {"datasize", "indexsize", "totalsize"})
      EXPECT_TRUE(IsPrettySize(it->value[size])) << it->name.GetString() << " " << size;
  }
  // Indices are listed under their own names, prefixed with the schema only, so the names given to
  // constraints show up here. Renaming a constraint changes this list even when its table stays
  // the same.
  EXPECT_EQ(Names(sizes["index"]),
            (std::vector<std::string>{
                "Metadata.PartInstancesLeaves_instanceid_pkey", "Metadata.PartInstancesLeaves_instanceid_unique",
                "Metadata.PartInstancesLeaves_parentid_linkid_check", "Metadata.PartInstancesNodes_instanceid_pkey",
                "Metadata.PartInstancesNodes_instanceid_unique", "Metadata.PartInstancesNodes_parentid_linkid_check",
                "Tessaryn.BuildProperties_pkey", "Tessaryn.Geometries_pkey", "Tessaryn.Materials_data_unique",
                "Tessaryn.Materials_pkey", "Tessaryn.SourceModelsBuildIds_pkey", "Tessaryn.SourceModelsBuildIds_unique",
                "Tessaryn.SourceModelsMaterials_pkey"}));
  for (auto it = sizes["index"].MemberBegin(); it != sizes["index"].MemberEnd(); ++it)
    EXPECT_TRUE(IsPrettySize(it->value)) << it->name.GetString();

  // Every kind of relation, kinds by name descending.
  ASSERT_TRUE(PgExec(db,
                     "CREATE VIEW \"Tessaryn\".\"AView\" AS SELECT 1 AS one;"
                     "CREATE SEQUENCE \"Metadata\".\"a_sequence\";"
                     "CREATE MATERIALIZED VIEW \"Metadata\".\"Materialized\" AS SELECT 1 AS one;"));
  // A second Document, because sizes still refers into the first one and parsing again into it
  // would invalidate that reference.
  rapidjson::Document more;
  ASSERT_FALSE(more.Parse(PgScalar(db, kStatistics).c_str()).HasParseError());
  // The three new relations add three kinds to the two seen before, and "view" down to "index" is
  // the descending order of the kind names.
  EXPECT_EQ(Names(more["dbobjsize"]), (std::vector<std::string>{"view", "table", "special", "sequence", "index"}));
  EXPECT_EQ(Names(more["dbobjsize"]["view"]), std::vector<std::string>{"Tessaryn.AView"});
  EXPECT_TRUE(IsPrettySize(more["dbobjsize"]["view"]["Tessaryn.AView"]));
  EXPECT_EQ(Names(more["dbobjsize"]["sequence"]), std::vector<std::string>{"Metadata.a_sequence"});
  // A materialized view is reported under "special", apart from "view", which holds only the
  // ordinary one.
  EXPECT_EQ(Names(more["dbobjsize"]["special"]), std::vector<std::string>{"Metadata.Materialized"});
}

// Properties in byte order whatever the table's physical order; names and values
// escaped as JSON strings.
TEST_F(GenerationReportTest, PropertiesInByteOrderAsJsonStrings) {
  // The new names are chosen so that byte order differs from dictionary order: 'B' (0x42), '_'
  // (0x5F), 'a' (0x61), 'b' (0x62), and then "buildid", which follows "b" because "b" is its
  // prefix. They are inserted in another order, with 'b' first.
  const std::string db = reportDb("report_properties");
  ASSERT_TRUE(PgExec(db,
                     "DELETE FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name <> 'buildid';"
                     "INSERT INTO \"Tessaryn\".\"BuildProperties\" VALUES ('b', 'x'), ('_c', '\"quoted\" \\ back'),"
                     " ('B', E'line\\nfeed'), ('a', 'é')"));
  const std::string report = PgScalar(db, kStatistics);
  // Only the first member of the report is compared. The line feed stored through E'...' must come
  // out as a backslash and an "n", quotes and backslashes must be escaped, and "é" stays as it is.
  EXPECT_EQ(report.substr(0, report.find(",\"general\"")),
            std::string("{\"properties\":{\"B\":\"line\\nfeed\",\"_c\":\"\\\"quoted\\\" \\\\ back\",\"a\":\"é\",\"b\":\"x\","
                        "\"buildid\":\"") +
                generation::kBuildId + "\"}");
}

// Over a build without instances, geometries or annotations: the stats read null, the
// annotation members 0 and the status bits are empty.
TEST_F(GenerationReportTest, StatisticsOverNoRows) {
  // Starts from the full fixture and empties it, so the schema and the properties remain and only
  // the rows behind the statistics are gone.
  const std::string db = reportDb("report_empty");
  ASSERT_TRUE(PgExec(db,
                     "DELETE FROM \"Metadata\".\"PartInstances\"; DELETE FROM \"Metadata\".\"AnnotationViews\";"
                     "DELETE FROM \"Metadata\".\"Rasters\"; DELETE FROM \"Metadata\".\"PartInstances2AttachedDocuments\";"
                     "DELETE FROM \"Tessaryn\".\"Geometries\"; DELETE FROM \"Tessaryn\".\"SourceModelsMaterials\";"
                     "DELETE FROM \"Tessaryn\".\"SourceModels\"; DELETE FROM \"TessarynGeneration\".\"SourceModelsNeeded\""));
  const std::string report = PgScalar(db, kStatistics);
  // Both positions are asserted before use, because end - geometry with npos in it would give a
  // meaningless length. The slice leaves out the properties and general members in front and the
  // sizes behind.
  const size_t geometry = report.find(",\"geometry\":");
  const size_t end = report.find(",\"dbobjsize\":");
  ASSERT_NE(geometry, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // With 0 needed models each percentage is "0.0%" and not a division by zero. The exact form of
  // zero differs between members and is part of the check: "0.0%" for the source models, "0%" for
  // the compression ratio, "0 bytes" for sizes.
  EXPECT_EQ(report.substr(geometry, end - geometry),
            ",\"geometry\":{\"Source models\":{\"needed\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"not mirrored\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"empty before cleanup\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"empty after cleanup\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"cleaned\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"available HD\":{\"count\":0,\"percent\":\"0.0%\"},"
            "\"available LD\":{\"count\":0,\"percent\":\"0.0%\"}},"
            "\"stats\":{\"material/source model\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"geom instance/source model\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"voxel/source model\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"connexity group/source model\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"voxel/geometric instances\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"sub geom/geom instance\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"sub geom/source model\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"trl/geom instance (HD)\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"trl/geom instance (LD)\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"trl/source model (HD)\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"trl/source model (LD)\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"source model simplification ratio\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"geom instance simplification ratio\":{\"total\":null},"
            "\"removed trl/source model (by mirror)\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null},"
            "\"source model mirroring time\":{\"min\":null,\"avg\":null,\"max\":null,\"total\":null}}},"
            "\"metadata\":{\"stats\":{\"instance/part\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"instance/geom instance\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"instance without geom instance\":{\"total\":0},"
            "\"tree depth\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"leaf tree depth\":{\"min\":null,\"avg\":null,\"max\":null},"
            "\"annotation/view\":{\"min\":0,\"avg\":0,\"max\":0},"
            "\"annotation view uncompressed size\":{\"min\":\"0 bytes\",\"avg\":\"0 bytes\",\"max\":\"0 bytes\","
            "\"total\":\"0 bytes\"},"
            "\"annotation view compressed size\":{\"min\":\"0 bytes\",\"avg\":\"0 bytes\",\"max\":\"0 bytes\","
            "\"total\":\"0 bytes\"},"
            "\"annotation view compression ratio\":{\"min\":\"0%\",\"avg\":\"0%\",\"max\":\"0%\"},"
            "\"view/type\":{\"min\":0,\"avg\":0,\"max\":0},"
            "\"annotation/type\":{\"min\":0,\"avg\":0,\"max\":0},"
            "\"raster size\":{\"min\":\"0 bytes\",\"avg\":\"0 bytes\",\"max\":\"0 bytes\"},"
            "\"attached document / instance\":{\"min\":0,\"avg\":0,\"max\":0}},"
            "\"status bits\":{}}");
  // Nodes without leaves are not enough for the status bits either.
  ASSERT_TRUE(PgExec(db, "INSERT INTO \"Metadata\".\"PartInstancesNodes\" VALUES (6, 0, 100, 0, 0, 0, 1, 0, 0)"));
  // The searched text ends in two braces: the first closes an empty "status bits" and the second
  // closes "metadata". With one status bit listed in between, it would not be found.
  EXPECT_NE(PgScalar(db, kStatistics).find("\"status bits\":{}}"), std::string::npos);
}

// Durations of more than an hour, and of hundreds of hours, keep every part.
TEST_F(GenerationReportTest, MirroringTimesAsDurations) {
  // Only models 1 and 2 have times to set, as they are the two built ones of the fixture.
  const std::string db = reportDb("report_durations");
  struct Case {
    const char* milliseconds;  // of models 1 and 2
    const char* times;         // min, avg, max, total
  };
  // In the second case the average is (3723004 + 1) / 2 = 1861502.5 ms, which is 31 min 1 s 502.5
  // ms and is shown rounded up as 503ms. In the third, 360000000 ms is 100 hours: hours are not
  // carried over into days and may take more than two digits.
  const Case cases[] = {
      {"2345, 2345", "00h 00m 02s 345ms|00h 00m 02s 345ms|00h 00m 02s 345ms|00h 00m 04s 690ms"},
      {"3723004, 1", "00h 00m 00s 001ms|00h 31m 01s 503ms|01h 02m 03s 004ms|01h 02m 03s 005ms"},
      {"360000000, 0", "00h 00m 00s 000ms|50h 00m 00s 000ms|100h 00m 00s 000ms|100h 00m 00s 000ms"},
  };
  for (const Case& c : cases) {
    // The two unnest calls in one SELECT list advance together, so id 1 is paired with the first
    // time and id 2 with the second. The arrays must have the same length. Each case sets both
    // models and so does not depend on the case before it.
    const std::string update = std::string("UPDATE \"TessarynGeneration\".\"SourceModels\" s SET mirroring_time = v.ms"
                                           " FROM (SELECT unnest(ARRAY[1, 2]) AS id, unnest(ARRAY[") +
                               c.milliseconds + "]) AS ms) v WHERE s.source_model_id = v.id;";
    // The update and the reading go to the server as one text, and the result is the last
    // statement's row with its columns joined by "|". The report is cast to json so that only the
    // four durations are compared.
    EXPECT_EQ(PgListing(db, "BEGIN;" + update +
                                "SELECT r->'source model mirroring time'->>'min', r->'source model mirroring time'->>'avg',"
                                " r->'source model mirroring time'->>'max', r->'source model mirroring time'->>'total'"
                                " FROM (SELECT (" + std::string(kStatistics) + ")::json->'geometry'->'stats' AS r) q"),
              c.times)
        << c.milliseconds;
  }
}

// The aggregate returns 32 counters, where counter n + 1 tells how many values have bit n set.
TEST_F(GenerationReportTest, CountSetBits) {
  const std::string db = reportDb("report_bits");
  struct Case {
    const char* values;
    const char* counters;
  };
  // Without rows the result is 32 zeros, not NULL. In the second case bit 0 is set in 1 and 3
  // (counter 1 is 2), bit 1 only in 3 (counter 2 is 1) and bit 8 in 256 (counter 9 is 1); the NULL
  // and the 0 add nothing. A negative number counts by its two's complement bits, so -1 adds to
  // each counter.
  const Case cases[] = {
      {"SELECT NULL::int4 WHERE false", "{0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}"},
      {"VALUES (1), (3), (NULL), (0), (256)", "{2,1,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}"},
      // The sign bit is bit 31, counter 32.
      {"VALUES (-2147483648), (-1)", "{1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,2}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PgScalar(db, std::string("SELECT \"MetadataGeneration\".count_set_bits(v) FROM (") + c.values +
                               ") AS t(v)"),
              c.counters)
        << c.values;
  // The step behind the aggregate, called directly with counters at zero and the value 6 = 2 + 4:
  // bits 1 and 2 are set, so counters 2 and 3 become 1.
  EXPECT_EQ(PgScalar(db, "SELECT \"MetadataGeneration\".count_set_bits_agg('{0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                         "0,0,0,0,0,0,0,0,0}', 6)"),
            "{0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}");
}

TEST_F(GenerationReportTest, StatisticFiles) {
  // The percentages are shares of the 6 parts: 4 of 6 is 66.67, 1 of 6 is 16.67, and the last
  // column adds them up to 100. The files after the first are read with OFFSET 1, so the order of
  // the returned rows matters.
  const std::string db = reportDb("report_files");
  // Instances per part: 1 for parts 100, 101, 103 and 105, 2 for 102, 3 for 104.
  // Leaves per geometry other than 0: one each for the three geometries.
  EXPECT_EQ(PgListing(db,
                      "SELECT rfilename, rfilecontent FROM \"MetadataGeneration\".generateStatisticFiles() OFFSET 1"),
            "instanceid_per_partid.csv|instanceid/partid;nb partid;% of partid;cumulated % of partid\n"
            "1;4;66.66666666666667;66.66666666666667\n"
            "2;1;16.666666666666668;83.33333333333333\n"
            "3;1;16.666666666666668;100\n"
            "instanceid_per_geometryinstanceid.csv|instanceid/geometryinstanceid;nb geometryinstanceid;"
            "% of geometryinstanceid;cumulated % of geometryinstanceid\n"
            "1;3;100;100");
  // The first file must hold the same text as the report, and comparing on the server avoids
  // fetching both. The boolean reads "true" because it is concatenated to text; returned alone it
  // would read "t", as in the privilege checks of the next test.
  EXPECT_EQ(PgScalar(db,
                     "SELECT rfilename || ' ' || (rfilecontent = (" + std::string(kStatistics) +
                         ")) FROM \"MetadataGeneration\".generateStatisticFiles() LIMIT 1"),
            "stats.json true");
}

TEST_F(GenerationReportTest, IdRepartitionNamesAndRights) {
  // The column names are passed bare and quoted by the function, while the table and the filter
  // are passed as SQL text that already carries its quotes.
  const std::string db = reportDb("report_repartition");
  // A column name holding a quote and a blank is one identifier.
  ASSERT_TRUE(PgExec(db,
                     "CREATE TABLE \"Metadata\".\"odd table\" (\"it\"\"s id\" int, \"group\" int);"
                     "INSERT INTO \"Metadata\".\"odd table\" VALUES (1, 10), (2, 20), (3, 30), (4, 30), (5, NULL)"));
  // The filter keeps groups 10 and 20. Group 30 is excluded, and so is the row with a NULL group,
  // since NULL <> 30 is not true. That leaves 2 groups with 1 id each, hence "1, 2, 100, 100". The
  // separator is used in the header too.
  EXPECT_EQ(PgListing(db,
                      "SELECT * FROM \"MetadataGeneration\".computeIdRepartition('it\"s id', 'group',"
                      " '\"Metadata\".\"odd table\"', '\"group\" <> 30', ', ')"),
            "it\"s id/group, nb group, % of group, cumulated % of group\n1, 2, 100, 100");
  // An empty filter means no filter. The NULL group now counts as a group of its own: 10, 20 and
  // NULL have 1 id each (3 of 4 groups, 75%), and 30 has 2 ids (25%).
  EXPECT_EQ(PgListing(db,
                      "SELECT * FROM \"MetadataGeneration\".computeIdRepartition('it\"s id', 'group',"
                      " '\"Metadata\".\"odd table\"', '', '|')"),
            "it\"s id/group|nb group|% of group|cumulated % of group\n"
            "1|3|75|75\n"
            "2|1|25|100");
  // Names that try to be more than a name fail as names that do not exist.
  EXPECT_NE(PgError(db,
                    "SELECT * FROM \"MetadataGeneration\".computeIdRepartition('count(*) FROM pg_authid --', 'group',"
                    " '\"Metadata\".\"odd table\"', '', ';')")
                .find("column \"count(*) FROM pg_authid --\" does not exist"),
            std::string::npos);
  // A join in the table argument has to fail. PgError gives "<no error>" for a statement that
  // succeeds, so this asks for some error without fixing its wording.
  EXPECT_NE(PgError(db,
                    "SELECT * FROM \"MetadataGeneration\".computeIdRepartition('instanceid', 'partid',"
                    " '\"Metadata\".\"PartInstances\" CROSS JOIN pg_authid', '', ';')"),
            "<no error>");

  // Only the owner may call it; everyone may compute the report.
  const std::string login = role(zqtest::UniqueName("report_reader"));
  // The role gets everything the call needs except EXECUTE on the function: connecting, using the
  // schemas and reading the tables. Without one of these grants the call would fail for another
  // reason and the message checked at the end would differ.
  ASSERT_TRUE(PgExec(db, "CREATE ROLE " + QuotedIdentifier(login) + " LOGIN PASSWORD 'pw';"
                         "GRANT CONNECT ON DATABASE " + QuotedIdentifier(db) + " TO " + QuotedIdentifier(login) + ";"
                         "GRANT USAGE ON SCHEMA \"MetadataGeneration\", \"Metadata\" TO " + QuotedIdentifier(login) + ";"
                         "GRANT SELECT ON ALL TABLES IN SCHEMA \"Metadata\" TO " + QuotedIdentifier(login)));
  vkPgDb::vkPostgreConnectionParameters asReader = PgParameters(db);
  asReader.setLogin(login);
  asReader.setPassword("pw");
  const std::string call = "SELECT * FROM \"MetadataGeneration\".computeIdRepartition('instanceid', 'partid',"
                           " '\"Metadata\".\"PartInstances\"', '', ';')";
  // The role name is a text argument here and needs quoting as a string, unlike in the GRANT
  // statements, where it is an identifier.
  EXPECT_EQ(PgScalar(db, "SELECT has_function_privilege(" + ToQuottedAndEscapedString(login) +
                             ", '\"MetadataGeneration\".computeIdRepartition(text, text, text, text, text)', 'EXECUTE')"),
            "f");
  // Without a role argument the question is about the current user, here the login that
  // PgParameters gives for the database.
  EXPECT_EQ(PgScalar(db, "SELECT has_function_privilege('\"MetadataGeneration\".computeIdRepartition(text, text, text,"
                         " text, text)', 'EXECUTE')"),
            "t");
  zq::deployment::ServersSwissKnife knife;
  zqtest::CapturingLog log;
  // The same refusal seen from a real connection: the call is valid in itself, so only the missing
  // right can make it return false.
  EXPECT_FALSE(knife.runPgCommandes(asReader, call));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Sql error : ")) << ::testing::PrintToString(log.texts(vk::vkLogCritical));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  // An ASSERT, because critical[0] is read next and must exist.
  ASSERT_FALSE(critical.empty());
  // The function name is written without quotes in SQL, so PostgreSQL folds it to lower case, and
  // the message shows it that way.
  EXPECT_NE(critical[0].find("permission denied for function computeidrepartition"), std::string::npos)
      << critical[0];
}

// --- SaveHtmlGenerationReport --------------------------------------------------

const char kTemplate[] = ":/server/generation_report.html";

// Opened without the text flag so that the bytes are compared exactly as written. The
// "<unreadable>" answer tells a missing file from an empty one, and lets a test compare the state
// before and after a call even when no file exists.
std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
  return file.readAll().toStdString();
}

// The template holds exactly one "%<digit>", the marker of the report, so that no
// other text of the page is filled too.
TEST(GenerationReportPage, TemplateHasOneMarker) {
  std::string page;
  ASSERT_TRUE(zq::deployment::ReadScriptText(kTemplate, page));
  static const QRegularExpression marker(QStringLiteral("%[0-9]"));
  std::vector<std::string> markers;
  for (QRegularExpressionMatchIterator it = marker.globalMatch(QString::fromStdString(page)); it.hasNext();)
    markers.push_back(it.next().captured().toStdString());
  // Comparing the whole list checks the number of markers and their digit at once.
  EXPECT_EQ(markers, std::vector<std::string>{"%1"});
  // The marker stands bare, without quotes, so the JSON put there is read by the page's script as
  // an object literal.
  EXPECT_NE(page.find("var sReport = %1;"), std::string::npos);
  EXPECT_NE(page.find("<title>Generation Report</title>"), std::string::npos);
}

TEST(GenerationReportPage, WritesTheJsonIntoThePage) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  std::string page;
  ASSERT_TRUE(zq::deployment::ReadScriptText(kTemplate, page));
  // The expected page is the template cut around its marker, the + 2 skipping the two characters
  // of "%1". A change elsewhere in the template therefore needs no change here.
  const std::string before = page.substr(0, page.find("%1"));
  const std::string after = page.substr(page.find("%1") + 2);
  const QString path = folder.filePath("generation_report.html");

  // Markers inside the JSON arrive as they are; "<" becomes its JSON escape, so that
  // no value ends the script; non-ASCII text stays UTF-8; the JSON is written again
  // compact, members in their order. Text that is not JSON (no `written`) is refused
  // with a warning, and the page at the path stays as it was.
  const struct {
    const char* json;
    const char* written;
  } cases[] = {
      {"{\"properties\":{\"a\":\"%1 %2 %9\"}}", "{\"properties\":{\"a\":\"%1 %2 %9\"}}"},
      {"{\"properties\":{\"a\":\"</script><b>x</b>\"}}",
       "{\"properties\":{\"a\":\"\\u003c/script>\\u003cb>x\\u003c/b>\"}}"},
      {"{\"properties\":{\"é\":\"ü\"}}", "{\"properties\":{\"é\":\"ü\"}}"},
      {"{ \"b\" : [ 1 , 2.50 , true , null ] ,\n \"a\" : \"x\" }", "{\"b\":[1,2.5,true,null],\"a\":\"x\"}"},
      {"{\"a\":1};alert(1)//", nullptr},
      {"{\"a\":1}</script><script>alert(1)</script>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    zqtest::CapturingLog log;
    // Read before each call, since a refused text must leave exactly these bytes. In the refused
    // cases that is the page written by the last accepted case.
    const std::string previous = ReadFile(path);
    zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(path.toStdString(), c.json);
    EXPECT_EQ(ReadFile(path), c.written ? before + c.written + after : previous) << c.json;
    EXPECT_EQ(log.texts(vk::vkLogWarning),
              c.written ? std::vector<std::string>{}
                        : std::vector<std::string>{"Fail to read the report JSON for generation_report.html"})
        << c.json;
    // Counts entries of all levels: a written page logs nothing, and a refused one logs its
    // warning and nothing else.
    EXPECT_EQ(log.entries().size(), c.written ? 0u : 1u) << c.json;
  }
  // An existing longer page is replaced, not overwritten in part.
  zqtest::CapturingLog log;
  // The page is grown to 1048576 bytes first, so a write that did not truncate the file would
  // leave a long tail and fail the comparison.
  ASSERT_TRUE(QFile::resize(path, 1 << 20));
  zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(path.toStdString(), "{}");
  EXPECT_EQ(ReadFile(path), before + "{}" + after);
  EXPECT_TRUE(log.entries().empty());
}

TEST(GenerationReportPage, FailuresAreWarnings) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A folder, a path below a missing folder, and a path below a plain file.
  ASSERT_TRUE(QFile(folder.filePath("file")).open(QIODevice::WriteOnly));
  for (const QString& path : {folder.path(), folder.filePath("missing/report.html"), folder.filePath("file/report.html")}) {
    zqtest::CapturingLog log;
    // The call gives the test no result to look at, so the log is the only place where the failure
    // shows.
    zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(path.toStdString(), "{}");
    EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{"Fail to create generation_report.html"})
        << path.toStdString();
    EXPECT_EQ(log.entries().size(), 1u);
  }
  // The missing folder must not be created on the way to the report file.
  EXPECT_FALSE(QFile::exists(folder.filePath("missing")));

  // Without the resource bundle nothing is created.
  const QString path = folder.filePath("generation_report.html");
  // No ASSERT may stand between this and RestoreResourceBundle: it would leave the test early with
  // the bundle still dropped.
  DropResourceBundle();
  {
    zqtest::CapturingLog log;
    // The path lies in an existing, writable folder, so the missing template is the only thing
    // that can stop the page from being written.
    zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(path.toStdString(), "{}");
    EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{"Missing ressource file generation_report.html"});
  }
  RestoreResourceBundle();
  // Shows that no empty or partial page is left behind when the template cannot be read.
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
