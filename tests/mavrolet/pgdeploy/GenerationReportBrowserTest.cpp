// The report page as a person sees it: pages written by SaveHtmlGenerationReport,
// rendered by headless Chromium (ReportBrowser.mjs), checked through the DOM and
// the computed styles the browser reports. The pages, the browser profile and a
// screenshot of each page stay under .test-run/generation-report/.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "GenerationReportFixture.h"
#include "PgDeployTest.h"
#include "common/PgSql.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
namespace generation = zqtest::generation;

// A report lacking "general" and "dbobjsize", with values for every cell rule:
// rounding, durations, trimming, missing values, columns beyond the preferred ones,
// markers and markup in the texts.
const char kHandMadeReport[] =
    "{\"properties\":{\"p1\":\"%1 and %2\",\"p2\":\"</script><b>bold</b><!--\",\"p3\":\"  padded  \"},"
    "\"geometry\":{\"stats\":{"
    "\"short\":{\"zeta\":\"z\",\"max\":\"00h 00m 02s 345ms\",\"min\":1.23456},"
    "\"long\":{\"avg\":\"01h 00m 00s 300ms\",\"alpha\":0.1,\"total\":2.5},"
    "\"minutes\":{\"min\":\"00h 05m 00s 120ms\",\"zeta\":null,\"max\":1e-7},"
    "\"rounding\":{\"min\":2.0004,\"max\":-0.0001,\"avg\":1234.5678}}},"
    "\"metadata\":{\"stats\":{},\"status bits\":{}}}";

// One rendered page, filled by ReadPages from one item of the script's output. The entries of
// headings and tables belong together by position: tables[i] holds the rows found under
// headings[i], so both must grow in step.
struct Page {
  std::string url;
  std::string title;
  std::vector<std::string> headings;
  std::vector<Rows> tables;  // header cells start with "#"
  std::vector<std::string> requests;
  std::vector<std::string> errors;
  // ReadPages overwrites this; starting at -1 keeps a page that was never filled from passing the
  // check for 0.
  int elementsOfText = -1;
  // Outer key is the element label the script chose, inner key the style property, value the text
  // the browser computed for it.
  std::map<std::string, std::map<std::string, std::string>> styles;
};

// The value must be an array holding only strings: rapidjson checks these types by assertion, so a
// wrong type does not come back as an error.
std::vector<std::string> Strings(const rapidjson::Value& array) {
  std::vector<std::string> out;
  for (const auto& item : array.GetArray()) out.push_back(item.GetString());
  return out;
}

// Appends to pages without clearing it. False means that the text is not JSON, which includes
// empty output, or that its top level is not an array. The fields inside each item are taken as
// given and must have the types read below.
bool ReadPages(const std::string& output, std::vector<Page>& pages) {
  rapidjson::Document parsed;
  if (parsed.Parse(output.c_str()).HasParseError() || !parsed.IsArray()) return false;
  for (const auto& item : parsed.GetArray()) {
    Page page;
    page.url = item["url"].GetString();
    page.title = item["title"].GetString();
    for (const auto& section : item["sections"].GetArray()) {
      page.headings.push_back(section["heading"].GetString());
      Rows rows;
      // A section without a row array still gets an empty Rows pushed below. Skipping it would
      // shift the later tables away from their headings, and the tests address tables by number.
      if (section["rows"].IsArray())
        for (const auto& row : section["rows"].GetArray()) rows.push_back(Strings(row));
      page.tables.push_back(rows);
    }
    page.requests = Strings(item["requests"]);
    page.errors = Strings(item["errors"]);
    page.elementsOfText = item["elementsOfText"].GetInt();
    for (auto it = item["styles"].MemberBegin(); it != item["styles"].MemberEnd(); ++it) {
      // An entry that is not an object, such as null, leaves no key in styles, so a later
      // styles.at() for it throws and the test fails instead of comparing empty text.
      if (!it->value.IsObject()) continue;
      for (auto property = it->value.MemberBegin(); property != it->value.MemberEnd(); ++property)
        page.styles[it->name.GetString()][property->name.GetString()] = property->value.GetString();
    }
    pages.push_back(page);
  }
  // An empty array also counts as success, so the caller has to check the number of pages.
  return true;
}

