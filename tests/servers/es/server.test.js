'use strict';
// The Elasticsearch test server on its own: what the C++ tests take for granted
// (settings as texts, the old answer shapes, the knobs, faults and the log) and a
// river that really follows a CouchDB-compatible server. Starts both servers itself.

const test = require('node:test');
const assert = require('node:assert');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kUser = 'tester';
const kPassword = 'pa55"word%6';

const children = [];
const workDirs = [];
let es;
let couch;

function start(script, env, prefix) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  workDirs.push(workDir);
  const child = spawn(process.execPath, ['--unhandled-rejections=warn', script], {
    env: Object.assign({}, process.env, env(workDir)),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(script + ' not ready in time: ' + stderr)), 30000);
    let stdout = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /^ready (\d+)$/m.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve({port: Number(match[1]), base: 'http://127.0.0.1:' + match[1], workDir});
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(script + ' exited with ' + code + ': ' + stderr));
    });
  });
}

test.before(async () => {
  [es, couch] = await Promise.all([
    start(path.join(__dirname, 'server.js'),
      (dir) => ({ZQ_ES_PORT: '0', ZQ_ES_USER: kUser, ZQ_ES_PASSWORD: kPassword, ZQ_ES_DIR: dir}), 'zq-es-test-'),
    start(path.join(__dirname, '..', 'couch', 'server.js'),
      (dir) => ({ZQ_COUCH_PORT: '0', ZQ_COUCH_USER: kUser, ZQ_COUCH_PASSWORD: kPassword, ZQ_COUCH_DIR: dir}),
      'zq-es-couch-test-'),
  ]);
});
test.after(() => {
  for (const child of children) child.kill('SIGTERM');
  for (const dir of workDirs) fs.rmSync(dir, {recursive: true, force: true});
});

const kAuth = 'Basic ' + Buffer.from(kUser + ':' + kPassword).toString('base64');

