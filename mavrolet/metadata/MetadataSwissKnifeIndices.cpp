// Elasticsearch indices: listing, removal with a wait for the disappearance, checks,
// refresh and creation from the templates of the resource bundle.
#include <cstdint>
#include <string>
#include <vector>

#include "mavrolet/metadata/CouchDbNamePattern.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;
using Map = vk::vkVariant::vkVariantMapImpl;

namespace {

// Manages Elasticsearch indices together with the river of the same name that feeds each one.
// Creation tries a customized mapping, then the plain template, and adds the river last; if no
// complete pair results, both are removed. A removal sends a DELETE and then polls with HEAD
// requests until a 404 shows that the resource is gone or the time is up. addIndex and
// isESIndexExists rely on a version stored in the index settings to recognize an index of the
// expected kind.
const int kDeletionTimeoutMs = 5000;
// Pause between two HEAD requests; a 5000 ms time-out thus allows about 50 of them at most.
const int kDeletionPollMs = 100;
// The index that holds the rivers. ListKeys hides it, so it does not show up among the ordinary
// indices.
const char kRiverIndex[] = "_river";

// Elapsed time since the DELETE was answered; a clock never started has expired.
class DeletionClock {
 public:
  // Calling it again restarts the measure.
  void start() {
    mStartMs = vk::vkSystemUtils::GetTimeBaseMs();
    mStarted = true;
  }
  // The comparison is strict: with a time-out of 5000, exactly 5000 ms is still in time and 5001
  // is not.
  bool expired(int timeoutMs) const {
    return !mStarted || vk::vkSystemUtils::GetTimeBaseMs() - mStartMs > timeoutMs;
  }

 private:
  int64_t mStartMs = 0;
  bool mStarted = false;
};

// The check of the removals, which are logged when they fail: `kind` is "index" or
// "river".
bool AcceptedForRemoval(const std::string& name, const char* kind) {
  // Checked before any URL is built, so a bad name never reaches a DELETE.
  if (IsValidIndexName(name)) return true;
  vk::vkCritical() << "Invalid " << kind << " name " << name;
  return false;
}

// True once a HEAD of the resource answers 404. The clock is read only after a 200,
// so the last HEAD may go out just before the deadline.
bool WaitForHttpResourceDeletion(vk::http::HttpConnection& connection, const vk::Url& resource,
                                 const DeletionClock& clock, int timeoutMs) {
  // A time-out of zero or less means "do not wait": success is reported without a single HEAD.
  if (timeoutMs < 1) return true;
  for (;;) {
    helpers::HttpResult result;
    // The helper's result is ignored, since the 404 hoped for here is no success to it; only the
    // status is used.
    helpers::HttpHead(connection, resource, result, nullptr);
    const int status = result.getStatusCode();
    if (status == 404) return true;
    // Any other answer, or none, ends the wait at once, as it tells nothing about the deletion.
    if (status != 200) {
      vk::vkCritical() << "Error while waiting for index destruction, head return " << status;
      return false;
    }
    if (clock.expired(timeoutMs)) {
      vk::vkCritical() << "Error while waiting for index destruction, timeout";
      return false;
    }
    vk::vkThread::msleep(kDeletionPollMs);
  }
}

// The keys of the object at `path` of the answer to a GET, in map order, except
// "_river". False when the GET failed or the path holds no object.
bool ListKeys(vk::http::HttpConnection& connection, const vk::Url& url, const char* path,
              std::vector<std::string>& names) {
  // Names are appended; the callers clear the list if asked to.
  Map answer;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(connection, url, answer, result, nullptr)) return false;
  const vk::vkVariant* object = answer.findPathImpl(path, '/', false, nullptr);
  if (!object || !object->isMap()) return false;
  for (const auto& entry : object->asMap()) {
    if (entry.first != kRiverIndex) names.push_back(entry.first);
  }
  return true;
}

// The version setting an index of that kind carries, as the settings answer holds
// it ("" for another kind or when missing).
std::string VersionSetting(const Map& settings, const std::string& index, MetadataSwissKnife::IndexType type) {
  // Only two kinds carry a version, each under its own key.
  const char* key = type == MetadataSwissKnife::ProjectIndex ? "/settings/index/projectversion"
                    : type == MetadataSwissKnife::AssetIndex ? "/settings/index/assetdbversion"
                                                             : nullptr;
  if (!key) return std::string();
  // The settings answer is keyed by index name, so for the index "demo" and a project the path is
  // "demo/settings/index/projectversion".
  return settings.getValuePath((index + key).c_str(), vk::vkVariant()).toString();
}