class GenerationReportBrowserTest : public zqtest::PgDeployTest {
 protected:
  // Renders the pages (path, screenshot) in one browser run; false with its output.
  bool render(const std::vector<std::pair<QString, QString>>& files, std::vector<Page>& pages, std::string& log) {
    // The profile is removed before the run and not after it: each run starts without state from
    // an earlier one, and the last profile stays on disk for inspection.
    const QString profile = mFolder.filePath("profile");
    QDir(profile).removeRecursively();
    // Argument order is the script, the profile, then a page and its screenshot for each file; two
    // files make 2 + 2 * 2 = 6 arguments. They go to node as a list without a shell, so paths with
    // spaces need no quoting.
    QStringList arguments = {ZQ_REPORT_BROWSER_SCRIPT, profile};
    for (const auto& file : files) arguments << file.first << file.second;
    QProcess node;
    node.start("node", arguments);
    // The script bounds its own wait for the browser; this is the last resort.
    const bool finished = node.waitForFinished(120000);
    // This branch is also reached when node could not be started, since waiting then returns false
    // as well; kill has nothing to stop in that case.
    if (!finished) node.kill();
    // Standard output carries only the JSON to parse, standard error the messages for the log.
    // Mixing the two channels would break the parsing.
    const std::string output = node.readAllStandardOutput().toStdString();
    log = node.readAllStandardError().toStdString().substr(0, 4000);
    // The order matters: the exit code means something only after a normal exit, and the output is
    // parsed only once the script has reported success. On any failure up to there pages stays as
    // it was.
    return finished && node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0 &&
           ReadPages(output, pages);
  }

  void SetUp() override {
    // The base class prepares its part first. mkpath also creates missing parent folders and
    // succeeds if the folder is left from an earlier run.
    zqtest::PgDeployTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(mFolder.path()));
  }

  QDir mFolder{QString(ZQ_TEST_RUN_DIR) + "/generation-report"};
};

