// CouchDB replications: one-time ones through "_replicate", permanent ones as
// documents of "_replicator".
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <string>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Qt.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;

namespace {

// CouchDB answers a one-time replication only once it has finished.
const int kPunctualReplicationTimeoutSec = 900;

// Serves both as the database that new documents are posted to and as the database part of a
// replication document's URL.
const char kReplicatorDatabase[] = "_replicator";

// The request fields shared by one-time replications and replication documents.
QVariantMap ReplicationBody(const vk::Url& remote, const std::string& localDatabase, bool pull,
                            const std::string& filter, bool continuous) {
  // The remote side is a full URL, while the local side is a bare name, which CouchDB resolves on
  // the server that receives the request.
  const QString remoteText = QString::fromStdString(remote.toEncodedUrl());
  const QString localText = QString::fromStdString(localDatabase);
  QVariantMap body;
  body["cancel"] = false;
  body["continuous"] = continuous;
  // With this off, a replication towards a missing database fails instead of creating it.
  body["create_target"] = false;
  body["source"] = pull ? remoteText : localText;
  body["target"] = pull ? localText : remoteText;
  // The field is left out when there is no filter, so that CouchDB does not look for a filter
  // function with an empty name.
  if (!filter.empty()) body["filter"] = QString::fromStdString(filter);
  return body;
}

std::string ToJson(const QVariantMap& body) {
  std::string text;
  vk::json::Json2Qt::Convert(body, text);
  return text;
}

// An active task's sequence: a non-negative integer, or a text read as an unsigned
// number; anything else (a CouchDB 2 sequence text such as "12-g1AA...") gives 0.
unsigned long ReadSequence(const vk::vkVariant& value) {
  if (value.type() == vk::vkVariant::Integer) return value.toInteger() < 0 ? 0 : value.toInteger();
  unsigned long sequence = 0;
  if (const std::string* text = value.stringPtr()) {
    // The reset makes a failed parse give 0 whatever parseVal left in the variable.
    if (!vk::vkStringUtils::parseVal(*text, sequence)) sequence = 0;
  }
  return sequence;
}

}  // namespace

// Blocks the caller until CouchDB has finished the copy or the request times out, since the
// request asks for a non-continuous replication.
bool MetadataSwissKnife::punctualReplication(const vk::Url& remote, const std::string& localDatabase, bool pull,
                                             const std::string& filter) {
  const std::string body = ToJson(ReplicationBody(remote, localDatabase, pull, filter, false));
  helpers::ConnectionParameters parameters;
  // Set for this request alone; the other requests here pass no parameters.
  parameters.requestTimeoutSec = kPunctualReplicationTimeoutSec;
  helpers::HttpResult result;
  const bool done = helpers::HttpPostJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDatabaseUrl("_replicate"),
                                          body.data(), body.size(), 200, result, &parameters);
  if (!done) vk::vkCritical() << "Fail to run punctual replication " << result.getErrorText();
  return done;
}

// Stores a continuous replication under a fixed id. Calling it again with the same id replaces the
// earlier document, so changed settings take effect.
bool MetadataSwissKnife::createPermanentReplication(const std::string& id, const vk::Url& remote,
                                                    const std::string& localDatabase, const std::string& role,
                                                    bool pull, const std::string& filter) {
  // A replication document cannot be replaced in place: the old one goes first. When
  // that fails, the POST below fails on the conflict and says so.
  destroyPermanentReplication(id);

  QVariantMap document = ReplicationBody(remote, localDatabase, pull, filter, true);
  // The id is chosen by the caller rather than by CouchDB, which lets destroyPermanentReplication
  // and getPermanentReplicationInfo find the document later.
  document["_id"] = QString::fromStdString(id);
  QVariantMap userContext;
  // CouchDB runs the replication's local side with the roles given in user_ctx.
  userContext["roles"] = QStringList{QString::fromStdString(role)};
  document["user_ctx"] = userContext;
  const std::string body = ToJson(document);

  helpers::HttpResult result;
  const bool stored =
      helpers::HttpPostJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDatabaseUrl(kReplicatorDatabase),
                            body.data(), body.size(), 201, result, nullptr);
  if (!stored) {
    vk::vkCritical() << "Fail to create replication link " << result.getErrorText() << " "
                     << result.getLoggableAnswerText();
  }
  return stored;
}

