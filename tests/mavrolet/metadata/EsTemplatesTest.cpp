// The Elasticsearch index templates as the library carries them: the pieces that
// several places share must stay identical, and the values the server reads back.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <string>

#include "vkjson/Json2Variant.h"
#include "vksystem/vkVariant.h"

namespace {

using Map = vk::vkVariant::vkVariantMapImpl;

Map Resource(const char* path) {
  QFile file(QString::fromUtf8(path));
  Map map;
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  EXPECT_TRUE(vk::json::Json2Variant::Convert(file.readAll().toStdString(), map)) << path;
  return map;
}

vk::vkVariant At(const Map& map, const std::string& path) { return map.getValuePath(path.c_str(), vk::vkVariant()); }

TEST(EsTemplates, TheStringFieldMappingIsTheSameEverywhere) {
  const vk::vkVariant stringMapping(Resource(":/es/string_mapping.json"));
  const Map project = Resource(":/es/indextemplate.json");
  const Map asset = Resource(":/assets/indextemplate.json");
  const vk::vkVariant::vkVariantListImpl templates =
      At(project, "mappings/morvantadocument/dynamic_templates").asList();
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(At(templates[0].asMap(), "template_strings/mapping"), stringMapping);
  EXPECT_EQ(At(templates[0].asMap(), "template_strings/match_pattern"), vk::vkVariant("regex"));
  EXPECT_EQ(At(templates[1].asMap(), "template_effectivity/path_match"), vk::vkVariant("effectivity.*"));
  EXPECT_EQ(At(templates[2].asMap(), "template_exclusion/path_match"), vk::vkVariant("exclusion.*"));
  const std::string properties = "mappings/container/properties/";
  for (const char* field : {"desc", "name", "revinfo/properties/comment",
                            "revinfo/properties/revisionhistory/properties/comment"}) {
    EXPECT_EQ(At(asset, properties + field), stringMapping) << field;
  }
  EXPECT_EQ(At(stringMapping.asMap(), "fields/_lc_trigram/copy_to"),
            vk::vkVariant(vk::vkVariant::vkVariantListImpl{"_all_strings._lc_trigram"}));
}

TEST(EsTemplates, BothIndexBodiesShareTheirAnalysisAndCarryTheirVersion) {
  const Map project = Resource(":/es/indextemplate.json");
  const Map asset = Resource(":/assets/indextemplate.json");
  EXPECT_EQ(At(project, "settings/analysis"), At(asset, "settings/analysis"));
  for (const Map* body : {&project, &asset}) {
    EXPECT_EQ(At(*body, "settings/number_of_shards"), vk::vkVariant(10));
    EXPECT_EQ(At(*body, "settings/analysis/char_filter/wildcardcharfilter/pattern"), vk::vkVariant("([\\*\\?])"));
    EXPECT_EQ(At(*body, "settings/analysis/char_filter/wildcardcharfilter/replacement"), vk::vkVariant(" "));
    EXPECT_EQ(At(*body, "settings/analysis/tokenizer/unigram/type"), vk::vkVariant("nGram"));
    EXPECT_EQ(At(*body, "settings/analysis/analyzer/str_index_analyzer_lowercase/tokenizer"), vk::vkVariant("noop"));
    EXPECT_TRUE(At(*body, "settings/analysis/analyzer/str_index_analyzer_lowercase/char_filter").isNull());
    EXPECT_EQ(At(*body, "_default_"), vk::vkVariant(Map{{"index", "not_analyzed"}, {"include_in_all", false}}));
  }
  EXPECT_EQ(At(project, "settings/projectversion"), vk::vkVariant("5.0"));
  EXPECT_EQ(At(asset, "settings/assetdbversion"), vk::vkVariant("2.0"));
  EXPECT_EQ(At(project, "mappings/morvantadocument/properties/metadata"),
            vk::vkVariant(Map{{"dynamic", true}, {"type", "object"}}));
  EXPECT_EQ(At(project, "mappings/morvantadocument/dynamic"), vk::vkVariant(false));
  EXPECT_EQ(At(asset, "mappings/container/dynamic"), vk::vkVariant(false));
  const Map collectors = project.getValuePath("mappings/morvantadocument/properties", vk::vkVariant()).asMap();
  EXPECT_EQ(collectors.at("_all_strings._lc_unigram").asMap().value<std::string>("index_analyzer", ""),
            "str_index_analyzer_lowercase_unigram");
}

}  // namespace
