'use strict';
/*
 * In-memory CouchDB-compatible server for the integration tests.
 *
 * express-pouchdb over PouchDB's memory adapter, behind a thin layer of ours that
 * mends what our client library depends on and lets tests inject faults.
 *
 * Start:
 *   node --unhandled-rejections=warn tests/servers/couch/server.js \
 *        [--port N] [--user NAME] [--password SECRET] [--dir FOLDER]
 * or with the environment (arguments win):
 *   ZQ_COUCH_PORT      port on 127.0.0.1; 0 (the default) picks a free one
 *   ZQ_COUCH_USER      admin user (required)
 *   ZQ_COUCH_PASSWORD  admin password (required; prefer the environment, since
 *                      arguments are visible to every user of the machine)
 *   ZQ_COUCH_DIR       working folder (required, created if missing; the server
 *                      writes config.json and log.txt there, and empty folders
 *                      for database names holding "/")
 * When it listens it prints one line on stdout: "ready <port>".
 *
 * Every request, the control API's included, must carry HTTP Basic credentials
 * equal to the configured ones, or the session cookie that POST /_session gives
 * for them (CouchDB's cookie login, {"name" or "username","password"} in JSON; the cookie
 * holds a secret made at start); anything else gets 401 {"error":"unauthorized"}.
 * Behind that check the server runs as CouchDB's "admin party" (every request
 * is an admin), so no request is ever refused for rights.
 *
 * Mended against CouchDB's behaviour:
 *   - GET and HEAD of a document carry ETag: the quoted revision;
 *   - "/" is kept in database names (sent as %2F in the path);
 *   - DELETE of a document without ?rev= (or If-Match) answers 409 conflict,
 *     DELETE of a database that does not exist 404; no other answer has an ETag;
 *   - GET / carries "couchdb":"Welcome" and "version";
 *   - an unhandled promise rejection or uncaught exception is logged on stderr
 *     and the server keeps running;
 *   - replications whose source or target is a full URL use the HTTP adapter
 *     (local names stay in memory), with the URL's user info percent-decoded;
 *   - GET /_active_tasks lists the continuous replications of "_replicator"
 *     documents: {"type":"replication","doc_id","replication_id" (the
 *     document's _replication_id + "+continuous"),"continuous":true,
 *     "checkpointed_source_seq" (an integer),"source","target" (no passwords),
 *     "docs_read","docs_written",...}.
 *   - POST /db/_bulk_get with an empty "docs" list answers {"results":[]}
 *     (express-pouchdb never answers it);
 *   - GET and POST /db/_changes carry "pending", the number of changes after its
 *     "last_seq";
 *   - GET /db carries "doc_del_count", the number of deleted documents.
 * "_replicator" documents get "_replication_id" and "_replication_state"
 * ("triggered", later "completed" or "error" with "_replication_state_reason").
 *
 * Control API (JSON in and out; paths are matched as sent, percent-encoded,
 * without the query; a pattern is a glob where "*" stands for any characters):
 *   GET    /_zqtest                 {"ok":true}
 *   POST   /_zqtest/faults          add a fault; body:
 *            {"method":"GET"|"*" (default "*"), "path":"/db_1/*" (required),
 *             "status":500, "body":{...} or "text" (default {"error":"injected",
 *             "reason":"forced by the test"}), "headers":{...},
 *             "host":"name:port" (only requests whose Host header is exactly
 *             this: a test that reaches the server under a name of its own, such
 *             as "localhost", changes no answer other tests get),
 *             "delay_ms":N (wait first; without status or drop the request then
 *             goes on normally), "drop":true (close the connection without an
 *             answer), "times":N (matches before it removes itself; default:
 *             until removed), "body_bytes":N (with "status": instead of "body",
 *             N bytes of "x" announced in Content-Length), "endless_body":true
 *             (with "status": a chunked body of "x" that never ends; it stops when
 *             the client closes the connection), "filler_prefix":"text" (with
 *             "body_bytes" or "endless_body": sent before the "x", such as
 *             "{\"rows\":[{\"id\":\"" for a view row without end; the
 *             Content-Length counts it too)}
 *            -> 201 {"ok":true,"id":"<fault id>"}
 *   GET    /_zqtest/faults          the active faults
 *   DELETE /_zqtest/faults/<id>     remove one fault (404 when unknown)
 *   DELETE /_zqtest/faults          remove all faults
 *   GET    /_zqtest/log[?path=GLOB&method=M]
 *            the request log, oldest first: [{"seq","method","path","query",
 *            "status" (0: no answer was sent),"dropped","user","content_type",
 *            "if_match","client_port" (the same for requests of one kept-alive
 *            connection),"body" (text, cut at 1 MiB),"ms"}]; control requests are
 *            not logged; the log keeps the last 20000 requests
 *   DELETE /_zqtest/log             clear the log
 *   POST   /_zqtest/replication_error {"id":"<_replicator doc id>","reason":"..."}
 *            stops that document's replication and from then on shows the
 *            document in the "error" state with that reason, until the
 *            replicator starts a new replication for that id
 *   POST   /_zqtest/reset           remove all faults, the log and forced errors
 * Parallel tests share one server: each test puts its unique names into its
 * patterns and removes its own faults by id; reset is for whole-run tooling.
 *
 * Known gaps: cancelling a replication through POST /_replicate and "doc_ids"
 * are ignored; a replication creates a missing URL target even with
 * "create_target": false.
 */