// A POST whose answer must report no failed shard (a missing count counts as one).
bool PostOnEveryShard(vk::http::HttpConnection& connection, const vk::Url& url) {
  helpers::HttpResult result;
  if (!helpers::HttpPost(connection, url, std::string(), 200, result, nullptr)) return false;
  Map answer;
  // The conversion result is not tested: without a count in the answer the default of 1 applies
  // and the call reports failure.
  vk::json::Json2Variant::Convert(result.getAnswerText(), answer);
  return answer.getValuePath("_shards/failed", vk::vkVariant(1)).toInteger() == 0;
}

}  // namespace

// Uses the statistics answer, whose "indices" object has one key per index.
bool MetadataSwissKnife::getAllESIndices(std::vector<std::string>& indices, bool clear) {
  if (clear) indices.clear();
  return ListKeys(*getElasticSearchConnection(),
                  mImpl->elasticSearchParameters.toUrl(std::vector<std::string>{"_stats", "docs"}), "indices",
                  indices);
}

// Each river is a mapping type of the "_river" index, so the keys of its mappings are the river
// names.
bool MetadataSwissKnife::getAllESRivers(std::vector<std::string>& rivers, bool clear) {
  if (clear) rivers.clear();
  return ListKeys(*getElasticSearchConnection(),
                  mImpl->elasticSearchParameters.toUrl(std::vector<std::string>{kRiverIndex, "_mapping"}),
                  "_river/mappings", rivers);
}

// True once the index is gone, or right after an accepted DELETE when timeoutMs is below 1. An
// index that did not exist also counts as removed.
bool MetadataSwissKnife::removeESIndex(const std::string& index, int timeoutMs) {
  if (!AcceptedForRemoval(index, "index")) return false;
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::Url url = mImpl->elasticSearchParameters.toUrl(std::vector<std::string>{index});
  helpers::HttpResult result;
  helpers::HttpDelete(connection, url, result, nullptr);
  // A 404 is let through: the first HEAD of the wait will then normally confirm it.
  if (result.getStatusCode() != 200 && result.getStatusCode() != 404) {
    vk::vkCritical() << "Cannot delete index: " << result.getStatusCode() << " " << result.getErrorText();
    return false;
  }
  DeletionClock clock;
  // Started after the answer, so a slow DELETE does not use up the waiting time.
  clock.start();
  return WaitForHttpResourceDeletion(connection, url, clock, timeoutMs);
}

// Same scheme as removeESIndex, for the entry below "_river", with a second wait for the sequence
// document.
bool MetadataSwissKnife::removeESRiver(const std::string& river, int timeoutMs) {
  if (!AcceptedForRemoval(river, "river")) return false;
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::Url url = mImpl->elasticSearchParameters.toUrl(std::vector<std::string>{kRiverIndex, river});
  vk::vkDebug("es") << "Delete es river " << url.toDisplayableUrl();
  helpers::HttpResult result;
  helpers::HttpDelete(connection, url, result, nullptr);
  if (result.getStatusCode() != 200 && result.getStatusCode() != 404) {
    vk::vkCritical() << "Cannot delete river: " << result.getStatusCode() << " " << result.getErrorText();
    return false;
  }
  // The river may write its sequence once more while it stops: wait for that
  // document too, within the same time-out.
  DeletionClock clock;
  clock.start();
  // Both waits share one clock. If the first takes 4800 of 5000 ms, about 200 remain for the
  // second; if the first fails, the second is not tried.
  return WaitForHttpResourceDeletion(connection, url, clock, timeoutMs) &&
         WaitForHttpResourceDeletion(
             connection, mImpl->elasticSearchParameters.toUrl(std::vector<std::string>{kRiverIndex, river, "_seq"}),
             clock, timeoutMs);
}

