'use strict';
// What the C++ tests do not reach: replication through full URLs, the
// replicator's states and active tasks, the control API itself, and the server
// surviving the rejections its libraries leave unhandled. Starts its own server.

const test = require('node:test');
const assert = require('node:assert');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kUser = 'tester';
const kPassword = 'pa55word';

let child;
let workDir;
let base;

function startServer() {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zq-couch-test-'));
  child = spawn(process.execPath, ['--unhandled-rejections=warn', path.join(__dirname, 'server.js')], {
    env: Object.assign({}, process.env, {
      ZQ_COUCH_PORT: '0',
      ZQ_COUCH_USER: kUser,
      ZQ_COUCH_PASSWORD: kPassword,
      ZQ_COUCH_DIR: workDir,
    }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server not ready in time: ' + stderr)), 30000);
    let stdout = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /^ready (\d+)$/m.exec(stdout);
      if (match) {
        clearTimeout(timer);
        base = 'http://127.0.0.1:' + match[1];
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('server exited with ' + code + ': ' + stderr));
    });
  });
}

const kAuth = 'Basic ' + Buffer.from(kUser + ':' + kPassword).toString('base64');

async function call(method, urlPath, body, headers) {
  const response = await fetch(base + urlPath, {
    method,
    headers: Object.assign({Authorization: kAuth, 'Content-Type': 'application/json'}, headers || {}),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) {
    // not JSON
  }
  return {status: response.status, headers: response.headers, json, text};
}

// Full URL of a database of this server, credentials included, as replication bodies carry it.
function fullUrl(db) {
  return 'http://' + kUser + ':' + kPassword + '@' + base.slice('http://'.length) + '/' + encodeURIComponent(db);
}

async function waitFor(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function docIds(db) {
  const answer = await call('GET', '/' + encodeURIComponent(db) + '/_all_docs');
  assert.strictEqual(answer.status, 200);
  return answer.json.rows.map((row) => row.id).filter((id) => !id.startsWith('_design/'));
}

let counter = 0;
function uniqueName(prefix) {
  return prefix + '_' + process.pid + '_' + ++counter;
}

async function makeSource() {
  const source = uniqueName('src');
  assert.strictEqual((await call('PUT', '/' + source)).status, 201);
  await call('PUT', '/' + source + '/_design/global', {
    filters: {only_conf: 'function (doc) { return doc.type === "conf"; }'},
  });
  assert.strictEqual((await call('PUT', '/' + source + '/c1', {type: 'conf'})).status, 201);
  assert.strictEqual((await call('PUT', '/' + source + '/p1', {type: 'other'})).status, 201);
  return source;
}

test.before(startServer);
test.after(() => {
  if (child) child.kill('SIGTERM');
  if (workDir) fs.rmSync(workDir, {recursive: true, force: true});
});

test('every request needs the configured credentials', async () => {
  for (const headers of [{Authorization: ''}, {Authorization: 'Basic ' + Buffer.from(kUser + ':wrong').toString('base64')}]) {
    const answer = await call('GET', '/_all_dbs', undefined, headers);
    assert.strictEqual(answer.status, 401);
    assert.strictEqual(answer.json.error, 'unauthorized');
  }
  assert.strictEqual((await call('GET', '/_zqtest', undefined, {Authorization: ''})).status, 401);
  const welcome = await call('GET', '/');
  assert.strictEqual(welcome.json.couchdb, 'Welcome');
  assert.strictEqual(typeof welcome.json.version, 'string');
});

test('a cookie login with the configured credentials stands for them', async () => {
  const noAuth = {Authorization: ''};
  for (const body of [{name: kUser, password: 'wrong'}, {username: 'other', password: kPassword}, {}]) {
    assert.strictEqual((await call('POST', '/_session', body, noAuth)).status, 401);
  }
  const login = await call('POST', '/_session', {username: kUser, password: kPassword}, noAuth);
  assert.strictEqual(login.status, 200);
  const cookie = /AuthSession=[0-9a-f]+/.exec(login.headers.get('set-cookie'))[0];
  assert.strictEqual((await call('GET', '/_all_dbs', undefined, {Authorization: '', Cookie: cookie})).status, 200);
  const forged = {Authorization: '', Cookie: 'AuthSession=' + '0'.repeat(48)};
  assert.strictEqual((await call('GET', '/_all_dbs', undefined, forged)).status, 401);
});

test('deleting a document needs its revision', async () => {
  const db = uniqueName('del');
  await call('PUT', '/' + db);
  const created = await call('PUT', '/' + db + '/doc', {a: 1});
  assert.strictEqual((await call('DELETE', '/' + db + '/doc')).status, 409);
  assert.strictEqual((await call('GET', '/' + db + '/doc')).status, 200);
  assert.strictEqual((await call('DELETE', '/' + db + '/doc?rev=' + created.json.rev)).status, 200);
  assert.strictEqual((await call('GET', '/' + db + '/doc')).status, 404);
});

test('what the backup tool reads: an empty _bulk_get, pending changes, deleted documents', async () => {
  const db = uniqueName('bak');
  await call('PUT', '/' + db);
  for (const id of ['a', 'b']) assert.strictEqual((await call('PUT', '/' + db + '/' + id, {x: 1})).status, 201);
  const gone = await call('PUT', '/' + db + '/gone', {x: 1});
  assert.strictEqual((await call('DELETE', '/' + db + '/gone?rev=' + gone.json.rev)).status, 200);
  const empty = await call('POST', '/' + db + '/_bulk_get', {docs: []});
  assert.deepStrictEqual([empty.status, empty.json], [200, {results: []}]);
  const one = await call('POST', '/' + db + '/_bulk_get', {docs: [{id: 'a'}]});
  assert.strictEqual(one.json.results[0].docs[0].ok.x, 1);
  const first = await call('GET', '/' + db + '/_changes?limit=1');
  assert.strictEqual(first.json.results.length, 1);
  assert.strictEqual(first.json.pending, 2);
  assert.strictEqual((await call('GET', '/' + db + '/_changes')).json.pending, 0);
  assert.strictEqual((await call('POST', '/' + db + '/_changes?limit=2', {})).json.pending, 1);
  const info = await call('GET', '/' + db);
  assert.deepStrictEqual([info.json.doc_count, info.json.doc_del_count], [2, 1]);
});

test('one-shot replication between full URLs copies the documents, through a filter', async () => {
  const source = await makeSource();
  const all = uniqueName('all');
  const filtered = uniqueName('filtered');
  await call('PUT', '/' + all);
  await call('PUT', '/' + filtered);

  let answer = await call('POST', '/_replicate', {
    cancel: false, continuous: false, create_target: false, source: fullUrl(source), target: fullUrl(all),
  });
  assert.strictEqual(answer.status, 200, answer.text);
  assert.deepStrictEqual((await docIds(all)).sort(), ['c1', 'p1']);

  answer = await call('POST', '/_replicate', {
    cancel: false, continuous: false, create_target: false, source: fullUrl(source), target: fullUrl(filtered),
    filter: 'global/only_conf',
  });
  assert.strictEqual(answer.status, 200, answer.text);
  assert.deepStrictEqual(await docIds(filtered), ['c1']);
});

test('a _replicator document runs a continuous replication with its state and active task', async () => {
  const source = await makeSource();
  const target = uniqueName('target');
  await call('PUT', '/' + target);
  const id = uniqueName('rep');
  const created = await call('POST', '/_replicator', {
    _id: id, cancel: false, continuous: true, create_target: false,
    source: fullUrl(source), target: fullUrl(target), user_ctx: {roles: [source]},
  });
  assert.strictEqual(created.status, 201, created.text);

  const doc = await waitFor('the triggered state', async () => {
    const answer = await call('GET', '/_replicator/' + id);
    return answer.json && answer.json._replication_state === 'triggered' ? answer.json : null;
  });
  assert.ok(doc._replication_id);
  await waitFor('the documents', async () => (await docIds(target)).length === 2);

  const taskOf = async () => (await call('GET', '/_active_tasks')).json
    .find((task) => task.replication_id === doc._replication_id + '+continuous');
  const first = await waitFor('a checkpoint', async () => {
    const task = await taskOf();
    return task && task.checkpointed_source_seq > 0 ? task : null;
  });
  assert.ok(Number.isInteger(first.checkpointed_source_seq));
  assert.strictEqual(first.doc_id, id);
  assert.ok(!first.source.includes(kPassword) && !first.target.includes(kPassword));

  // Later documents arrive too, and the checkpoint moves on.
  await call('PUT', '/' + source + '/c2', {type: 'conf'});
  await waitFor('the later document', async () => (await docIds(target)).includes('c2'));
  await waitFor('a later checkpoint', async () => {
    const task = await taskOf();
    return task && task.checkpointed_source_seq > first.checkpointed_source_seq;
  });

  // The control call puts it into the error state and ends its task.
  const forced = await call('POST', '/_zqtest/replication_error', {id, reason: 'source unreachable'});
  assert.strictEqual(forced.status, 200);
  const failed = await call('GET', '/_replicator/' + id);
  assert.strictEqual(failed.json._replication_state, 'error');
  assert.strictEqual(failed.json._replication_state_reason, 'source unreachable');
  assert.strictEqual(await taskOf(), undefined);

  // Deleting it leaves the replicator with a rejection nobody handles; the server lives on.
  const removed = await call('PUT', '/_replicator/' + id, {_id: id, _rev: failed.json._rev, _deleted: true});
  assert.strictEqual(removed.status, 201, removed.text);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.strictEqual((await call('GET', '/_replicator/' + id)).status, 404);
  assert.strictEqual((await call('GET', '/')).status, 200);
});

test('a local target name stays in memory while the URL source is read over HTTP', async () => {
  const source = await makeSource();
  const target = uniqueName('local');
  await call('PUT', '/' + target);
  const id = uniqueName('rep');
  await call('POST', '/_replicator', {
    _id: id, continuous: true, source: fullUrl(source), target, filter: 'global/only_conf',
    user_ctx: {roles: [target]},
  });
  await waitFor('the filtered document', async () => (await docIds(target)).includes('c1'));
  assert.deepStrictEqual(await docIds(target), ['c1']);
  const doc = (await call('GET', '/_replicator/' + id)).json;
  await call('PUT', '/_replicator/' + id, {_id: id, _rev: doc._rev, _deleted: true});
});

test('faults: counted, listed, removed, and the log records what was sent', async () => {
  const db = uniqueName('faults');
  await call('PUT', '/' + db);
  const added = await call('POST', '/_zqtest/faults', {
    method: 'put', path: '/' + db + '/*', status: 503, body: {error: 'busy', reason: 'later'}, times: 1,
  });
  assert.strictEqual(added.status, 201);
  const refused = await call('PUT', '/' + db + '/doc', {n: 1});
  assert.strictEqual(refused.status, 503);
  assert.deepStrictEqual(refused.json, {error: 'busy', reason: 'later'});
  assert.strictEqual((await call('PUT', '/' + db + '/doc', {n: 2})).status, 201);
  assert.ok(!(await call('GET', '/_zqtest/faults')).json.some((fault) => fault.id === added.json.id));

  const kept = await call('POST', '/_zqtest/faults', {path: '/' + db + '/other', status: 500});
  assert.ok((await call('GET', '/_zqtest/faults')).json.some((fault) => fault.id === kept.json.id));
  assert.strictEqual((await call('DELETE', '/_zqtest/faults/' + kept.json.id)).status, 200);
  assert.strictEqual((await call('DELETE', '/_zqtest/faults/' + kept.json.id)).status, 404);
  assert.strictEqual((await call('GET', '/' + db + '/other')).status, 404);

  for (const bad of [{status: 500}, {path: '/x', status: 'x'}, {path: '/x'}, {path: '/x', times: 0, status: 500}]) {
    assert.strictEqual((await call('POST', '/_zqtest/faults', bad)).status, 400, JSON.stringify(bad));
  }

  const log = (await call('GET', '/_zqtest/log?method=PUT&path=' + encodeURIComponent('/' + db + '/*'))).json;
  assert.deepStrictEqual(log.map((entry) => [entry.status, JSON.parse(entry.body).n, entry.user]),
    [[503, 1, kUser], [201, 2, kUser]]);
  assert.ok(log[0].seq < log[1].seq);
});

test('filler faults: a body of a given size, or one without end, after an optional prefix', async () => {
  const db = uniqueName('filler');
  const prefix = '{"rows":[{"id":"\u00e9';
  const sized = await call('POST', '/_zqtest/faults', {path: '/' + db + '/sized', status: 200, body_bytes: 100000});
  const prefixed = await call('POST', '/_zqtest/faults',
    {path: '/' + db + '/prefixed', status: 200, body_bytes: 10, filler_prefix: prefix});
  const endless = await call('POST', '/_zqtest/faults',
    {path: '/' + db + '/endless', status: 500, endless_body: true, filler_prefix: prefix});
  const answer = await call('GET', '/' + db + '/sized');
  assert.strictEqual(answer.headers.get('content-length'), '100000');
  assert.strictEqual(answer.text, 'x'.repeat(100000));
  const prefixedAnswer = await call('GET', '/' + db + '/prefixed');
  assert.strictEqual(prefixedAnswer.headers.get('content-length'), String(Buffer.byteLength(prefix) + 10));
  assert.strictEqual(prefixedAnswer.text, prefix + 'x'.repeat(10));
  const response = await fetch(base + '/' + db + '/endless', {headers: {Authorization: kAuth}});
  assert.strictEqual(response.status, 500);
  let start = Buffer.alloc(0);
  let received = 0;
  for await (const chunk of response.body) {
    if (start.length < 64) start = Buffer.concat([start, chunk]);
    received += chunk.length;
    if (received > 4 * 1024 * 1024) break;
  }
  assert.ok(received > 4 * 1024 * 1024);
  assert.strictEqual(start.subarray(0, Buffer.byteLength(prefix) + 3).toString('utf8'), prefix + 'xxx');
  for (const added of [sized, prefixed, endless]) await call('DELETE', '/_zqtest/faults/' + added.json.id);
  for (const bad of [{path: '/x', body_bytes: 5}, {path: '/x', status: 200, body_bytes: -1},
    {path: '/x', status: 200, filler_prefix: 'a'}, {path: '/x', status: 200, endless_body: true, filler_prefix: 5}]) {
    assert.strictEqual((await call('POST', '/_zqtest/faults', bad)).status, 400, JSON.stringify(bad));
  }
});

test('a dropped connection is logged without an answer', async () => {
  const db = uniqueName('drop');
  await call('PUT', '/' + db);
  const added = await call('POST', '/_zqtest/faults', {path: '/' + db, method: 'GET', drop: true, delay_ms: 50});
  await assert.rejects(call('GET', '/' + db));
  await call('DELETE', '/_zqtest/faults/' + added.json.id);
  assert.strictEqual((await call('GET', '/' + db)).status, 200);
  const log = (await call('GET', '/_zqtest/log?method=GET&path=/' + db)).json;
  assert.deepStrictEqual(log.map((entry) => [entry.status, entry.dropped]), [[0, true], [200, false]]);
});
