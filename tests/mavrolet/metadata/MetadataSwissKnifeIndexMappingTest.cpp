// A project's metadata mapping merged into its index mapping, read from the index
// mapping document of a database of the CouchDB-compatible test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "MetadataTestSupport.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;
using Map = vk::vkVariant::vkVariantMapImpl;

// Follows a project's own field definitions into the index mapping template.
// customizeProjectMapping reads the index mapping document of a database, merges its
// "metadatamapping" into the template's object at kMetadataPath and hands back the revision of the
// document. isESProjectIndexMappingValid later compares such a revision with the ETag of the
// document to tell whether the index is still up to date. Expected and actual mappings are both
// written by the same JSON converter before they are compared, so the layout of the texts in the
// tables does not matter.
const char kMetadataPath[] = "mappings/morvantadocument/properties/metadata";

std::string IndexMappingId() { return std::string(zq::deployment::kProjectDocumentPrefix) + ":indexmapping"; }

// Parses the resource anew on each call, because customizeProjectMapping changes the map it is
// given and the tests need an unchanged one to compare with.
Map ProjectTemplate() {
  Map mapping;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(vk::json::Json2Variant::Convert(ReadResource(":/es/indextemplate.json"), mapping));
  return mapping;
}

// Reads the mapping for string fields from the resource, so that the expectations follow the
// resource and do not repeat it.
std::string StringMapping() {
  Map mapping;
  EXPECT_TRUE(vk::json::Json2Variant::Convert(ReadResource(":/es/string_mapping.json"), mapping));
  std::string text;
  vk::json::Json2Variant::Convert(mapping, text);
  return text;
}

// The JSON text with every "S" (in quotes) replaced by the string field mapping.
std::string WithStringMapping(std::string json) {
  const std::string mapping = StringMapping();
  // The search goes on behind the inserted text. Starting at the same place again would find any
  // "S" within the mapping itself and could go on replacing without end.
  for (size_t at = json.find("\"S\""); at != std::string::npos; at = json.find("\"S\"", at + mapping.size())) {
    // The length 3 takes both quotes away with the letter, since what goes in is a JSON object and
    // not a string.
    json.replace(at, 3, mapping);
  }
  return json;
}

// Parses the text and writes it again, which drops the line breaks and blanks of the tables. An
// expected text that is not valid JSON is reported here together with the text.
std::string Compact(const std::string& json) {
  vk::vkVariant value;
  EXPECT_TRUE(vk::json::Json2Variant::Convert(json, value)) << json;
  std::string text;
  vk::json::Json2Variant::Convert(value, text);
  return text;
}

// Gives an empty text when the path does not lead anywhere, which equals none of the expected
// objects.
std::string MetadataText(Map& mapping) {
  std::string text;
  const vk::vkVariant* metadata = mapping.findPathImpl(kMetadataPath, '/', false, nullptr);
  if (metadata) vk::json::Json2Variant::Convert(*metadata, text);
  return text;
}

// The result of the read is not checked. With no document the default gives an empty text, which
// is why the validity test first makes sure that its revision is not empty.
std::string Revision(const std::string& database) {
  Map document;
  GetDocument(database, IndexMappingId(), document);
  return document.value<std::string>("_rev", "");
}

