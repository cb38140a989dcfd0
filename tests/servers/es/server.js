'use strict';
/*
 * In-memory Elasticsearch test server of the old protocol generation (1.x: rivers,
 * the "_river" index, mapping types, "hits.total" as a number), for the
 * integration tests. Node's own modules only (http for both directions, vm for the
 * river scripts).
 *
 * Start:
 *   node tests/servers/es/server.js [--port N] [--user NAME] [--password SECRET] [--dir FOLDER]
 * or with the environment (arguments win):
 *   ZQ_ES_PORT      port on 127.0.0.1; 0 (the default) picks a free one
 *   ZQ_ES_USER      user (required)
 *   ZQ_ES_PASSWORD  password (required; prefer the environment, since arguments
 *                   are visible to every user of the machine)
 *   ZQ_ES_DIR       working folder (required, created if missing); the server
 *                   writes rivers.log there: what each river did
 * When it listens it prints one line on stdout: "ready <port>".
 *
 * Every request, the control API's included, must carry HTTP Basic credentials
 * equal to the configured ones; anything else gets 401.
 *
 * What it keeps: indices (settings, mappings by type, documents by type and id,
 * with versions) and the "_river" index, whose type per river holds "_meta",
 * "_status" and "_seq". Errors answer {"error":"<Exception>[<message>]","status":N}.
 *
 * Endpoints:
 *   GET  /                                  {"status":200,"name","cluster_name","version":{"number"}}
 *   PUT  /{index}                           body {"settings":{...},"mappings":{type:{...}}} (other
 *                                           top-level keys are ignored); 200 {"acknowledged":true};
 *                                           400 for an existing index or an invalid name
 *   HEAD /{index}, DELETE /{index}           200 / 404
 *   GET  /{index}/_settings                 {index:{"settings":{"index":{...}}}}: every value a text,
 *                                           arrays kept as arrays of texts, "index." added to the keys
 *   GET  /{index}/_mapping, /_river/_mapping {index:{"mappings":{type:mapping}}}
 *   GET  /_stats[/docs], /{index}/_stats[/docs]  document counts per index ("_river" included)
 *   POST /{index}/_cache/clear, /{index}/_refresh  {"_shards":{"total","successful","failed"}}
 *   HEAD /{index}/{type}                    200 while the type has a mapping
 *   DELETE /{index}/{type}                  removes the mapping and the documents of the type;
 *                                           in "_river" it also stops that river
 *   PUT|POST /{index}/{type}/{id}, POST /{index}/{type}   index a document (the index is created
 *                                           when missing); 201 created, 200 replaced
 *   GET|HEAD|DELETE /{index}/{type}/{id}    {"_index","_type","_id","_version","found","_source"}
 *   GET|POST /{index}[/{type}]/_search      queries "match_all" and "ids" ({"values":[...]}, optional
 *                                           "type"), "_source" (true, false, a field or a list of
 *                                           fields), "size" and "from" (body or query); hits in
 *                                           ascending id order, "hits.total" a number
 *   GET  /_cluster/health[/{index}]         single node: "yellow" (one replica per shard is never
 *                                           assigned), "active_primary_shards"; a missing index
 *                                           answers 408 "red" at once instead of after 30 s
 *
 * Rivers. PUT /_river/{name}/_meta with {"type":"couchdb","couchdb":{...},"index":{...}}
 * starts the river: after the status delay (a knob, default none) it writes
 * "_status" ({"node":{...}}, or {"error":...} when a knob asks for it, and then it
 * does not run). A running river follows "_changes" (longpoll, include_docs) of
 * couchdb.db at couchdb.protocol://host:port (http only) with Basic credentials
 * couchdb.user and couchdb.password, from the sequence of its "_seq" document.
 * For each change it runs couchdb.script (script_type "js") in a vm context of its
 * own with ctx = {doc, _index, _type, _id}; ctx.ignore skips the change, ctx.deleted
 * or doc._deleted deletes the document, otherwise ctx.doc is indexed into ctx._index
 * (default index.index, else the name) under ctx._type (default index.type, else the
 * database name) and ctx._id (default doc._id). After each batch it writes "_seq":
 * {"couchdb":{"last_seq":"<sequence as text>"}}. A failed feed request is retried
 * every 500 ms; a script that throws skips that change. Both are written to rivers.log.
 *
 * Control API (JSON in and out; paths are matched as sent, percent-encoded,
 * without the query; a pattern is a glob where "*" stands for any characters):
 *   GET    /_zqtest                 {"ok":true}
 *   POST   /_zqtest/faults          add a fault; body:
 *            {"method":"GET"|"*" (default "*"), "path":"/idx_1*" (required),
 *             "status":500, "body":{...} or "text" (default {"error":"InjectedException[forced by
 *             the test]","status":<status>}), "headers":{...}, "delay_ms":N (wait first; without
 *             status or drop the request then goes on normally), "drop":true (close the
 *             connection without an answer), "times":N (matches before it removes itself;
 *             default: until removed)}  -> 201 {"ok":true,"id":"<fault id>"}
 *   GET    /_zqtest/faults, DELETE /_zqtest/faults[/<id>]
 *   GET    /_zqtest/log[?path=GLOB&method=M]  the request log, oldest first: [{"seq","method",
 *            "path","query","status" (0: no answer),"dropped","user","content_type",
 *            "client_port","body","ms"}]; control requests are not logged; the last 20000 kept
 *   DELETE /_zqtest/log
 *   POST   /_zqtest/knobs           behaviours for the indices and rivers whose name matches
 *            "name" (a glob, required); the latest matching knob that sets a field wins:
 *            {"index_delete_delay_ms":N   a deleted index stays visible that long,
 *             "river_delete_delay_ms":N   a deleted river type keeps its mapping that long,
 *             "seq_delete_delay_ms":N     its "_seq" document stays that long (a river's last
 *                                         write racing the deletion),
 *             "river_status_delay_ms":N   "_status" appears that long after "_meta",
 *             "river_error":"text"        "_status" reports this error and the river does not run,
 *             "shards_failed":N           cache clear and refresh report N failed shards}
 *            -> 201 {"ok":true,"id":"<knob id>"}
 *   GET    /_zqtest/knobs, DELETE /_zqtest/knobs[/<id>]
 *   POST   /_zqtest/bulk            index many documents at once, for benchmarks that
 *            measure reading rather than loading: {"index":"name","type":"t",
 *            "docs":[{"_id":"...","_source":{...}}, ...]} -> 200 {"ok":true,"count":N}
 *   POST   /_zqtest/reset           remove all faults, knobs and the log
 * Parallel tests share one server: each test puts its unique names into its
 * patterns and removes its own faults and knobs by id.
 */