// Removes the river before the index, so that nothing goes on feeding an index being deleted.
bool MetadataSwissKnife::deleteESIndex(const std::string& index) {
  // Refused once for both removals.
  if (!AcceptedForRemoval(index, "index")) return false;
  // Two separate variables instead of one && expression: the index removal must run even when the
  // river's failed.
  const bool riverRemoved = removeESRiver(index, kDeletionTimeoutMs);
  const bool indexRemoved = removeESIndex(index, kDeletionTimeoutMs);
  return riverRemoved && indexRemoved;
}

// True only if both the river's "_meta" document and the index answer 200 and, for a known type,
// the version matches. `mappingRevision` may be null; otherwise it is always written, and can hold
// a revision even when the result is false.
bool MetadataSwissKnife::isESIndexExists(const std::string& index, std::string* mappingRevision, IndexType type) {
  if (!IsValidIndexName(index)) {
    // Emptied so that the caller does not keep a revision from an earlier call.
    if (mappingRevision) mappingRevision->clear();
    return false;
  }
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::elasticsearch::ESConnectionParameters& es = mImpl->elasticSearchParameters;
  const vk::Url metaUrl = es.toUrl(std::vector<std::string>{kRiverIndex, index, "_meta"});
  helpers::HttpResult metaResult;
  bool metaFound;
  // A HEAD is enough when only existence matters; the body is fetched just to read the revision.
  if (!mappingRevision) {
    metaFound = helpers::HttpHead(connection, metaUrl, metaResult, nullptr);
  } else {
    Map meta;
    metaFound = helpers::HttpGetJson(connection, metaUrl, meta, metaResult, nullptr);
    *mappingRevision = meta.getValuePath("_source/couchdb/mappingrevision", vk::vkVariant()).toString();
  }
  helpers::HttpResult indexResult;
  const bool indexFound =
      helpers::HttpHead(connection, es.toUrl(std::vector<std::string>{index}), indexResult, nullptr);
  if (!metaFound || !indexFound || metaResult.getStatusCode() != 200 || indexResult.getStatusCode() != 200) {
    return false;
  }
  // Zero asks for no particular kind, which saves the settings request.
  if (type == 0) return true;

  Map settings;
  helpers::HttpResult settingsResult;
  if (!helpers::HttpGetJson(connection, es.toUrl(std::vector<std::string>{index, "_settings"}), settings,
                            settingsResult, nullptr)) {
    return false;
  }
  // Here the exact version counts, unlike in addIndex. An index with an older or missing version
  // is reported as not existing.
  switch (type) {
    case ProjectIndex: return VersionSetting(settings, index, type) == "5.0";
    case AssetIndex: return VersionSetting(settings, index, type) == "2.0";
    default: return true;
  }
}

// Clears the caches first and refreshes only if that succeeded on every shard.
bool MetadataSwissKnife::forceRefreshESIndex(const std::string& index) {
  if (!IsValidIndexName(index)) return false;
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::elasticsearch::ESConnectionParameters& es = mImpl->elasticSearchParameters;
  return PostOnEveryShard(connection, es.toUrl(std::vector<std::string>{index, "_cache", "clear"})) &&
         PostOnEveryShard(connection, es.toUrl(std::vector<std::string>{index, "_refresh"}));
}

// Creates the index, or accepts one that is already there and carries a version for this type. The
// existing one keeps its mapping, so `creationBody` has no effect in that case.
bool MetadataSwissKnife::addIndex(const std::string& index, const std::string& creationBody, IndexType type) {
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::elasticsearch::ESConnectionParameters& es = mImpl->elasticSearchParameters;
  const vk::Url url = es.toUrl(std::vector<std::string>{index});
  helpers::HttpResult head;
  // Success of the HEAD means the index exists, and the settings decide whether it can be
  // accepted.
  if (helpers::HttpHead(connection, url, head, nullptr)) {
    Map settings;
    helpers::HttpResult result;
    if (!helpers::HttpGetJson(connection, es.toUrl(std::vector<std::string>{index, "_settings"}), settings, result,
                              nullptr)) {
      vk::vkCritical() << "Http error while checking version during index creation of " << index;
      return false;
    }
    // Any version will do: an existing index is never changed here.
    if (VersionSetting(settings, index, type).empty()) {
      // Without the version it may belong to something else, so it is neither used nor replaced.
      vk::vkCritical() << "Index already exists but is not versioned " << index;
      return false;
    }
    return true;
  }
  // Only a clear 404 permits creation. After a server error or no answer at all, the state of the
  // index is unknown.
  if (head.getStatusCode() != 404) {
    vk::vkCritical() << "Http error while creating index " << index << " (" << head.getStatusCode() << ") "
                     << head.getErrorText();
    return false;
  }
  vk::vkDebug("es") << "Add index " << index << " with mapping " << creationBody;
  helpers::HttpResult result;
  if (!helpers::HttpPutJson(connection, url, creationBody.data(), creationBody.size(), 200, result, nullptr)) {
    vk::vkCritical() << "addIndex Put error: " << result.getStatusCode() << " " << result.getErrorText() << " "
                     << result.getLoggableAnswerText();
    return false;
  }
  return true;
}