TEST(MetadataSwissKnifeIndexMapping, MergeCases) {
  ZQ_NEED_COUCH();
  struct Case {
    const char* name;
    const char* metadataMapping;
    const char* expected;  // the metadata object afterwards ("S": the string field mapping)
    // In the order in which they are logged: the merge goes down first, so the line for "bad"
    // comes before the one for the "s" that holds it.
    std::vector<std::string> warnings;
  };
  // The metadata object of the template starts as {"dynamic":true,"type":"object"}, as the "empty"
  // case shows, and the merge adds to it. Where all properties of a structure fail, "bad" has
  // neither "properties" nor "type" and yields nothing, "s" is then left with no content and goes
  // too, and "ok" is still merged: three warnings, one field. Where "s" has a "type" of its own
  // beside the failing property, it stays with that key and only "bad" is reported.
  const Case cases[] = {
      // The worked example.
      {"golden",
       R"({"properties":{"partnumber":{"type":"string"},"mass":{"type":"double"},
           "supplier":{"properties":{"name":{"type":"string"}}}}})",
       R"({"dynamic":true,"type":"object","properties":{"mass":{"type":"double"},"partnumber":"S",
           "supplier":{"properties":{"name":"S"}}}})",
       {}},
      {"empty", "{}", R"({"dynamic":true,"type":"object"})", {}},
      {"string leaf takes the string mapping only",
       R"({"properties":{"p":{"type":"string","index":"not_analyzed"}}})",
       R"({"dynamic":true,"type":"object","properties":{"p":"S"}})", {}},
      {"other leaf copied whole", R"({"properties":{"p":{"type":"long","index":"no"}}})",
       R"({"dynamic":true,"type":"object","properties":{"p":{"type":"long","index":"no"}}})", {}},
      {"structure whose properties all fail is removed",
       R"({"properties":{"s":{"properties":{"bad":{"index":"no"}}},"ok":{"type":"long"}}})",
       R"({"dynamic":true,"type":"object","properties":{"ok":{"type":"long"}}})",
       {"customizeMappingRecurse Unexpected json object content 'metadatamapping/properties/s/properties/bad' "
        "expect a 'properties' or 'type' field",
        "Fail to generate mapping for property 'bad'", "Fail to generate mapping for property 's'"}},
      {"structure with other keys stays without properties",
       R"({"properties":{"s":{"type":"object","properties":{"bad":{"type":""}}}}})",
       R"({"dynamic":true,"type":"object","properties":{"s":{"type":"object"}}})",
       {"Fail to generate mapping for property 'bad'"}},
      {"structure with a type merges its properties",
       R"({"properties":{"s":{"type":"nested","dynamic":false,"properties":{"n":{"type":"string"}}}}})",
       R"({"dynamic":true,"type":"object","properties":{"s":{"dynamic":false,"properties":{"n":"S"},"type":"nested"}}})",
       {}},
      {"top level without properties or type changes nothing", R"({"dynamic":false})",
       R"({"dynamic":true,"type":"object"})",
       {"customizeMappingRecurse Unexpected json object content 'metadatamapping' expect a 'properties' or 'type' "
        "field"}},
      {"a property that is not an object is left out", R"({"properties":{"p":"string","q":{"type":"date"}}})",
       R"({"dynamic":true,"type":"object","properties":{"q":{"type":"date"}}})",
       {"Invalid property definition for 'p' for project "}},
      {"a type that is no text adds nothing", R"({"properties":{"p":{"type":{"a":1}},"q":{"type":"date"}}})",
       R"({"dynamic":true,"type":"object","properties":{"q":{"type":"date"}}})",
       {"Fail to generate mapping for property 'p'"}},
  };
  MetadataSwissKnife knife = Knife();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, because all of them store their document under the same id.
    ScratchDatabase db("mapping");
    // The version has to be "5.0": with another one the document is refused before its mapping is
    // looked at, as the next test shows.
    ASSERT_TRUE(PutDocument(db.name(), IndexMappingId(),
                            std::string(R"({"version":"5.0","metadatamapping":)") + c.metadataMapping + "}"));
    // A copy, because the cases are const and the database name that some lines end with is known
    // only now.
    std::vector<std::string> warnings = c.warnings;
    for (std::string& warning : warnings) {
      // The line "Invalid property definition for 'p' for project " ends with a blank and so gets
      // the database name appended. back() needs a text that is not empty, so the table must not
      // hold an empty warning.
      if (warning.back() == ' ') warning += db.name();  // a line that ends with the project
    }
    Map mapping = ProjectTemplate();
    // Starts with a wrong value, so that the comparison with the stored revision shows that the
    // call has set it.
    std::string revision = "stale";
    zqtest::CapturingLog log;
    // A property that cannot be used does not fail the call. It is left out with a warning, and
    // the result is still true.
    ASSERT_TRUE(knife.customizeProjectMapping(db.name(), mapping, revision));
    EXPECT_EQ(MetadataText(mapping), Compact(WithStringMapping(c.expected)));
    EXPECT_EQ(revision, Revision(db.name()));
    EXPECT_EQ(log.texts(vk::vkLogWarning), warnings);
    // Nothing else of the template moves.
    Map untouched = ProjectTemplate();
    // Empties the one object that may differ, in the merged map and in a fresh template alike, so
    // that the comparison covers the whole rest.
    mapping.findPathImpl(kMetadataPath, '/', false, nullptr)->asMap().clear();
    untouched.findPathImpl(kMetadataPath, '/', false, nullptr)->asMap().clear();
    EXPECT_EQ(vk::vkVariant(mapping), vk::vkVariant(untouched));
  }
}

