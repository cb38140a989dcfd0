// Version probes of the servers a site works with.
#include <string>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "vkhttp/HttpConnectionHolder.h"
#include "vkhttp/HttpHelpers.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;

namespace {

// GETs the JSON object at `url`; logs "<probe> <error text>" when that fails.
bool GetAnswer(vk::http::HttpConnection* connection, const vk::Url& url, const char* probe,
               vk::vkVariant::vkVariantMapImpl& answer) {
  // The caller's connection, or one of the probe's own for its one request.
  vk::http::HttpConnectionHolder probeConnection(connection);
  // The log line carries the probe's name and the error text but not the URL that was asked.
  helpers::HttpResult result;
  if (helpers::HttpGetJson(probeConnection.get(), url, answer, result, nullptr)) return true;
  vk::vkCritical() << probe << " " << result.getErrorText();
  return false;
}

// The probes that read "number" inside "version": a "version" that is not an
// object counts as an empty one.
bool ReadVersionNumber(const vk::vkVariant::vkVariantMapImpl& answer, const char* probe, std::string& version) {
  // Lets the lookup below work without a null check: {"version": "7.1"} ends in the same "missing
  // number" refusal as {"version": {}}.
  static const vk::vkVariant::vkVariantMapImpl kNoVersion;
  // Both callers have already checked that "version" is present before they get here.
  const vk::vkVariant::vkVariantMapImpl* versionObject = answer.at("version").mapPtr();
  if (!versionObject) versionObject = &kNoVersion;
  if (versionObject->find("number") == versionObject->end()) {
    vk::vkCritical() << probe << ": json is not valid, missing number in version";
    return false;
  }
  // Only the presence of "number" was checked; an empty string is the default handed to the read.
  version = versionObject->value<std::string>("number", std::string());
  return true;
}

// The body shared by the two CouchDB probes. Here "version" is itself the text, so {"version":
// "1.6.1"} gives "1.6.1" without a nested "number". The probe argument only labels the log lines.
bool GetCouchVersion(vk::http::HttpConnection* connection, const vk::Url& url, const char* probe,
                     std::string& version) {
  version.clear();
  vk::vkVariant::vkVariantMapImpl answer;
  if (!GetAnswer(connection, url, probe, answer)) return false;
  if (answer.find("version") == answer.end()) {
    vk::vkCritical() << probe << ": json is not valid, missing version";
    return false;
  }
  version = answer.value<std::string>("version", std::string());
  return true;
}

}  // namespace

// Reads the nested form: {"version": {"number": "1.7.5"}} gives "1.7.5".
bool MetadataSwissKnife::GetElasticSearchServerVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                                       std::string& version) {
  const char kProbe[] = "GetElasticSearchServerVersion";
  // Cleared before the request, so a failed probe cannot leave the caller with the version of an
  // earlier one.
  version.clear();
  vk::vkVariant::vkVariantMapImpl answer;
  if (!GetAnswer(connection, url, kProbe, answer)) return false;
  if (answer.find("version") == answer.end()) {
    vk::vkCritical() << kProbe << ": json is not valid, missing version";
    return false;
  }
  return ReadVersionNumber(answer, kProbe, version);
}

bool MetadataSwissKnife::GetCouchServerVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                               std::string& version) {
  return GetCouchVersion(connection, url, "GetCouchServerVersion", version);
}

// Same steps as GetCouchServerVersion; the URL passed in decides whether a server or a document
// answers, and the log name tells the two apart.
bool MetadataSwissKnife::GetCouchDocumentVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                                 std::string& version) {
  return GetCouchVersion(connection, url, "GetCouchDocumentVersion", version);
}

bool MetadataSwissKnife::GetFileServerVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                              std::string& version) {
  const char kProbe[] = "GetFileServerVersion";
  version.clear();
  vk::vkVariant::vkVariantMapImpl answer;
  // The other probes fetch the URL as given; this one asks for a script below it.
  if (!GetAnswer(connection, url.toUrl("getversion.cgi"), kProbe, answer)) return false;
  auto versionField = answer.find("version");
  // The end() test must stay first, because the last operand dereferences the iterator. A
  // "version" that is not an object is refused here, so the empty fallback of ReadVersionNumber is
  // not reached from this probe.
  if (versionField == answer.end() || answer.value<std::string>("type", std::string()) != "fileserver" ||
      !versionField->second.isMap()) {
    vk::vkCritical() << kProbe << ": json is not valid, missing version";
    return false;
  }
  return ReadVersionNumber(answer, kProbe, version);
}

}  // namespace deployment
}  // namespace zq