// Reads the document first, because CouchDB accepts a deletion only with the current revision.
bool MetadataSwissKnife::destroyPermanentReplication(const std::string& id) {
  const vk::Url url = mImpl->couchDbParameters.toDocumentUrl(kReplicatorDatabase, id);
  vk::vkVariant::vkVariantMapImpl document;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(*getCouchDbConnection(), url, document, result, nullptr)) {
    // An absent document counts as success, so creating a replication for the first time passes
    // through here without trouble. Any other failure gives false.
    return result.getStatusCode() == 404;
  }
  vk::vkVariant::vkVariantMapImpl deletion;
  deletion["_id"] = id;
  // If the document changes between the read and this write, the revision is stale, CouchDB
  // answers 409 and the result is false.
  deletion["_rev"] = document.value<std::string>("_rev", std::string());
  deletion["_deleted"] = true;
  helpers::HttpResult deletionResult;
  // The call's own result is ignored because more than one status means success; the status is
  // judged below.
  helpers::HttpPutJson(*getCouchDbConnection(), url, deletion, 0, deletionResult, nullptr);
  // A document write answers 201 (202 when the cluster has not confirmed it yet);
  // each means the replication document is deleted.
  const int status = deletionResult.getStatusCode();
  return status == 200 || status == 201 || status == 202;
}

// The return value tells whether the state could be read, not whether the replication is healthy:
// a missing document and a failed replication both return true, with notFound or inError set. A
// state other than "triggered" and "error", an absent one included, sets only errorText.
bool MetadataSwissKnife::getPermanentReplicationInfo(const std::string& id, bool& notFound, bool& inError,
                                                     std::string& errorText, unsigned long* checkpointedSequence) {
  // Every output is reset first, so the early returns leave no values from a previous call.
  notFound = false;
  inError = false;
  errorText.clear();
  if (checkpointedSequence) *checkpointedSequence = 0;

  vk::vkVariant::vkVariantMapImpl document;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDocumentUrl(kReplicatorDatabase, id),
                            document, result, nullptr)) {
    notFound = result.getStatusCode() == 404;
    return notFound;
  }

  const std::string state = document.value<std::string>("_replication_state", std::string());
  if (state == "triggered") {
    // The task list is needed only for the sequence, so a caller that passes null saves the second
    // request.
    if (!checkpointedSequence) return true;
    // CouchDB lists a continuous replication under its id plus a suffix: "abc" in the document is
    // "abc+continuous" among the tasks.
    const std::string taskId = document.value<std::string>("_replication_id", std::string()) + "+continuous";
    vk::vkVariant::vkVariantListImpl tasks;
    helpers::HttpResult tasksResult;
    if (!helpers::HttpGetJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDatabaseUrl("_active_tasks"), tasks,
                              tasksResult, nullptr)) {
      errorText = "Fail to retrieve couchdb active task list";
      return false;
    }
    for (const vk::vkVariant& task : tasks) {
      const vk::vkVariant::vkVariantMapImpl* fields = task.mapPtr();
      if (!fields || fields->value<std::string>("replication_id", std::string()) != taskId) continue;
      auto sequence = fields->find("checkpointed_source_seq");
      // When no task matches, or the task has no such field, the sequence stays 0 and the call
      // still succeeds.
      if (sequence != fields->end()) *checkpointedSequence = ReadSequence(sequence->second);
      break;
    }
    return true;
  }
  if (state == "error") {
    inError = true;
    // The reason may quote the remote address with its password, and callers log it.
    errorText = helpers::MaskUrlPasswords(document.value<std::string>("_replication_state_reason", std::string()));
    return true;
  }
  errorText = "Unknown replication status" + state;
  return true;
}

}  // namespace deployment
}  // namespace zq