// Follows a report along its whole way: a filled generation database, the statistics JSON computed
// from it, the HTML page written from that, and the DOM after the page's script ran. The hand-made
// report enters at the HTML step, to reach cases the database does not give.
TEST_F(GenerationReportBrowserTest, RenderedTables) {
  const std::string db = database("report_browser");
  ASSERT_TRUE(mKnife.createGenerationDb(zqtest::PgParameters(db)));
  ASSERT_TRUE(zqtest::PgExec(db, generation::ReportGenerationSql()));
  const std::string report = zqtest::PgScalar(db, "SELECT \"MetadataGeneration\".generateStatistics()");

  const QString fixturePage = mFolder.filePath("fixture.html");
  const QString handMadePage = mFolder.filePath("hand-made.html");
  zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(fixturePage.toStdString(), report);
  zq::deployment::ServersSwissKnife::SaveHtmlGenerationReport(handMadePage.toStdString(), kHandMadeReport);
  std::vector<Page> pages;
  std::string log;
  // The checks below rely on this order: pages[0] is the fixture page and pages[1] the hand-made
  // one.
  ASSERT_TRUE(render({{fixturePage, mFolder.filePath("fixture.png")}, {handMadePage, mFolder.filePath("hand-made.png")}},
                     pages, log))
      << log;
  ASSERT_EQ(pages.size(), 2u);

  // Holds for both pages: even the report that lacks sections shows all eight headings, so table
  // numbers mean the same on each page.
  for (const Page& page : pages) {
    EXPECT_EQ(page.title, "Generation Report");
    EXPECT_EQ(page.headings, (std::vector<std::string>{"Build properties", "General", "Source model", "Geometry",
                                                       "Product structure", "Status flags per instance", "Db Table",
                                                       "Db Index"}));
    // Nothing but the page itself was fetched, and its script ran through.
    EXPECT_EQ(page.requests, std::vector<std::string>{page.url});
    EXPECT_EQ(page.errors, std::vector<std::string>{});
    // Fatal on purpose, because tables up to index 7 are read below without another check.
    ASSERT_EQ(page.tables.size(), 8u);
  }

  const Page& fixture = pages[0];
  // A copy, because the generation date differs from run to run and is replaced by a fixed text
  // before the whole table is compared. The size check keeps index 4 in range.
  Rows properties = fixture.tables[0];
  ASSERT_EQ(properties.size(), 7u);
  EXPECT_EQ(properties[4][0], "generationdate");
  properties[4][1] = "<date>";
  EXPECT_EQ(properties, (Rows{{"#name", "#value"},
                              {"buildid", generation::kBuildId},
                              {"custom1", "value 1"},
                              {"custom2", "value 2"},
                              {"generationdate", "<date>"},
                              {"limitaabb", "[0, 10, 0, 10, 0, 10]"},
                              {"projectid", "project-1"}}));
  // This table has no header row, so row 0 is already data and the 15 rows run from 0 to 14.
  ASSERT_EQ(fixture.tables[1].size(), 15u);
  EXPECT_EQ(fixture.tables[1][0], (std::vector<std::string>{"material count", "2"}));
  EXPECT_EQ(fixture.tables[1][14], (std::vector<std::string>{"attached documents count", "2"}));
  // Percentages are shares of the needed models: 2 of 6 gives 33.3%, 1 of 6 gives 16.7%.
  EXPECT_EQ(fixture.tables[2], (Rows{{"#name", "#count", "#percent"},
                                     {"needed", "6", "100.0%"},
                                     {"not mirrored", "2", "33.3%"},
                                     {"empty before cleanup", "1", "16.7%"},
                                     {"empty after cleanup", "1", "16.7%"},
                                     {"cleaned", "2", "33.3%"},
                                     {"available HD", "2", "33.3%"},
                                     {"available LD", "2", "33.3%"}}));
  // Averages are rounded, as in 230 / 3 = 76.667, while the simplification ratio is cut: 50 of 130
  // triangles is 38.4615...%, shown as 38.461%. Cells without a value are empty.
  EXPECT_EQ(fixture.tables[3], (Rows{{"#name", "#min", "#avg", "#max", "#total"},
                                     {"material/source model", "1", "1.5", "2", ""},
                                     {"geom instance/source model", "1", "1.5", "2", ""},
                                     {"voxel/source model", "0", "2.5", "5", "5"},
                                     {"connexity group/source model", "0", "0.5", "1", "1"},
                                     {"voxel/geometric instances", "0", "3.333", "5", "10"},
                                     {"sub geom/geom instance", "1", "1.667", "2", "5"},
                                     {"sub geom/source model", "1", "1.5", "2", "3"},
                                     {"trl/geom instance (HD)", "30", "76.667", "100", "230"},
                                     {"trl/geom instance (LD)", "10", "30", "40", "90"},
                                     {"trl/source model (HD)", "30", "65", "100", "130"},
                                     {"trl/source model (LD)", "10", "25", "40", "50"},
                                     {"source model simplification ratio", "33.333%", "36.666%", "40.000%", "38.461%"},
                                     {"geom instance simplification ratio", "", "", "", "39.130%"},
                                     {"removed trl/source model (by mirror)", "0", "1", "2", "2"},
                                     {"source model mirroring time", "005ms", "009ms", "012ms", "017ms"}}));
  // Tree depth averages over nodes and leaves together: one at depth 0, three at 1 and five at 2
  // give 13 / 9 = 1.444.
  EXPECT_EQ(fixture.tables[4],
            (Rows{{"#name", "#min", "#avg", "#max", "#total"},
                  {"instance/part", "1", "1.5", "3", ""},
                  {"instance/geom instance", "1", "1", "1", ""},
                  {"instance without geom instance", "", "", "", "2"},
                  {"tree depth", "0", "1.444", "2", ""},
                  {"leaf tree depth", "2", "2", "2", ""},
                  {"annotation/view", "3", "4.5", "6", ""},
                  {"annotation view uncompressed size", "0 bytes", "1000 bytes", "2000 bytes", "3000 bytes"},
                  {"annotation view compressed size", "0 bytes", "278 bytes", "500 bytes", "833 bytes"},
                  {"annotation view compression ratio", "25.0%", "29.1%", "33.3%", ""},
                  {"view/type", "1", "1.5", "2", ""},
                  {"annotation/type", "3", "4.5", "6", ""},
                  {"raster size", "1000 bytes", "10 kB", "20 kB", ""},
                  {"attached document / instance", "1", "1", "1", ""}}));
  // One header and eight flags. Nodes and leaves have separate bases: 3 of 4 nodes is 75.0%, 3 of
  // 5 leaves is 60.0%.
  const Rows& bits = fixture.tables[5];
  ASSERT_EQ(bits.size(), 9u);
  EXPECT_EQ(bits[0], (std::vector<std::string>{"#name", "#nodes count", "#nodes percent", "#leaves count",
                                               "#leaves percent"}));
  EXPECT_EQ(bits[1], (std::vector<std::string>{"Displayable", "3", "75.0%", "3", "60.0%"}));
  EXPECT_EQ(bits[8], (std::vector<std::string>{"Conversion Geometry Partial", "0", "0.0%", "1", "20.0%"}));
  // Sizes depend on the database server, so for tables and indexes only row counts, headers and
  // one name are fixed here.
  ASSERT_EQ(fixture.tables[6].size(), 19u);
  EXPECT_EQ(fixture.tables[6][0], (std::vector<std::string>{"#name", "#datasize", "#indexsize", "#totalsize"}));
  EXPECT_EQ(fixture.tables[6][1][0], "Metadata.AnnotationDoc2Part");
  ASSERT_EQ(fixture.tables[7].size(), 14u);
  EXPECT_EQ(fixture.tables[7][0], (std::vector<std::string>{"#name", "#size"}));

  // Style as rendered: the statistics table of "Source model" and its cells.
  const std::map<std::string, std::map<std::string, std::string>>& styles = fixture.styles;
  for (const char* element : {"table", "header", "firstCell", "otherCell"}) {
    const auto& style = styles.at(element);
    EXPECT_EQ(style.at("borderTopWidth"), "2px") << element;
    EXPECT_EQ(style.at("borderTopStyle"), "solid") << element;
    EXPECT_EQ(style.at("borderTopColor"), "rgb(57, 103, 168)") << element;
    // Tests that the font list begins with Verdana; the fallback fonts after it are left open.
    EXPECT_EQ(style.at("fontFamily").rfind("Verdana", 0), 0u) << element;
  }
  EXPECT_EQ(styles.at("header").at("color"), "rgb(255, 255, 255)");
  EXPECT_EQ(styles.at("header").at("backgroundColor"), "rgb(79, 129, 189)");
  EXPECT_EQ(styles.at("header").at("textAlign"), "center");
  EXPECT_EQ(styles.at("header").at("fontSize"), "16.8px");  // 1.05 em of 16 px
  EXPECT_EQ(styles.at("firstCell").at("textAlign"), "left");
  EXPECT_EQ(styles.at("otherCell").at("textAlign"), "right");
  EXPECT_EQ(styles.at("propertyValue").at("textAlign"), "left");
  EXPECT_EQ(styles.at("oddRow").at("backgroundColor"), "rgb(220, 230, 241)");
  EXPECT_EQ(styles.at("evenRow").at("backgroundColor"), "rgb(184, 204, 228)");
  EXPECT_EQ(styles.at("heading").at("marginBottom"), "5px");
  EXPECT_EQ(styles.at("block").at("marginTop"), "5px");
  EXPECT_EQ(styles.at("block").at("marginBottom"), "5px");

  const Page& handMade = pages[1];
  // Texts shown as they are, markup and markers included; no element made of them.
  EXPECT_EQ(handMade.tables[0], (Rows{{"#name", "#value"},
                                      {"p1", "%1 and %2"},
                                      {"p2", "</script><b>bold</b><!--"},
                                      {"p3", "padded"}}));
  // Counts as a real result only because the field starts at -1.
  EXPECT_EQ(handMade.elementsOfText, 0);
  // Missing sections: empty tables, or their header only.
  EXPECT_EQ(handMade.tables[1], Rows{});
  EXPECT_EQ(handMade.tables[2], Rows{{"#name"}});
  EXPECT_EQ(handMade.tables[4], Rows{{"#name"}});
  EXPECT_EQ(handMade.tables[5], Rows{{"#name"}});
  EXPECT_EQ(handMade.tables[6], Rows{{"#name"}});
  EXPECT_EQ(handMade.tables[7], (Rows{{"#name", "#size"}}));
  // The preferred columns first, then the others as first met; durations lose their
  // leading zero parts only.
  EXPECT_EQ(handMade.tables[3], (Rows{{"#name", "#min", "#avg", "#max", "#total", "#zeta", "#alpha"},
                                      {"short", "1.235", "", "02s 345ms", "", "z", ""},
                                      {"long", "", "01h 00m 00s 300ms", "", "2.5", "", "0.1"},
                                      {"minutes", "05m 00s 120ms", "", "0", "", "", ""},
                                      {"rounding", "2", "1234.568", "0", "", "", ""}}));
}

}  // namespace