async function call(server, method, urlPath, body, headers) {
  const response = await fetch(server.base + urlPath, {
    method,
    headers: Object.assign({Authorization: kAuth, 'Content-Type': 'application/json'}, headers || {}),
    body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) {
    // not JSON
  }
  return {status: response.status, json, text};
}
const esCall = (...args) => call(es, ...args);
const couchCall = (...args) => call(couch, ...args);

async function waitFor(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let counter = 0;
function uniqueName(prefix) {
  return prefix + '_' + process.pid + '_' + ++counter;
}

async function addKnob(spec) {
  const answer = await esCall('POST', '/_zqtest/knobs', spec);
  assert.strictEqual(answer.status, 201, answer.text);
  return answer.json.id;
}

test('every request needs the configured credentials', async () => {
  for (const headers of [{Authorization: ''}, {Authorization: 'Basic ' + Buffer.from(kUser + ':x').toString('base64')}]) {
    assert.strictEqual((await esCall('GET', '/', undefined, headers)).status, 401);
    assert.strictEqual((await esCall('GET', '/_zqtest', undefined, headers)).status, 401);
  }
  const root = await esCall('GET', '/');
  assert.strictEqual(root.status, 200);
  assert.match(root.json.version.number, /^1\./);
});

test('indices: creation, settings as texts, listing, refresh, deletion', async () => {
  const name = uniqueName('idx');
  const created = await esCall('PUT', '/' + name, {
    _default_: {index: 'not_analyzed'},
    settings: {number_of_shards: 10, projectversion: '5.0', analysis: {tokenizer: {t: {type: 'nGram', min_gram: 1,
      token_chars: ['letter', 'digit']}}}},
    mappings: {doc: {dynamic: false, properties: {type: {type: 'string', index: 'not_analyzed'}}}},
  });
  assert.deepStrictEqual([created.status, created.json], [200, {acknowledged: true}]);
  const again = await esCall('PUT', '/' + name, {});
  assert.strictEqual(again.status, 400);
  assert.match(again.json.error, /^IndexAlreadyExistsException\[/);
  assert.strictEqual((await esCall('PUT', '/Upper' + name, {})).status, 400);
  assert.strictEqual((await esCall('HEAD', '/' + name)).status, 200);

  const settings = (await esCall('GET', '/' + name + '/_settings')).json[name].settings.index;
  assert.strictEqual(settings.number_of_shards, '10');
  assert.strictEqual(settings.projectversion, '5.0');
  assert.deepStrictEqual(settings.analysis.tokenizer.t, {type: 'nGram', min_gram: '1', token_chars: ['letter', 'digit']});
  const mappings = (await esCall('GET', '/' + name + '/_mapping')).json[name].mappings;
  assert.strictEqual(mappings.doc.properties.type.index, 'not_analyzed');

  await esCall('PUT', '/_river/' + name + '/_meta', {type: 'none'});
  const indices = Object.keys((await esCall('GET', '/_stats/docs')).json.indices);
  assert.ok(indices.includes(name) && indices.includes('_river'));

  for (const action of ['/_cache/clear', '/_refresh']) {
    const answer = await esCall('POST', '/' + name + action);
    assert.deepStrictEqual([answer.status, answer.json._shards.failed], [200, 0]);
  }
  const knob = await addKnob({name, shards_failed: 2});
  assert.strictEqual((await esCall('POST', '/' + name + '/_refresh')).json._shards.failed, 2);
  await esCall('DELETE', '/_zqtest/knobs/' + knob);

  assert.strictEqual((await esCall('DELETE', '/' + name)).status, 200);
  assert.strictEqual((await esCall('HEAD', '/' + name)).status, 404);
  const missing = await esCall('DELETE', '/' + name);
  assert.strictEqual(missing.status, 404);
  assert.match(missing.json.error, /^IndexMissingException\[/);
  assert.strictEqual((await esCall('POST', '/' + name + '/_refresh')).status, 404);
  // A name holding "/" stays one name and reaches nothing else.
  assert.strictEqual((await esCall('DELETE', '/' + encodeURIComponent(name + '/..'))).status, 404);
});

test('a deletion delay keeps the index visible for a while', async () => {
  const name = uniqueName('slow');
  await esCall('PUT', '/' + name, {});
  const knob = await addKnob({name, index_delete_delay_ms: 300});
  const started = Date.now();
  assert.strictEqual((await esCall('DELETE', '/' + name)).status, 200);
  assert.strictEqual((await esCall('HEAD', '/' + name)).status, 200);
  await waitFor('the deletion', async () => (await esCall('HEAD', '/' + name)).status === 404);
  assert.ok(Date.now() - started >= 250);
  await esCall('DELETE', '/_zqtest/knobs/' + knob);
});

test('documents, ids search with source filtering, totals and health', async () => {
  const name = uniqueName('search');
  await esCall('PUT', '/' + name, {settings: {number_of_shards: 3}});
  for (const [id, ts] of [['b', 2], ['a', 1], ['c', 3]]) {
    assert.strictEqual((await esCall('PUT', '/' + name + '/doc/' + id, {ts, other: 'x'})).status, 201);
  }
  assert.strictEqual((await esCall('PUT', '/' + name + '/doc/c', {ts: 4})).status, 200);
  const got = await esCall('GET', '/' + name + '/doc/c');
  assert.deepStrictEqual([got.json._version, got.json._source], [2, {ts: 4}]);

  const found = await esCall('POST', '/' + name + '/_search',
    {query: {ids: {values: ['c', 'a', 'zz']}}, _source: 'ts', size: 5});
  assert.strictEqual(found.json.hits.total, 2);
  assert.deepStrictEqual(found.json.hits.hits.map((hit) => [hit._id, hit._source]), [['a', {ts: 1}], ['c', {ts: 4}]]);
  const limited = await esCall('POST', '/' + name + '/_search', {query: {ids: {values: ['a', 'b', 'c']}}, size: 1});
  assert.deepStrictEqual([limited.json.hits.total, limited.json.hits.hits.length], [3, 1]);
  const totals = await esCall('GET', '/' + name + '/_search?size=0');
  assert.deepStrictEqual([totals.json.hits.total, totals.json.hits.hits], [3, []]);
  assert.strictEqual((await esCall('POST', '/' + name + '/_search', {query: {term: {a: 1}}})).status, 400);

  const health = await esCall('GET', '/_cluster/health/' + name);
  assert.deepStrictEqual([health.status, health.json.status, health.json.active_primary_shards], [200, 'yellow', 3]);
  const none = await esCall('GET', '/_cluster/health/' + name + '_missing');
  assert.deepStrictEqual([none.status, none.json.status], [408, 'red']);
  assert.strictEqual((await esCall('DELETE', '/' + name + '/doc/a')).status, 200);
  assert.strictEqual((await esCall('GET', '/' + name + '/doc/a')).status, 404);
});

test('a river follows its CouchDB database through its script and keeps its sequence', async () => {
  const db = uniqueName('riverdb');
  assert.strictEqual((await couchCall('PUT', '/' + db)).status, 201);
  await couchCall('PUT', '/' + db + '/early', {type: 'keep', n: 1});
  await couchCall('PUT', '/' + db + '/skipped', {type: 'other'});
  const meta = {
    type: 'couchdb',
    couchdb: {
      protocol: 'http', host: '127.0.0.1', port: couch.port, user: kUser, password: kPassword, db,
      filter: null, script_type: 'js',
      script: 'ctx._type = "kept"; ctx.ignore = !(ctx.doc.type == "keep" || ctx.doc._deleted === true); ' +
              'delete ctx.doc._rev;',
    },
    index: {index: db},
  };
  const declared = await esCall('PUT', '/_river/' + db + '/_meta', meta);
  assert.strictEqual(declared.status, 201, declared.text);
  assert.strictEqual((await esCall('HEAD', '/_river/' + db)).status, 200);
  const status = await waitFor('the status', async () => {
    const answer = await esCall('GET', '/_river/' + db + '/_status');
    return answer.status === 200 ? answer.json : null;
  });
  assert.strictEqual(status._source.error, undefined);

  await couchCall('PUT', '/' + db + '/later', {type: 'keep', n: 2});
  const hits = await waitFor('the indexed documents', async () => {
    const answer = await esCall('POST', '/' + db + '/_search', {query: {match_all: {}}});
    return answer.status === 200 && answer.json.hits.total === 2 ? answer.json.hits.hits : null;
  });
  assert.deepStrictEqual(hits.map((hit) => [hit._id, hit._type, hit._source.n, hit._source._rev]),
    [['early', 'kept', 1, undefined], ['later', 'kept', 2, undefined]]);

  const seq = await waitFor('the sequence', async () => {
    const answer = await esCall('GET', '/_river/' + db + '/_seq');
    return answer.status === 200 ? answer.json._source.couchdb.last_seq : null;
  });
  assert.strictEqual(typeof seq, 'string');
  assert.match(seq, /^\d+$/);

  // A deletion reaches the index too.
  const later = (await couchCall('GET', '/' + db + '/later')).json;
  await couchCall('DELETE', '/' + db + '/later?rev=' + later._rev);
  await waitFor('the removal', async () => (await esCall('HEAD', '/' + db + '/kept/later')).status === 404);

  const mappings = (await esCall('GET', '/_river/_mapping')).json._river.mappings;
  assert.ok(Object.prototype.hasOwnProperty.call(mappings, db));

  // Deleting the type removes the river; a lingering "_seq" goes later.
  const knob = await addKnob({name: db, seq_delete_delay_ms: 300});
  assert.strictEqual((await esCall('DELETE', '/_river/' + db)).status, 200);
  assert.strictEqual((await esCall('HEAD', '/_river/' + db)).status, 404);
  assert.strictEqual((await esCall('HEAD', '/_river/' + db + '/_seq')).status, 200);
  await waitFor('the sequence to go', async () => (await esCall('HEAD', '/_river/' + db + '/_seq')).status === 404);
  assert.strictEqual((await esCall('DELETE', '/_river/' + db)).status, 404);
  await esCall('DELETE', '/_zqtest/knobs/' + knob);
});

test('river status: delayed, or broken on request', async () => {
  const slow = uniqueName('slowriver');
  const broken = uniqueName('brokenriver');
  const knobs = [await addKnob({name: slow, river_status_delay_ms: 300}),
    await addKnob({name: broken, river_error: 'forced breakage'})];
  const started = Date.now();
  for (const name of [slow, broken]) {
    const declared = await esCall('PUT', '/_river/' + name + '/_meta', {type: 'couchdb', couchdb: {
      host: '127.0.0.1', port: couch.port, user: kUser, password: kPassword, db: name}});
    assert.strictEqual(declared.status, 201);
  }
  assert.strictEqual((await esCall('GET', '/_river/' + slow + '/_status')).status, 404);
  const brokenStatus = await waitFor('the broken status', async () => {
    const answer = await esCall('GET', '/_river/' + broken + '/_status');
    return answer.status === 200 ? answer.json : null;
  });
  assert.strictEqual(brokenStatus._source.error, 'forced breakage');
  await waitFor('the late status', async () => (await esCall('GET', '/_river/' + slow + '/_status')).status === 200);
  assert.ok(Date.now() - started >= 250);
  for (const name of [slow, broken]) await esCall('DELETE', '/_river/' + name);
  for (const knob of knobs) await esCall('DELETE', '/_zqtest/knobs/' + knob);
  assert.strictEqual((await esCall('POST', '/_zqtest/knobs', {name: 'x', unknown: 1})).status, 400);
});

test('faults and the request log', async () => {
  const name = uniqueName('faults');
  const added = await esCall('POST', '/_zqtest/faults', {method: 'head', path: '/' + name, status: 503, times: 1});
  assert.strictEqual(added.status, 201);
  assert.strictEqual((await esCall('HEAD', '/' + name)).status, 503);
  assert.strictEqual((await esCall('HEAD', '/' + name)).status, 404);
  const dropped = await esCall('POST', '/_zqtest/faults', {path: '/' + name + '/*', drop: true});
  await assert.rejects(esCall('GET', '/' + name + '/_settings'));
  assert.strictEqual((await esCall('DELETE', '/_zqtest/faults/' + dropped.json.id)).status, 200);
  assert.strictEqual((await esCall('DELETE', '/_zqtest/faults/' + dropped.json.id)).status, 404);
  await esCall('PUT', '/' + name, {settings: {a: 1}});
  const log = (await esCall('GET', '/_zqtest/log?path=' + encodeURIComponent('/' + name + '*'))).json;
  assert.deepStrictEqual(log.map((entry) => [entry.method, entry.status, entry.dropped, entry.user]),
    [['HEAD', 503, false, kUser], ['HEAD', 404, false, kUser], ['GET', 0, true, kUser], ['PUT', 200, false, kUser]]);
  assert.deepStrictEqual(JSON.parse(log[3].body), {settings: {a: 1}});
  const puts = (await esCall('GET', '/_zqtest/log?method=put&path=' + encodeURIComponent('/' + name))).json;
  assert.strictEqual(puts.length, 1);
});