// Returns true only when both index and river exist. With `recreate` false an existing versioned
// index is accepted through addIndex; with true the old pair is removed first, so a new mapping
// can take effect.
bool MetadataSwissKnife::createESIndex(const std::string& database, IndexType type, bool recreate) {
  const char* resource = type == ProjectIndex ? ":/es/indextemplate.json"
                         : type == AssetIndex ? ":/assets/indextemplate.json"
                                              : nullptr;
  // Stops before any request, since there is no template to build from.
  if (!resource) {
    vk::vkCritical() << "Unsupported index type " << int(type);
    return false;
  }
  std::string templateText;
  if (!ReadScriptText(resource, templateText)) {
    vk::vkCritical() << "Internal error: missing resource " << resource;
    return false;
  }
  Map indexTemplate;
  if (!vk::json::Json2Variant::Convert(templateText, indexTemplate)) {
    vk::vkCritical() << "Internal error: invalid resource " << resource;
    return false;
  }
  // The results are not looked at: if the old index survives, addIndex meets it and applies its
  // own checks.
  if (recreate) {
    removeESRiver(database, kDeletionTimeoutMs);
    removeESIndex(database, kDeletionTimeoutMs);
  }

  std::string revision;
  Map customized;
  if (type == ProjectIndex) {
    // A copy, because the untouched template is needed again if the customized mapping fails.
    customized = indexTemplate;
    if (!customizeProjectMapping(database, customized, revision)) {
      vk::vkWarning() << "Fail to customize index mapping of project " << database;
      // An empty map is the sign to skip the customized attempt and go straight to the default
      // one.
      customized.clear();
    }
  }
  bool created = false;
  // Also skipped for asset indices, which have no customization.
  if (!customized.empty()) {
    std::string body;
    vk::json::Json2Variant::Convert(customized, body);
    created = addIndex(database, body, type);
    if (created) {
      vk::vkDebug("es") << "Index " << database << " created with customized mapping";
    } else {
      vk::vkWarning() << "Fail to create ES index '" << database << "' with customized mapping " << body;
    }
  }
  // Second chance with the plain template, for instance when Elasticsearch rejects the project's
  // mapping. A faulty project mapping therefore costs the customization, not the index.
  if (!created) {
    std::string body;
    vk::json::Json2Variant::Convert(indexTemplate, body);
    // Never equal to a CouchDB revision, so the index reads as made from the template.
    revision = "default-" + vk::vkSystemUtils::CreateUuid(false);
    // The revision set above replaces one that customizeProjectMapping may have filled in, as that
    // mapping is not the one being used.
    created = addIndex(database, body, type);
    if (created) {
      vk::vkDebug("es") << "Index " << database << " created with default mapping";
    } else {
      vk::vkWarning() << "Fail to create ES index '" << database << "' with default mapping " << body;
    }
  }
  // The river comes after the index it feeds and receives the revision that tells which mapping
  // the index was made with.
  if (created) {
    if (addRiver(database, type, revision)) return true;
    vk::vkCritical() << "Fail to create ES river '" << database << "'";
  }
  // Reached when the index or the river could not be made. River first, as in deleteESIndex; the
  // outcome of the removals does not change the false result.
  removeESRiver(database, kDeletionTimeoutMs);
  removeESIndex(database, kDeletionTimeoutMs);
  return false;
}

}  // namespace deployment
}  // namespace zq
