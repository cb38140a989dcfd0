// A project's own metadata mapping, merged into the mapping of its index.
#include <algorithm>
#include <string>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;
using Map = vk::vkVariant::vkVariantMapImpl;

namespace {

// Adapts the index mapping template to a project's "indexmapping" document and tells later whether
// an index still matches that document. customizeProjectMapping fetches and checks the document,
// then customizeMappingRecurse merges its description into the "metadata" node of the caller's
// map. The document's revision links the two halves: it is handed out on customization, and
// isESProjectIndexMappingValid compares it with the document's current ETag.
const char kStringMappingResource[] = ":/es/string_mapping.json";

std::string IndexMappingDocumentId() { return std::string(kProjectDocumentPrefix) + ":indexmapping"; }

// Entries of the same name are overwritten, the other entries of the target stay.
void AssignAll(const Map& source, Map& target) {
  for (const auto& entry : source) target[entry.first] = entry.second;
}

// Merges the description `source` into the mapping `target`. A node with a
// "properties" object is a structure, merged property by property; otherwise its
// "type" makes it a leaf: "string" takes the string field mapping, any other type is
// taken as the field mapping itself. Problems are warned about and leave the node
// out; nothing fails.
void customizeMappingRecurse(const std::string& label, const std::string& database, const Map& source, Map& target,
                             const Map& stringMapping) {
  // Leaves the target as it was. If the caller had just created it empty, the caller removes it
  // again.
  if (source.empty()) return;
  const auto properties = source.find("properties");
  // A "properties" entry that is not an object does not count as a structure; the node is then
  // judged by its "type".
  if (properties != source.end() && properties->second.isMap()) {
    Map& targetProperties = target.editAsType<Map>("properties", Map());
    // Settings beside "properties" are taken over as they are. "properties" itself is left out
    // because copying it would replace the template's own properties instead of merging with them.
    for (const auto& entry : source) {
      if (entry.first != "properties") target[entry.first] = entry.second;
    }
    for (const auto& property : properties->second.asMap()) {
      const std::string& name = property.first;
      if (!property.second.isMap()) {
        vk::vkWarning() << "Invalid property definition for '" << name << "' for project " << database;
        continue;
      }
      // Fetched before the recursion, so a property the template already describes is extended and
      // not replaced.
      Map& targetProperty = targetProperties.editAsType<Map>(name, Map());
      // The label only serves the warnings and grows with the depth, as in
      // "metadatamapping/properties/title".
      customizeMappingRecurse(label + "/properties/" + name, database, property.second.asMap(), targetProperty,
                              stringMapping);
      // Still empty means that neither the template nor the description gave a mapping. The entry
      // is dropped so that no empty field definition reaches the index.
      if (targetProperty.empty()) {
        vk::vkWarning() << "Fail to generate mapping for property '" << name << "'";
        targetProperties.erase(name);
      }
    }
    // The same clean-up one level up: an emptied structure can in turn be dropped by its caller.
    if (targetProperties.empty()) target.erase("properties");
    return;
  }
  const auto type = source.find("type");
  if (type == source.end()) {
    vk::vkWarning() << "customizeMappingRecurse Unexpected json object content '" << label
                    << "' expect a 'properties' or 'type' field";
    return;
  }
  const std::string typeText = type->second.toString();
  // For "string" the other fields of the description are ignored; the resource alone supplies the
  // mapping. A "long" with further settings is copied whole, and an empty type changes nothing.
  if (typeText == "string") {
    AssignAll(stringMapping, target);
  } else if (!typeText.empty()) {
    AssignAll(source, target);
  }
}

}  // namespace

// True means `mapping` can be used, either customized or, when the document does not exist,
// unchanged. False makes createESIndex fall back to the plain template. `revision` is set only
// once the version has been accepted, and stays as passed in on a 404.
bool MetadataSwissKnife::customizeProjectMapping(const std::string& database, Map& mapping, std::string& revision) {
  const std::string documentId = IndexMappingDocumentId();
  Map document;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDocumentUrl(database, documentId),
                            document, result, nullptr)) {
    return result.getStatusCode() == 404;  // no document: the template serves as it is
  }
  if (result.getStatusCode() != 200) return false;
  if (document.value<std::string>("version", std::string()) != "5.0") {
    vk::vkWarning() << "Version of " << documentId << " is invalid " << database;
    return false;
  }
  // createESIndex passes this to addRiver, for the later comparison in
  // isESProjectIndexMappingValid.
  revision = document.value<std::string>("_rev", std::string());

  const auto metadataMapping = document.find("metadatamapping");
  if (metadataMapping == document.end()) {
    vk::vkWarning() << "Field 'metadatamapping' is missing in indexmapping document " << database;
    return false;
  }
  if (!metadataMapping->second.isMap()) {
    vk::vkWarning() << "Invalid 'metadatamapping' field in indexmapping document " << database;
    return false;
  }
  // Points into the caller's map, so the merge below edits `mapping` in place.
  vk::vkVariant* target = mapping.findPathImpl("mappings/morvantadocument/properties/metadata", '/', false, nullptr);
  if (!target || !target->isMap()) {
    vk::vkWarning() << "Invalid index mapping template";
    return false;
  }
  std::string stringMappingText;
  if (!ReadScriptText(kStringMappingResource, stringMappingText)) {
    vk::vkCritical() << "Internal error: missing resource " << kStringMappingResource;
    return false;
  }
  Map stringMapping;
  if (!vk::json::Json2Variant::Convert(stringMappingText, stringMapping)) {
    vk::vkCritical() << "Internal error: corrupted resource " << kStringMappingResource;
    return false;
  }
  // Done after every check, so each false return above leaves `mapping` unmodified. Nodes that are
  // skipped with a warning do not turn the result into a failure.
  customizeMappingRecurse("metadatamapping", database, metadataMapping->second.asMap(), target->asMap(),
                          stringMapping);
  return true;
}

// Answers false only when the document was reached and its revision differs. A missing document, a
// failed request or an absent ETag all give true, so an unreachable server does not make an index
// look outdated.
bool MetadataSwissKnife::isESProjectIndexMappingValid(const std::string& database,
                                                      const std::string& mappingRevision) {
  helpers::HttpResult result;
  if (!helpers::HttpHead(*getCouchDbConnection(),
                         mImpl->couchDbParameters.toDocumentUrl(database, IndexMappingDocumentId()), result, nullptr) ||
      result.getStatusCode() != 200) {
    return true;
  }
  const std::string* etag = result.findHeader("etag");
  if (!etag) return true;
  std::string revision = *etag;
  // CouchDB sends the revision between quotes: "3-abc" must become 3-abc before it can equal a
  // stored revision.
  revision.erase(std::remove(revision.begin(), revision.end(), '"'), revision.end());
  return revision == mappingRevision;
}

}  // namespace deployment
}  // namespace zq