const fs = require('fs');
const path = require('path');
const http = require('http');
const vm = require('vm');
const crypto = require('crypto');
const {readSettings, globToRegExp, basicCredentials, sameText, findFault, makeFault} =
  require('../common/control.js');

// ---------------------------------------------------------------- settings

let settings;
try {
  settings = readSettings(process.argv.slice(2), process.env, 'ZQ_ES', 'user');
} catch (err) {
  process.stderr.write('es test server: ' + err.message + '\n');
  process.exit(2);
}
fs.mkdirSync(settings.dir, {recursive: true});
const riverLogPath = path.join(settings.dir, 'rivers.log');

process.on('uncaughtException', (err) => {
  process.stderr.write('es test server: uncaught exception: ' + (err && err.stack ? err.stack : String(err)) + '\n');
});

function riverLog(name, text) {
  fs.appendFile(riverLogPath, new Date().toISOString() + ' [' + name + '] ' + text + '\n', () => {});
}

const kVersion = '1.7.5';
const kRiverIndex = '_river';
const kDefaultShards = 5;

// ------------------------------------------------------------------- state

// name -> {name, uuid, settings (flat "index.*" -> text or list of texts),
//          mappings: Map type -> mapping, docs: Map type -> Map id -> {version, source},
//          deleting: bool}
const indices = new Map();
// river name -> running river
const rivers = new Map();

class HttpError extends Error {
  constructor(status, exception, message) {
    super(exception + '[' + message + ']');
    this.status = status;
  }
}

function missingIndex(name) {
  return new HttpError(404, 'IndexMissingException', '[' + name + '] missing');
}

// ------------------------------------------------------------------ knobs

let knobs = [];
let knobSeq = 0;
const kKnobFields = {
  index_delete_delay_ms: 'number', river_delete_delay_ms: 'number', seq_delete_delay_ms: 'number',
  river_status_delay_ms: 'number', river_error: 'string', shards_failed: 'number',
};

function knob(name, field) {
  for (let i = knobs.length - 1; i >= 0; --i) {
    if (knobs[i].regexp.test(name) && knobs[i][field] !== undefined) return knobs[i][field];
  }
  return undefined;
}

function addKnob(spec) {
  if (!spec || typeof spec !== 'object' || typeof spec.name !== 'string' || !spec.name) {
    throw new Error('a knob needs a "name" pattern');
  }
  const entry = {id: 'k' + ++knobSeq, name: spec.name, regexp: globToRegExp(spec.name)};
  for (const [field, value] of Object.entries(spec)) {
    if (field === 'name') continue;
    const type = kKnobFields[field];
    if (!type) throw new Error('unknown knob "' + field + '"');
    if (type === 'number' && !(Number.isInteger(value) && value >= 0)) throw new Error('invalid "' + field + '"');
    if (type === 'string' && typeof value !== 'string') throw new Error('invalid "' + field + '"');
    entry[field] = value;
  }
  knobs.push(entry);
  return entry;
}

// ----------------------------------------------------------------- indices