// Separates a missing document, which is a success with the plain template, from a document, a
// template or a server answer that cannot be used, which is a failure.
TEST(MetadataSwissKnifeIndexMapping, DocumentsThatCannotServe) {
  ZQ_NEED_COUCH();
  MetadataSwissKnife knife = Knife();
  {
    // No document: the template serves as it is.
    ScratchDatabase db("mapping_none");
    Map mapping = ProjectTemplate();
    std::string revision = "kept";
    zqtest::CapturingLog log;
    EXPECT_TRUE(knife.customizeProjectMapping(db.name(), mapping, revision));
    // There is no revision to report, and the caller's text is left alone and not cleared.
    EXPECT_EQ(revision, "kept");
    EXPECT_EQ(vk::vkVariant(mapping), vk::vkVariant(ProjectTemplate()));
    EXPECT_TRUE(log.entries().empty());
  }
  struct Case {
    const char* document;
    const char* warning;  // followed by the database name; null: no line
    // Tells whether the revision is handed out although the call fails. That happens once the
    // version has been accepted, so the two "5.0" documents set it and the first two do not.
    bool revisionSet;
  };
  const std::string id = IndexMappingId();
  const Case cases[] = {
      {R"({"version":"4.0","metadatamapping":{}})", nullptr, false},
      {R"({"metadatamapping":{}})", nullptr, false},
      {R"({"version":"5.0"})", "Field 'metadatamapping' is missing in indexmapping document ", true},
      {R"({"version":"5.0","metadatamapping":[]})", "Invalid 'metadatamapping' field in indexmapping document ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ScratchDatabase db("mapping_bad");
    ASSERT_TRUE(PutDocument(db.name(), id, c.document));
    Map mapping = ProjectTemplate();
    std::string revision = "stale";
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.customizeProjectMapping(db.name(), mapping, revision));
    // A null warning selects the version line, which names the document id first and then the
    // database. A missing version gets the same line as a wrong one.
    const std::string warning =
        c.warning ? c.warning + db.name() : "Version of " + id + " is invalid " + db.name();
    EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{warning});
    EXPECT_EQ(revision, c.revisionSet ? Revision(db.name()) : "stale");
  }
  {
    ScratchDatabase db("mapping_template");
    ASSERT_TRUE(PutDocument(db.name(), id, R"({"version":"5.0","metadatamapping":{}})"));
    // This time the document is in order and the template is not: it has a "mappings" object, but
    // no way down to the metadata object into which the fields would go.
    Map mapping{{"mappings", Map{{"container", Map()}}}};
    std::string revision;
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.customizeProjectMapping(db.name(), mapping, revision));
    EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{"Invalid index mapping template"});
    // The read made nothing.
    EXPECT_EQ(vk::vkVariant(mapping), vk::vkVariant(Map{{"mappings", Map{{"container", Map()}}}}));
    // A server error is a failure without a line.
    Fault fault(AnswerSpec("/" + db.name() + "/*", 500, "{}", "GET"));
    // Removes the template warning of the call before, so that the empty log below speaks for the
    // failed read alone.
    log.clear();
    Map other = ProjectTemplate();
    EXPECT_FALSE(knife.customizeProjectMapping(db.name(), other, revision));
    EXPECT_TRUE(log.entries().empty());
  }
}

// The answer is false only where an ETag is there and differs from the given revision. Where there
// is nothing to compare with, because of a missing document, an answer without an ETag or an
// unreachable server, the mapping counts as valid, so a passing fault does not call for a new
// index.
TEST(MetadataSwissKnifeIndexMapping, ValidityComparesTheRevisionWithTheETag) {
  ZQ_NEED_COUCH();
  MetadataSwissKnife knife = Knife();
  ScratchDatabase db("mapping_valid");
  ScratchDatabase none("mapping_valid_none");
  ASSERT_TRUE(PutDocument(db.name(), IndexMappingId(), R"({"version":"5.0","metadatamapping":{}})"));
  const std::string revision = Revision(db.name());
  ASSERT_FALSE(revision.empty());
  zqtest::CapturingLog log;
  EXPECT_TRUE(knife.isESProjectIndexMappingValid(db.name(), revision));
  EXPECT_FALSE(knife.isESProjectIndexMappingValid(db.name(), ""));
  // The texts are compared whole: the right revision with something in front of it, or within
  // quotes, does not match.
  EXPECT_FALSE(knife.isESProjectIndexMappingValid(db.name(), "default-" + revision));
  EXPECT_FALSE(knife.isESProjectIndexMappingValid(db.name(), "\"" + revision + "\""));
  EXPECT_TRUE(knife.isESProjectIndexMappingValid(none.name(), "anything"));
  {
    // Once the JSON is decoded, the header reads "2-a"bc" with its outer quotes. It still matches
    // 2-abc, so every quote is taken out, the inner one as well, and not just the pair around the
    // value.
    Fault fault(R"({"method":"HEAD","path":)" + Quoted("/" + db.name() + "/*") +
                R"(,"status":200,"headers":{"ETag":"\"2-a\"bc\""}})");
    EXPECT_TRUE(knife.isESProjectIndexMappingValid(db.name(), "2-abc"));
    EXPECT_FALSE(knife.isESProjectIndexMappingValid(db.name(), ""));
  }
  {
    // This answer is given without an ETag header, so even a revision that is surely wrong passes.
    Fault fault(AnswerSpec("/" + db.name() + "/*", 200, "{}", "HEAD"));
    EXPECT_TRUE(knife.isESProjectIndexMappingValid(db.name(), "anything"));
  }
  MetadataSwissKnife unreachable = Knife(vk::couch::CouchConnectionParameters("http://127.0.0.1:1"));
  EXPECT_TRUE(unreachable.isESProjectIndexMappingValid(db.name(), "anything"));
  // One log spans all the calls above: neither a mismatch nor a server that cannot be reached
  // writes a line.
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