const fs = require('fs');
const path = require('path');
const http = require('http');
const Module = require('module');
// By its path: the server runs in the npm context of its own folder.
const {readSettings, globToRegExp, basicCredentials, sameText, findFault, makeFault} =
  require('../common/control.js');

// ---------------------------------------------------------------- settings

let settings;
try {
  settings = readSettings(process.argv.slice(2), process.env, 'ZQ_COUCH', 'admin user');
} catch (err) {
  process.stderr.write('couch test server: ' + err.message + '\n');
  process.exit(2);
}

fs.mkdirSync(settings.dir, {recursive: true});
process.chdir(settings.dir);

process.on('unhandledRejection', (reason) => {
  process.stderr.write('couch test server: unhandled rejection: ' + describeError(reason) + '\n');
});
process.on('uncaughtException', (err) => {
  process.stderr.write('couch test server: uncaught exception: ' + describeError(err) + '\n');
});

function describeError(err) {
  if (err && err.stack) return err.stack;
  try {
    return JSON.stringify(err);
  } catch (e) {
    return String(err);
  }
}

// ------------------------------------------------- database names with "/"

// express-pouchdb turns database names into safe file names, which drops "/".
// In memory nothing is a file, so names that CouchDB accepts are kept as they
// are; anything else still goes through the original cleaning (so no name can
// reach outside the working folder when a folder is made for it).
const kCouchDbName = /^(?:[a-z][a-z0-9_$()+/-]*|_users|_replicator|_global_changes)$/;
{
  const cleanFilenamePath = require.resolve('express-pouchdb/lib/clean-filename.js');
  const replacement = new Module(cleanFilenamePath, module);
  replacement.filename = cleanFilenamePath;
  replacement.loaded = true;
  replacement.exports = cleanDbName;
  require.cache[cleanFilenamePath] = replacement;
}

function cleanDbName(name) {
  if (kCouchDbName.test(name)) return name;
  const sanitize = require('sanitize-filename');
  return sanitize(name) || sanitize('__' + name + '__');
}

const express = require('express');
const PouchDB = require('pouchdb-core')
  .plugin(require('pouchdb-adapter-http'))
  .plugin(require('pouchdb-adapter-memory'))
  .plugin(require('pouchdb-replication'))
  .plugin(require('pouchdb-mapreduce'));
const expressPouchDB = require('express-pouchdb');
const {getOrCreateDB} = require('express-pouchdb/lib/create-or-delete-dbs');

// ------------------------------------------------------------- replications