function validateIndexName(name) {
  const fail = (why) => new HttpError(400, 'InvalidIndexNameException', '[' + name + '] Invalid index name [' +
    name + '], ' + why);
  if (name !== name.toLowerCase()) throw fail('must be lowercase');
  if (name.startsWith('_')) throw fail("must not start with '_'");
  if (/[\\/*?"<>| ,#]/.test(name) || name === '.' || name === '..' || name === '') {
    throw fail('must not contain the following characters [\\, /, *, ?, ", <, >, |,  , ,]');
  }
}

function settingText(value) {
  if (Array.isArray(value)) return value.map(settingText);
  if (value === null) return 'null';
  return String(value);
}

// Settings as the old generation keeps them: flat keys, every one below "index.".
function flattenSettings(object, prefix, out) {
  for (const [key, value] of Object.entries(object || {})) {
    const full = prefix ? prefix + '.' + key : key;
    if (value && typeof value === 'object' && !Array.isArray(value)) flattenSettings(value, full, out);
    else out[full.startsWith('index.') ? full : 'index.' + full] = settingText(value);
  }
  return out;
}

function structuredSettings(flat) {
  const out = {};
  for (const key of Object.keys(flat).sort()) {
    const parts = key.split('.');
    let node = out;
    for (const part of parts.slice(0, -1)) {
      if (!node[part] || typeof node[part] !== 'object' || Array.isArray(node[part])) node[part] = {};
      node = node[part];
    }
    node[parts[parts.length - 1]] = flat[key];
  }
  return out;
}

function makeIndex(name, body) {
  const flat = flattenSettings(body && body.settings, '', {});
  const index = {
    name,
    uuid: crypto.randomBytes(16).toString('base64url').slice(0, 22),
    settings: Object.assign({
      'index.number_of_shards': String(kDefaultShards),
      'index.number_of_replicas': '1',
    }, flat),
    mappings: new Map(),
    docs: new Map(),
    deleting: false,
  };
  index.settings['index.uuid'] = index.uuid;
  index.settings['index.version.created'] = '1070599';
  const mappings = body && body.mappings;
  if (mappings && typeof mappings === 'object') {
    for (const [type, mapping] of Object.entries(mappings)) index.mappings.set(type, clone(mapping));
  }
  indices.set(name, index);
  return index;
}

function getIndex(name) {
  const index = indices.get(name);
  if (!index) throw missingIndex(name);
  return index;
}

function shardCount(index) {
  const shards = Number(index.settings['index.number_of_shards']);
  return Number.isInteger(shards) && shards > 0 ? shards : kDefaultShards;
}

function docCount(index) {
  let count = 0;
  for (const docs of index.docs.values()) count += docs.size;
  return count;
}

function deleteIndex(name) {
  const index = getIndex(name);
  if (index.deleting) return;
  index.deleting = true;
  const remove = () => {
    if (indices.get(name) === index) indices.delete(name);
    if (name === kRiverIndex) for (const river of [...rivers.keys()]) stopRiver(river);
  };
  const delay = knob(name, 'index_delete_delay_ms');
  if (delay) setTimeout(remove, delay);
  else remove();
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// A mapping as the server would derive it from the fields it has seen.
function derivedProperties(source, properties) {
  for (const [key, value] of Object.entries(source || {})) {
    if (properties[key]) {
      if (properties[key].properties && value && typeof value === 'object' && !Array.isArray(value)) {
        derivedProperties(value, properties[key].properties);
      }
      continue;
    }
    const sample = Array.isArray(value) ? value.find((item) => item !== null) : value;
    if (sample === undefined || sample === null) continue;
    if (typeof sample === 'string') properties[key] = {type: 'string'};
    else if (typeof sample === 'boolean') properties[key] = {type: 'boolean'};
    else if (typeof sample === 'number') properties[key] = {type: Number.isInteger(sample) ? 'long' : 'double'};
    else properties[key] = {properties: derivedProperties(sample, {})};
  }
  return properties;
}

function putDocument(indexName, type, id, source) {
  let index = indices.get(indexName);
  if (!index || index.deleting) {
    if (index && index.deleting) throw missingIndex(indexName);
    if (indexName !== kRiverIndex) validateIndexName(indexName);
    index = makeIndex(indexName, {});
  }
  if (!index.mappings.has(type)) index.mappings.set(type, {properties: {}});
  const mapping = index.mappings.get(type);
  if (mapping && typeof mapping === 'object' && mapping.dynamic !== false && mapping.dynamic !== 'false') {
    mapping.properties = derivedProperties(source, mapping.properties || {});
  }
  if (!index.docs.has(type)) index.docs.set(type, new Map());
  const docs = index.docs.get(type);
  const previous = docs.get(id);
  const version = previous ? previous.version + 1 : 1;
  docs.set(id, {version, source: clone(source)});
  return {_index: indexName, _type: type, _id: id, _version: version, created: !previous};
}

function findDocument(indexName, type, id) {
  const index = indices.get(indexName);
  const docs = index && index.docs.get(type);
  return docs ? docs.get(id) : undefined;
}

function removeDocument(indexName, type, id) {
  const index = indices.get(indexName);
  const docs = index && index.docs.get(type);
  if (!docs || !docs.has(id)) return null;
  const entry = docs.get(id);
  docs.delete(id);
  return entry;
}

// DELETE of a mapping type: its documents go at once, the mapping after the knob's
// delay; a river's "_seq" may linger as told.
function deleteType(index, type) {
  if (!index.mappings.has(type) && !index.docs.has(type)) {
    throw new HttpError(404, 'TypeMissingException', '[' + index.name + '] type[[' + type + ']] missing');
  }
  const isRiver = index.name === kRiverIndex;
  if (isRiver) stopRiver(type);
  const docs = index.docs.get(type);
  const seq = isRiver && docs ? docs.get('_seq') : undefined;
  index.docs.delete(type);
  const seqDelay = isRiver ? knob(type, 'seq_delete_delay_ms') : 0;
  const kept = seq && seqDelay ? new Map([['_seq', seq]]) : undefined;
  if (kept) {
    index.docs.set(type, kept);
    setTimeout(() => {
      if (index.docs.get(type) === kept) index.docs.delete(type);
    }, seqDelay);
  }
  // A type declared again meanwhile (new documents) keeps its mapping.
  const mapping = index.mappings.get(type);
  const dropMapping = () => {
    const docs = index.docs.get(type);
    if (index.mappings.get(type) === mapping && (!docs || docs === kept)) index.mappings.delete(type);
  };
  const mappingDelay = isRiver ? knob(type, 'river_delete_delay_ms') : 0;
  if (mappingDelay) setTimeout(dropMapping, mappingDelay);
  else dropMapping();
}

function sourceFilter(source, filter) {
  if (filter === undefined || filter === true) return source;
  if (filter === false) return undefined;
  const fields = Array.isArray(filter) ? filter : [filter];
  const out = {};
  for (const field of fields) {
    const parts = String(field).split('.');
    let value = source;
    for (const part of parts) value = value && typeof value === 'object' ? value[part] : undefined;
    if (value === undefined) continue;
    let node = out;
    for (const part of parts.slice(0, -1)) node = node[part] = node[part] || {};
    node[parts[parts.length - 1]] = value;
  }
  return out;
}

function search(indexName, type, body, query) {
  const index = getIndex(indexName);
  const request = body || {};
  const q = request.query || {match_all: {}};
  const keys = Object.keys(q);
  if (keys.length !== 1 || !['match_all', 'ids'].includes(keys[0])) {
    throw new HttpError(400, 'SearchPhaseExecutionException',
      'Failed to execute phase [query], this server runs only "match_all" and "ids" queries');
  }
  let wantedIds = null;
  let wantedTypes = type ? [type] : null;
  if (keys[0] === 'ids') {
    const ids = q.ids || {};
    if (!Array.isArray(ids.values)) {
      throw new HttpError(400, 'SearchPhaseExecutionException', 'Failed to parse, [ids] query needs "values"');
    }
    wantedIds = new Set(ids.values.map(String));
    if (ids.type !== undefined) wantedTypes = Array.isArray(ids.type) ? ids.type : [ids.type];
  }
  const hits = [];
  for (const [docType, docs] of index.docs) {
    if (wantedTypes && !wantedTypes.includes(docType)) continue;
    for (const [id, entry] of docs) {
      if (!wantedIds || wantedIds.has(id)) hits.push({id, type: docType, entry});
    }
  }
  hits.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const size = Number(query.get('size') !== null ? query.get('size') : (request.size !== undefined ? request.size : 10));
  const from = Number(query.get('from') !== null ? query.get('from') : (request.from !== undefined ? request.from : 0));
  if (!Number.isInteger(size) || size < 0 || !Number.isInteger(from) || from < 0) {
    throw new HttpError(400, 'SearchPhaseExecutionException', 'invalid "size" or "from"');
  }
  const shards = shardCount(index);
  return {
    took: 1,
    timed_out: false,
    _shards: {total: shards, successful: shards, failed: 0},
    hits: {
      total: hits.length,
      max_score: hits.length ? 1.0 : null,
      hits: hits.slice(from, from + size).map((hit) => {
        const out = {_index: indexName, _type: hit.type, _id: hit.id, _score: 1.0};
        const source = sourceFilter(hit.entry.source, request._source);
        if (source !== undefined) out._source = source;
        return out;
      }),
    },
  };
}

function shardsAnswer(index) {
  const shards = shardCount(index);
  const failed = Math.min(knob(index.name, 'shards_failed') || 0, shards * 2);
  const answer = {_shards: {total: shards * 2, successful: shards - Math.min(failed, shards), failed}};
  if (failed) {
    answer._shards.failures = [{index: index.name, shard: 0, reason: 'forced by the test', status: 500}];
  }
  return answer;
}

function statsEntry(count) {
  return {primaries: {docs: {count, deleted: 0}}, total: {docs: {count, deleted: 0}}};
}

function stats(names) {
  const out = {indices: {}};
  let total = 0;
  let shards = 0;
  for (const name of names) {
    const index = indices.get(name);
    const count = docCount(index);
    total += count;
    shards += shardCount(index);
    out.indices[name] = statsEntry(count);
  }
  return Object.assign({_shards: {total: shards * 2, successful: shards, failed: 0}, _all: statsEntry(total)}, out);
}

function health(name) {
  const list = name === undefined ? [...indices.values()] : name.split(',').map((n) => indices.get(n));
  const missing = list.some((index) => !index);
  const primaries = missing ? 0 : list.reduce((sum, index) => sum + shardCount(index), 0);
  const answer = {
    cluster_name: 'zqtest', status: missing ? 'red' : primaries ? 'yellow' : 'green', timed_out: missing,
    number_of_nodes: 1, number_of_data_nodes: 1, active_primary_shards: primaries, active_shards: primaries,
    relocating_shards: 0, initializing_shards: 0, unassigned_shards: primaries, number_of_pending_tasks: 0,
  };
  return {status: missing ? 408 : 200, body: answer};
}

// ------------------------------------------------------------------- rivers

const kNode = {id: 'zqtest-node', name: 'zqtest', transport_address: 'inet[/127.0.0.1:9300]'};

function startRiver(name, meta) {
  stopRiver(name);
  const river = {name, meta, stopped: false, timer: null, request: null};
  rivers.set(name, river);
  const report = () => {
    river.timer = null;
    if (river.stopped) return;
    const error = knob(name, 'river_error');
    if (error !== undefined) {
      putDocument(kRiverIndex, name, '_status', {error, node: kNode});
      riverLog(name, 'broken: ' + error);
      return;
    }
    if (!meta || meta.type !== 'couchdb') {
      const why = 'NoClassSettingsException[Failed to load class with value [' + (meta && meta.type) + ']]';
      putDocument(kRiverIndex, name, '_status', {error: why, node: kNode});
      riverLog(name, 'broken: ' + why);
      return;
    }
    putDocument(kRiverIndex, name, '_status', {node: kNode});
    riverLog(name, 'started');
    follow(river);
  };
  river.timer = setTimeout(report, knob(name, 'river_status_delay_ms') || 0);
}

function stopRiver(name) {
  const river = rivers.get(name);
  if (!river) return;
  river.stopped = true;
  if (river.timer) clearTimeout(river.timer);
  if (river.request) river.request.destroy();
  rivers.delete(name);
  riverLog(name, 'stopped');
}

function riverSettings(river) {
  const couch = (river.meta && river.meta.couchdb) || {};
  const target = (river.meta && river.meta.index) || {};
  return {
    protocol: couch.protocol || 'http',
    host: couch.host || 'localhost',
    port: Number(couch.port) || 5984,
    user: couch.user,
    password: couch.password,
    db: couch.db || river.name,
    script: couch.script,
    scriptType: couch.script_type || 'js',
    index: target.index || couch.db || river.name,
    type: target.type || couch.db || river.name,
  };
}

function lastSequence(name) {
  const entry = findDocument(kRiverIndex, name, '_seq');
  const seq = entry && entry.source && entry.source.couchdb ? entry.source.couchdb.last_seq : undefined;
  return seq === undefined || seq === null ? '0' : String(seq);
}

function retry(river, why) {
  if (river.stopped) return;
  riverLog(river.name, why + '; retrying in 500 ms');
  river.timer = setTimeout(() => {
    river.timer = null;
    follow(river);
  }, 500);
}

function follow(river) {
  if (river.stopped) return;
  const config = riverSettings(river);
  if (config.protocol !== 'http') return retry(river, 'protocol ' + config.protocol + ' is not supported');
  const query = 'feed=longpoll&include_docs=true&timeout=10000&since=' + encodeURIComponent(lastSequence(river.name));
  const headers = {Accept: 'application/json'};
  if (config.user) {
    headers.Authorization = 'Basic ' + Buffer.from(config.user + ':' + (config.password || '')).toString('base64');
  }
  const request = http.request({
    host: config.host, port: config.port, method: 'GET', headers,
    path: '/' + encodeURIComponent(config.db) + '/_changes?' + query,
  }, (response) => {
    const chunks = [];
    response.on('data', (chunk) => chunks.push(chunk));
    response.on('end', () => {
      river.request = null;
      if (river.stopped) return;
      const text = Buffer.concat(chunks).toString('utf8');
      if (response.statusCode !== 200) return retry(river, 'changes feed answered ' + response.statusCode + ' ' + text.trim());
      let changes;
      try {
        changes = JSON.parse(text);
      } catch (e) {
        return retry(river, 'changes feed answer is not JSON');
      }
      applyChanges(river, config, changes);
      if (changes.last_seq !== undefined && changes.last_seq !== null) {
        putDocument(kRiverIndex, river.name, '_seq', {couchdb: {last_seq: String(changes.last_seq)}});
      }
      setImmediate(() => follow(river));
    });
    response.on('error', (err) => retry(river, 'changes feed failed: ' + err.message));
  });
  request.on('error', (err) => {
    river.request = null;
    retry(river, 'changes feed failed: ' + err.message);
  });
  river.request = request;
  request.end();
}

function applyChanges(river, config, changes) {
  let script = null;
  if (config.script) {
    if (config.scriptType !== 'js') {
      riverLog(river.name, 'script type ' + config.scriptType + ' is not supported; changes indexed as they are');
    } else {
      try {
        script = new vm.Script(config.script, {filename: 'river-' + river.name + '.js'});
      } catch (err) {
        riverLog(river.name, 'script does not compile: ' + err.message);
        return;
      }
    }
  }
  for (const change of changes.results || []) {
    const doc = change.doc || {_id: change.id, _deleted: change.deleted === true};
    if (typeof doc._id === 'string' && doc._id.startsWith('_design/')) continue;
    const ctx = {doc: clone(doc), _index: config.index, _type: config.type, _id: doc._id};
    if (script) {
      try {
        script.runInNewContext({ctx}, {timeout: 1000});
      } catch (err) {
        riverLog(river.name, 'script failed on ' + doc._id + ': ' + err.message);
        continue;
      }
    }
    if (ctx.ignore === true) continue;
    const indexName = String(ctx._index);
    const type = String(ctx._type);
    const id = String(ctx._id);
    try {
      if (ctx.deleted === true || doc._deleted === true || change.deleted === true) {
        removeDocument(indexName, type, id);
      } else {
        putDocument(indexName, type, id, ctx.doc);
      }
    } catch (err) {
      riverLog(river.name, 'cannot index ' + id + ': ' + err.message);
    }
  }
}

// ------------------------------------------------------- log and faults

const kMaxLogEntries = 20000;
const kMaxLoggedBody = 1024 * 1024;
let requestLog = [];
let logSeq = 0;
let faults = [];
let faultSeq = 0;

function addFault(spec) {
  const fault = makeFault(spec, 'f' + ++faultSeq,
    (status) => ({error: 'InjectedException[forced by the test]', status}));
  faults.push(fault);
  return fault;
}

function withoutRegExp(entry) {
  const {regexp, ...rest} = entry;  // eslint-disable-line no-unused-vars
  return rest;
}

// ------------------------------------------------------------ HTTP plumbing

function send(res, status, body, headers) {
  if (res.writableEnded || res.destroyed) return;
  const text = body === undefined ? '' : (typeof body === 'string' ? body : JSON.stringify(body) + '\n');
  res.writeHead(status, Object.assign({
    'Content-Type': typeof body === 'string' ? 'text/plain; charset=UTF-8' : 'application/json; charset=UTF-8',
    'Content-Length': Buffer.byteLength(text),
  }, headers || {}));
  res.end(res.req.method === 'HEAD' ? undefined : text);
}

function sendError(res, err) {
  if (err instanceof HttpError) return send(res, err.status, {error: err.message, status: err.status});
  process.stderr.write('es test server: ' + (err && err.stack ? err.stack : String(err)) + '\n');
  send(res, 500, {error: 'InternalError[' + (err && err.message) + ']', status: 500});
}

function parseBody(text) {
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new HttpError(400, 'ElasticsearchParseException', 'Failed to parse content to map');
  }
}

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch (e) {
    throw new HttpError(400, 'IllegalArgumentException', 'invalid percent-encoding in the path');
  }
}

// ------------------------------------------------------------------ control

function control(req, res, segments, query, body) {
  const method = req.method;
  const what = segments[1];
  if (segments.length === 1 && method === 'GET') return send(res, 200, {ok: true});
  if (what === 'faults' || what === 'knobs') {
    const list = what === 'faults' ? faults : knobs;
    const set = (value) => {
      if (what === 'faults') faults = value;
      else knobs = value;
    };
    if (segments.length === 2 && method === 'POST') {
      try {
        const added = what === 'faults' ? addFault(parseBody(body)) : addKnob(parseBody(body));
        return send(res, 201, {ok: true, id: added.id});
      } catch (err) {
        return send(res, 400, {error: 'bad_request', reason: err.message});
      }
    }
    if (segments.length === 2 && method === 'GET') return send(res, 200, list.map(withoutRegExp));
    if (segments.length === 2 && method === 'DELETE') {
      set([]);
      return send(res, 200, {ok: true});
    }
    if (segments.length === 3 && method === 'DELETE') {
      const kept = list.filter((entry) => entry.id !== segments[2]);
      if (kept.length === list.length) return send(res, 404, {error: 'not_found', reason: 'no such ' + what.slice(0, -1)});
      set(kept);
      return send(res, 200, {ok: true});
    }
  }
  if (what === 'log' && segments.length === 2) {
    if (method === 'GET') {
      const pathFilter = query.get('path') !== null ? globToRegExp(query.get('path')) : null;
      const wanted = query.get('method') !== null ? query.get('method').toUpperCase() : null;
      return send(res, 200, requestLog.filter((entry) =>
        (!pathFilter || pathFilter.test(entry.path)) && (!wanted || entry.method === wanted)));
    }
    if (method === 'DELETE') {
      requestLog = [];
      return send(res, 200, {ok: true});
    }
  }
  if (what === 'bulk' && segments.length === 2 && method === 'POST') {
    const spec = parseBody(body);
    if (!spec || typeof spec.index !== 'string' || typeof spec.type !== 'string' || !Array.isArray(spec.docs)) {
      return send(res, 400, {error: 'bad_request', reason: 'a bulk needs "index", "type" and "docs"'});
    }
    for (const doc of spec.docs) {
      if (!doc || typeof doc._id !== 'string' || !doc._source || typeof doc._source !== 'object') {
        return send(res, 400, {error: 'bad_request', reason: 'each document needs "_id" and "_source"'});
      }
    }
    try {
      for (const doc of spec.docs) putDocument(spec.index, spec.type, doc._id, doc._source);
    } catch (err) {
      if (err instanceof HttpError) return send(res, err.status, {error: err.message, status: err.status});
      throw err;
    }
    return send(res, 200, {ok: true, count: spec.docs.length});
  }
  if (what === 'reset' && segments.length === 2 && method === 'POST') {
    faults = [];
    knobs = [];
    requestLog = [];
    return send(res, 200, {ok: true});
  }
  send(res, 404, {error: 'not_found', reason: 'no such control call'});
}

// ------------------------------------------------------------------ routes

function route(req, res, segments, query, bodyText) {
  const method = req.method;
  const [first, second, third] = segments;
  const n = segments.length;

  if (n === 0) {
    if (method === 'GET' || method === 'HEAD') {
      return send(res, 200, {status: 200, name: 'zqtest', cluster_name: 'zqtest', version: {number: kVersion}});
    }
  } else if (first === '_stats' && (n === 1 || (n === 2 && second === 'docs')) && method === 'GET') {
    return send(res, 200, stats([...indices.keys()].sort()));
  } else if (first === '_cluster' && second === 'health' && n <= 3 && method === 'GET') {
    const answer = health(third);
    return send(res, answer.status, answer.body);
  } else if (n === 1 && (first === kRiverIndex || !first.startsWith('_'))) {
    if (method === 'PUT' || method === 'POST') {
      validateIndexName(first);
      if (indices.has(first)) {
        throw new HttpError(400, 'IndexAlreadyExistsException', '[' + first + '] already exists');
      }
      makeIndex(first, parseBody(bodyText));
      return send(res, 200, {acknowledged: true});
    }
    if (method === 'HEAD') return send(res, indices.has(first) ? 200 : 404, '');
    if (method === 'DELETE') {
      deleteIndex(first);
      return send(res, 200, {acknowledged: true});
    }
    if (method === 'GET') {
      const index = getIndex(first);
      return send(res, 200, {[first]: {
        settings: structuredSettings(index.settings), mappings: Object.fromEntries(index.mappings),
      }});
    }
  } else if (n >= 2 && (first === kRiverIndex || !first.startsWith('_'))) {
    return indexRoute(req, res, segments, query, bodyText);
  }
  throw new HttpError(400, 'ElasticsearchIllegalArgumentException', 'No handler found for uri [' + req.url +
    '] and method [' + method + ']');
}

function indexRoute(req, res, segments, query, bodyText) {
  const method = req.method;
  const [name, second, third] = segments;
  const n = segments.length;

  if (n === 2 && second === '_settings' && method === 'GET') {
    return send(res, 200, {[name]: {settings: structuredSettings(getIndex(name).settings)}});
  }
  if (n === 2 && second === '_mapping' && method === 'GET') {
    return send(res, 200, {[name]: {mappings: Object.fromEntries(getIndex(name).mappings)}});
  }
  if ((n === 2 && second === '_stats') || (n === 3 && second === '_stats' && third === 'docs')) {
    getIndex(name);
    return send(res, 200, stats([name]));
  }
  if (((n === 3 && second === '_cache' && third === 'clear') || (n === 2 && second === '_refresh')) &&
      (method === 'POST' || method === 'GET')) {
    return send(res, 200, shardsAnswer(getIndex(name)));
  }
  if ((n === 2 && second === '_search') || (n === 3 && third === '_search')) {
    if (method === 'GET' || method === 'POST') {
      return send(res, 200, search(name, n === 3 ? second : null, parseBody(bodyText), query));
    }
  }
  if (n === 2 && !second.startsWith('_')) {
    const index = getIndex(name);
    if (method === 'HEAD') return send(res, index.mappings.has(second) ? 200 : 404, '');
    if (method === 'DELETE') {
      deleteType(index, second);
      return send(res, 200, {acknowledged: true});
    }
    if (method === 'POST') {
      const body = parseBody(bodyText);
      const answer = putDocument(name, second, crypto.randomUUID(), body || {});
      return send(res, 201, answer);
    }
  }
  if (n === 2 && name === kRiverIndex && !second.startsWith('_')) {
    throw missingIndex(name);
  }
  if (n === 3) return documentRoute(req, res, name, second, third, bodyText);
  throw new HttpError(400, 'ElasticsearchIllegalArgumentException', 'No handler found for uri [' + req.url +
    '] and method [' + method + ']');
}

function documentRoute(req, res, name, type, id, bodyText) {
  const method = req.method;
  if (method === 'PUT' || method === 'POST') {
    const body = parseBody(bodyText);
    if (!body || typeof body !== 'object' || Array.isArray(body)) {
      throw new HttpError(400, 'MapperParsingException', 'failed to parse, document is empty');
    }
    const answer = putDocument(name, type, id, body);
    if (name === kRiverIndex && id === '_meta') startRiver(type, clone(body));
    return send(res, answer.created ? 201 : 200, answer);
  }
  const index = indices.get(name);
  const entry = findDocument(name, type, id);
  if (method === 'HEAD') return send(res, entry ? 200 : 404, '');
  if (method === 'GET') {
    if (!index) throw missingIndex(name);
    if (!entry) return send(res, 404, {_index: name, _type: type, _id: id, found: false});
    return send(res, 200, {_index: name, _type: type, _id: id, _version: entry.version, found: true,
      _source: entry.source});
  }
  if (method === 'DELETE') {
    if (!index) throw missingIndex(name);
    const removed = removeDocument(name, type, id);
    return send(res, removed ? 200 : 404, {found: !!removed, _index: name, _type: type, _id: id,
      _version: removed ? removed.version + 1 : 1});
  }
  throw new HttpError(400, 'ElasticsearchIllegalArgumentException', 'No handler found for uri [' + req.url +
    '] and method [' + method + ']');
}

// ------------------------------------------------------------------ server

function handle(req, res) {
  const started = Date.now();
  const question = req.url.indexOf('?');
  const rawPath = question === -1 ? req.url : req.url.slice(0, question);
  const rawQuery = question === -1 ? '' : req.url.slice(question + 1);
  const isControl = rawPath === '/_zqtest' || rawPath.startsWith('/_zqtest/');
  const credentials = basicCredentials(req);
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (!isControl) {
      const entry = {
        seq: ++logSeq, method: req.method, path: rawPath, query: rawQuery, status: 0, dropped: false,
        user: credentials ? credentials.user : null, content_type: req.headers['content-type'] || null,
        client_port: req.socket.remotePort, body: body.subarray(0, kMaxLoggedBody).toString('utf8'), ms: 0,
      };
      res.on('close', () => {
        entry.status = res.headersSent ? res.statusCode : 0;
        entry.ms = Date.now() - started;
        requestLog.push(entry);
        if (requestLog.length > kMaxLogEntries) requestLog = requestLog.slice(-kMaxLogEntries);
      });
      req.zqLogEntry = entry;
    }
    if (!(credentials && sameText(credentials.user, settings.user) &&
          sameText(credentials.password, settings.password))) {
      return send(res, 401, {error: 'AuthenticationException[missing or wrong credentials]', status: 401},
        {'WWW-Authenticate': 'Basic realm="zqtest"'});
    }
    try {
      const segments = rawPath.split('/').slice(1).filter((segment) => segment !== '').map(decodeSegment);
      const query = new URLSearchParams(rawQuery);
      if (isControl) return control(req, res, segments, query, body.toString('utf8'));
      const fault = findFault(faults, req.method, rawPath);
      const act = () => {
        try {
          if (!fault) return route(req, res, segments, query, body.toString('utf8'));
          if (fault.drop) {
            req.zqLogEntry.dropped = true;
            return req.socket.destroy();
          }
          if (fault.status === null) return route(req, res, segments, query, body.toString('utf8'));
          send(res, fault.status, fault.body, fault.headers);
        } catch (err) {
          sendError(res, err);
        }
      };
      if (fault && fault.delay_ms > 0) setTimeout(act, fault.delay_ms);
      else act();
    } catch (err) {
      sendError(res, err);
    }
  });
}

const server = http.createServer(handle);
server.keepAliveTimeout = 60000;
server.on('error', (err) => {
  process.stderr.write('es test server: ' + err.message + '\n');
  process.exit(1);
});
server.listen(settings.port, '127.0.0.1', () => {
  process.stdout.write('ready ' + server.address().port + '\n');
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(0));
}