// No adapter is forced: local names open with the memory adapter (the only
// preferred one) and full URLs with the HTTP adapter. Forcing memory as the
// default would open a URL as an empty local database of that name, and the
// replication would silently copy nothing.

// Continuous replications started for "_replicator" documents, by doc id.
const tasks = new Map();
// "_replicator" doc id -> reason, set through the control API.
const forcedErrors = new Map();

function isUrl(text) {
  return typeof text === 'string' && /^https?:\/\//i.test(text);
}

// The URL without its user info, and the decoded credentials, as CouchDB reads them.
function splitCredentials(text) {
  const url = new URL(text);
  const auth = url.username || url.password
    ? {username: decodeURIComponent(url.username), password: decodeURIComponent(url.password)}
    : null;
  url.username = '';
  url.password = '';
  return {url: url.toString().replace(/\/$/, ''), auth};
}

function openEndpoint(endpoint) {
  if (!isUrl(endpoint)) return endpoint;
  const {url, auth} = splitCredentials(endpoint);
  return auth ? new PouchDB(url, {auth}) : new PouchDB(url);
}

function displayEndpoint(endpoint) {
  if (isUrl(endpoint)) return splitCredentials(endpoint).url + '/';
  if (endpoint && typeof endpoint === 'object' && endpoint.url) return displayEndpoint(endpoint.url);
  return String(endpoint);
}

function toInteger(seq) {
  if (typeof seq === 'number' && Number.isFinite(seq)) return Math.trunc(seq);
  const match = /^\d+/.exec(String(seq));
  return match ? Number(match[0]) : 0;
}

// Installed once express-pouchdb has started, so that it runs before the
// rights wrapper that express-pouchdb puts around PouchDB.replicate.
function wrapReplicate() {
  const replicate = PouchDB.replicate;
  PouchDB.replicate = function (source, target, opts, callback) {
    if (typeof opts === 'function') {
      callback = opts;
      opts = {};
    }
    // Behind the credential check every request is an admin, and so is every
    // replication: with the document's user_ctx the rights plugin would ask a
    // URL endpoint for its _security object without credentials and fail.
    const options = Object.assign({}, opts, {userCtx: {name: null, roles: ['_admin']}});
    const replication = replicate.call(this, openEndpoint(source), openEndpoint(target), options, callback);
    // The replicator daemon passes the whole document as the options.
    if (opts && opts._replication_id && opts._id) track(replication, source, target, opts);
    return replication;
  };
}

function track(replication, source, target, doc) {
  forcedErrors.delete(doc._id);
  const now = Math.floor(Date.now() / 1000);
  const task = {
    pid: '<0.' + (tasks.size + 1) + '.0>',
    type: 'replication',
    doc_id: doc._id,
    replication_id: doc._replication_id + (doc.continuous ? '+continuous' : ''),
    continuous: !!doc.continuous,
    source: displayEndpoint(source),
    target: displayEndpoint(target),
    checkpointed_source_seq: 0,
    source_seq: 0,
    docs_read: 0,
    docs_written: 0,
    doc_write_failures: 0,
    missing_revisions_found: 0,
    revisions_checked: 0,
    started_on: now,
    updated_on: now,
  };
  tasks.set(doc._id, {task, replication});
  replication.on('change', (info) => {
    // PouchDB emits "change" after it wrote the checkpoint of the batch.
    task.checkpointed_source_seq = toInteger(info.last_seq);
    task.source_seq = task.checkpointed_source_seq;
    task.docs_read = info.docs_read || 0;
    task.docs_written = info.docs_written || 0;
    task.doc_write_failures = info.doc_write_failures || 0;
    task.updated_on = Math.floor(Date.now() / 1000);
  });
  const forget = () => {
    const entry = tasks.get(doc._id);
    if (entry && entry.replication === replication) tasks.delete(doc._id);
  };
  replication.on('complete', forget);
  replication.on('error', forget);
  // The replicator attaches its own handlers through then/catch; this keeps a
  // rejection nobody waits for from being reported as unhandled.
  if (typeof replication.catch === 'function') replication.catch(() => {});
}

// Stopping the replication makes the replicator write "completed" into the
// document; wait for that write, so that a client reading the document after
// this call gets a revision that stays current.
async function forceReplicationError(docId, reason) {
  forcedErrors.set(docId, reason);
  const entry = tasks.get(docId);
  if (!entry) return;
  tasks.delete(docId);
  // A replication that is between retries may never say it ended: wait a bounded
  // time, so that a slow machine cannot hang the control call.
  const ended = new Promise((resolve) => {
    entry.replication.on('complete', resolve);
    entry.replication.on('error', resolve);
    setTimeout(resolve, 5000);
  });
  entry.replication.cancel();
  await ended;
  const db = await getOrCreateDB(PouchDB, '_replicator');
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    const doc = await db.get(docId).catch(() => null);
    if (!doc || doc._replication_state !== 'triggered') return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// -------------------------------------------------------- log and faults

const kMaxLogEntries = 20000;
const kMaxLoggedBody = 1024 * 1024;
let requestLog = [];
let logSeq = 0;
let faults = [];
let faultSeq = 0;

function rawPath(req) {
  const question = req.url.indexOf('?');
  return question === -1 ? req.url : req.url.slice(0, question);
}

function rawQuery(req) {
  const question = req.url.indexOf('?');
  return question === -1 ? '' : req.url.slice(question + 1);
}

function isControl(req) {
  return rawPath(req) === '/_zqtest' || rawPath(req).startsWith('/_zqtest/');
}

function logRequests(req, res, next) {
  if (isControl(req)) return next();
  const started = Date.now();
  const credentials = basicCredentials(req);
  const entry = {
    seq: ++logSeq,
    method: req.method,
    path: rawPath(req),
    query: rawQuery(req),
    status: 0,
    dropped: false,
    user: credentials ? credentials.user : null,
    content_type: req.headers['content-type'] || null,
    if_match: req.headers['if-match'] || null,
    client_port: req.socket.remotePort,
    body: '',
    ms: 0,
  };
  // Record the body as the handlers read it, without taking it from them.
  const chunks = [];
  let size = 0;
  const emit = req.emit;
  req.emit = function (event, chunk) {
    if (event === 'data' && size < kMaxLoggedBody) {
      chunks.push(chunk);
      size += chunk.length;
    }
    return emit.apply(this, arguments);
  };
  res.on('close', () => {
    entry.status = res.headersSent ? res.statusCode : 0;
    entry.body = Buffer.concat(chunks).subarray(0, kMaxLoggedBody).toString('utf8');
    entry.ms = Date.now() - started;
    requestLog.push(entry);
    if (requestLog.length > kMaxLogEntries) requestLog = requestLog.slice(-kMaxLogEntries);
  });
  req.zqLogEntry = entry;
  next();
}

const kSessionToken = require('crypto').randomBytes(24).toString('hex');

function hasSessionCookie(req) {
  const match = /(?:^|;\s*)AuthSession=([0-9a-f]+)/.exec(req.headers.cookie || '');
  return match !== null && sameText(match[1], kSessionToken);
}

function requireCredentials(req, res, next) {
  if (req.method === 'POST' && rawPath(req) === '/_session') {
    return parseJsonBody(req, res, (err) => {
      const body = (!err && req.body) || {};
      // CouchDB reads "name"; some clients send "username".
      const name = typeof body.name === 'string' ? body.name : body.username;
      if (typeof name === 'string' && typeof body.password === 'string' && sameText(name, settings.user) &&
          sameText(body.password, settings.password)) {
        res.setHeader('Set-Cookie', 'AuthSession=' + kSessionToken + '; Version=1; Path=/; HttpOnly');
        return sendJson(res, 200, {ok: true, name, roles: ['_admin']});
      }
      sendJson(res, 401, {error: 'unauthorized', reason: 'Name or password is incorrect.'});
    });
  }
  const credentials = basicCredentials(req);
  if (hasSessionCookie(req) ||
      (credentials && sameText(credentials.user, settings.user) && sameText(credentials.password, settings.password))) {
    // express-pouchdb would look the user up in _users; behind this check
    // every request is an admin (CouchDB's admin party).
    delete req.headers.authorization;
    delete req.headers.cookie;
    return next();
  }
  sendJson(res, 401, {error: 'unauthorized', reason: 'Name or password is incorrect.'});
}

function injectFaults(req, res, next) {
  const fault = findFault(faults, req.method, rawPath(req), req.headers.host);
  if (!fault) return next();
  const act = () => {
    if (fault.drop) {
      if (req.zqLogEntry) req.zqLogEntry.dropped = true;
      req.socket.destroy();
      return;
    }
    if (fault.status === null) return next();
    const answer = () => {
      for (const [name, value] of Object.entries(fault.headers)) res.setHeader(name, value);
      if (fault.filler_bytes !== null) {
        sendFiller(res, fault.status, fault.filler_prefix, fault.filler_bytes);
      } else if (typeof fault.body === 'string') {
        res.status(fault.status).type('text/plain').send(fault.body);
      } else {
        sendJson(res, fault.status, fault.body);
      }
    };
    // Read the request to its end first, so the connection stays usable.
    if (req.complete) return answer();
    req.on('end', answer);
    req.resume();
  };
  if (fault.delay_ms > 0) setTimeout(act, fault.delay_ms);
  else act();
}

// `prefix`, then `bytes` of "x" (Infinity: without end), written as fast as the
// client reads them.
function sendFiller(res, status, prefix, bytes) {
  const chunk = Buffer.alloc(64 * 1024, 'x');
  let left = bytes;
  res.status(status);
  res.setHeader('Content-Type', 'application/json');
  if (Number.isFinite(bytes)) res.setHeader('Content-Length', String(Buffer.byteLength(prefix) + bytes));
  res.on('close', () => { left = 0; });
  const pump = () => {
    while (left > 0) {
      const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= piece.length;
      if (!res.write(piece)) return res.once('drain', pump);
    }
    if (!res.destroyed) res.end();
  };
  if (prefix && !res.write(prefix)) return res.once('drain', pump);
  pump();
}

function addFault(spec) {
  const fault = makeFault(spec, 'f' + ++faultSeq, () => ({error: 'injected', reason: 'forced by the test'}), true);
  fault.filler_bytes = null;
  if (spec.endless_body || spec.body_bytes !== undefined) {
    const bytes = spec.endless_body ? Infinity : Number(spec.body_bytes);
    if (fault.status === null) throw new Error('"body_bytes" and "endless_body" need a "status"');
    if (bytes !== Infinity && !(Number.isInteger(bytes) && bytes >= 0)) throw new Error('invalid "body_bytes"');
    fault.filler_bytes = bytes;
  }
  fault.filler_prefix = spec.filler_prefix === undefined ? '' : spec.filler_prefix;
  if (typeof fault.filler_prefix !== 'string') throw new Error('invalid "filler_prefix"');
  if (fault.filler_prefix && fault.filler_bytes === null) {
    throw new Error('"filler_prefix" needs "body_bytes" or "endless_body"');
  }
  faults.push(fault);
  return fault;
}

function describeFault(fault) {
  const {regexp, ...rest} = fault;
  return rest;
}

function controlRouter() {
  const router = express.Router();
  router.use(express.json({limit: '1mb'}));
  router.get('/', (req, res) => sendJson(res, 200, {ok: true}));
  router.post('/faults', (req, res) => {
    try {
      sendJson(res, 201, {ok: true, id: addFault(req.body).id});
    } catch (err) {
      sendJson(res, 400, {error: 'bad_request', reason: err.message});
    }
  });
  router.get('/faults', (req, res) => sendJson(res, 200, faults.map(describeFault)));
  router.delete('/faults', (req, res) => {
    faults = [];
    sendJson(res, 200, {ok: true});
  });
  router.delete('/faults/:id', (req, res) => {
    const before = faults.length;
    faults = faults.filter((fault) => fault.id !== req.params.id);
    if (faults.length === before) return sendJson(res, 404, {error: 'not_found', reason: 'no such fault'});
    sendJson(res, 200, {ok: true});
  });
  router.get('/log', (req, res) => {
    const pathFilter = typeof req.query.path === 'string' ? globToRegExp(req.query.path) : null;
    const method = typeof req.query.method === 'string' ? req.query.method.toUpperCase() : null;
    sendJson(res, 200, requestLog.filter((entry) =>
      (!pathFilter || pathFilter.test(entry.path)) && (!method || entry.method === method)));
  });
  router.delete('/log', (req, res) => {
    requestLog = [];
    sendJson(res, 200, {ok: true});
  });
  router.post('/replication_error', (req, res) => {
    const body = req.body || {};
    if (typeof body.id !== 'string' || !body.id) {
      return sendJson(res, 400, {error: 'bad_request', reason: 'an "id" is needed'});
    }
    forceReplicationError(body.id, typeof body.reason === 'string' ? body.reason : 'forced by the test')
      .then(() => sendJson(res, 200, {ok: true}), (err) => sendJson(res, 500, {error: 'failed', reason: String(err)}));
  });
  router.post('/reset', (req, res) => {
    faults = [];
    requestLog = [];
    forcedErrors.clear();
    sendJson(res, 200, {ok: true});
  });
  router.use((req, res) => sendJson(res, 404, {error: 'not_found', reason: 'no such control call'}));
  router.use((err, req, res, next) => {  // eslint-disable-line no-unused-vars
    sendJson(res, 400, {error: 'bad_request', reason: err.message});
  });
  return router;
}

// --------------------------------------------------------------- mends

function sendJson(res, status, body) {
  res.status(status);
  res.setHeader('Content-Type', 'application/json');
  res.send(Buffer.from(JSON.stringify(body) + '\n', 'utf8'));
}

// Lets `edit(status, json)` change a JSON answer before it is sent; edit
// returns true when it changed the object.
function editJsonAnswer(res, edit) {
  const send = res.send;
  res.send = function (body) {
    if (Buffer.isBuffer(body) || typeof body === 'string') {
      let json;
      try {
        json = JSON.parse(body.toString());
      } catch (e) {
        return send.call(this, body);
      }
      if (edit(this.statusCode, json)) body = Buffer.from(JSON.stringify(json) + '\n', 'utf8');
    }
    return send.call(this, body);
  };
}

// Like editJsonAnswer, for an edit that must read the database first: `edit`
// returns a promise of whether it changed the answer.
function editJsonAnswerLater(res, edit) {
  const send = res.send;
  res.send = function (body) {
    let json;
    try {
      json = JSON.parse(body.toString());
    } catch (e) {
      return send.call(this, body);
    }
    Promise.resolve(edit(this.statusCode, json)).then(
      (changed) => send.call(this, changed ? Buffer.from(JSON.stringify(json) + '\n', 'utf8') : body),
      () => send.call(this, body));
    return this;
  };
}

async function countChanges(name, since, deletedOnly) {
  const db = await getOrCreateDB(PouchDB, name);
  const changes = await db.changes({since});
  return changes.results.filter((change) => !deletedOnly || change.deleted).length;
}

const parseJsonBody = require('body-parser').json({limit: '64mb'});

function pathSegments(req) {
  return rawPath(req).split('/').slice(1).filter((segment) => segment !== '');
}

function mend(req, res, next) {
  const segments = pathSegments(req);

  if (req.method === 'GET' && segments.length === 1 && segments[0] === '_active_tasks') {
    return sendJson(res, 200, [...tasks.values()].map((entry) => entry.task));
  }

  if (req.method === 'POST' && segments.length === 2 && segments[1] === '_bulk_get') {
    // The parsed body stays for express-pouchdb, whose parser then reads nothing.
    return parseJsonBody(req, res, (err) => {
      if (err) return next(err);
      const docs = req.body && req.body.docs;
      if (Array.isArray(docs) && docs.length === 0) return sendJson(res, 200, {results: []});
      next();
    });
  }

  if (segments.length >= 1 && !segments[0].startsWith('_') &&
      ((req.method === 'GET' && segments.length === 1) ||
       ((req.method === 'GET' || req.method === 'POST') && segments.length === 2 && segments[1] === '_changes'))) {
    let name;
    try {
      name = cleanDbName(decodeURIComponent(segments[0]));
    } catch (e) {
      return next();
    }
    const changesFeed = segments.length === 2;
    editJsonAnswerLater(res, async (status, json) => {
      if (status !== 200 || !json || typeof json !== 'object' || Array.isArray(json)) return false;
      if (changesFeed) {
        if ('pending' in json || json.last_seq === undefined) return false;
        json.pending = await countChanges(name, json.last_seq, false);
      } else {
        if ('doc_del_count' in json) return false;
        json.doc_del_count = await countChanges(name, 0, true);
      }
      return true;
    });
    return next();
  }

  // Deleting a database that is not there is a 404 (express-pouchdb says 200).
  if (req.method === 'DELETE' && segments.length === 1 && !segments[0].startsWith('_')) {
    let name;
    try {
      name = cleanDbName(decodeURIComponent(segments[0]));
    } catch (e) {
      return next();
    }
    PouchDB.allDbs().then((names) => {
      if (names.includes(name)) return next();
      sendJson(res, 404, {error: 'not_found', reason: 'Database does not exist.'});
    }, next);
    return;
  }

  // CouchDB refuses to delete a document without saying which revision.
  if (req.method === 'DELETE' && segments.length >= 2 && !/(^|&)rev=/.test(rawQuery(req)) &&
      !req.headers['if-match']) {
    return sendJson(res, 409, {error: 'conflict', reason: 'Document update conflict.'});
  }

  if (req.method === 'GET' || req.method === 'HEAD') {
    if (segments.length === 0) {
      editJsonAnswer(res, (status, json) => {
        if (status !== 200 || !json || typeof json !== 'object') return false;
        const rest = Object.assign({}, json);
        delete rest.couchdb;
        delete rest.version;
        const version = String(json.version || '0');
        for (const key of Object.keys(json)) delete json[key];
        Object.assign(json, {couchdb: 'Welcome', version}, rest);
        return true;
      });
    } else if (segments.length >= 2) {
      const replicatorDoc = segments[0] === '_replicator';
      editJsonAnswer(res, (status, json) => {
        if (status !== 200 || !json || typeof json !== 'object' || Array.isArray(json)) return false;
        let changed = false;
        if (replicatorDoc && forcedErrors.has(json._id)) {
          json._replication_state = 'error';
          json._replication_state_reason = forcedErrors.get(json._id);
          changed = true;
        }
        if (typeof json._rev === 'string') res.setHeader('ETag', '"' + json._rev + '"');
        return changed;
      });
    }
  }
  next();
}

// ---------------------------------------------------------------- server

const pouchApp = expressPouchDB({
  configPath: path.join(process.cwd(), 'config.json'),
  mode: 'fullCouchDB',
  overrideMode: {exclude: ['routes/fauxton']},
});

// CouchDB sends an ETag only where it means something (a document's revision).
pouchApp.set('etag', false);
pouchApp.disable('x-powered-by');

const app = express();
app.disable('x-powered-by');
app.set('etag', false);
app.use(logRequests);
app.use(requireCredentials);
app.use('/_zqtest', controlRouter());
app.use(injectFaults);
app.use(mend);
app.use(pouchApp);

const server = http.createServer(app);
server.keepAliveTimeout = 60000;
server.on('error', (err) => {
  process.stderr.write('couch test server: ' + err.message + '\n');
  process.exit(1);
});
pouchApp.setPouchDB(PouchDB).then(() => {
  wrapReplicate();
  server.listen(settings.port, '127.0.0.1', () => {
    process.stdout.write('ready ' + server.address().port + '\n');
  });
}, (err) => {
  process.stderr.write('couch test server: cannot start: ' + describeError(err) + '\n');
  process.exit(1);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(0));
}
