// Runs the scripts of the river templates the way a river runs them: in a context of
// their own, with ctx.doc the CouchDB document, ctx._type and ctx.ignore their outputs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const resources = path.resolve(here, '../../../mavrolet/resources');
// The markers filled with plain values, as the library fills them.
const load = (relative) => JSON.parse(readFileSync(path.join(resources, relative), 'utf8')
  .replace('%3', '5984').replace(/%[0-9]/g, 'x'));

function run(river, doc) {
  const ctx = { doc: structuredClone(doc) };
  vm.runInNewContext(river.couchdb.script, { ctx });
  return ctx;
}

test('project river: the four metadata types and deletions pass, _rev is dropped', () => {
  const river = load('es/rivertemplate.json');
  assert.equal(river.couchdb.projectversion, '5.0');
  assert.equal(river.couchdb.port, 5984);
  for (const type of ['partmetadata', 'linkmetadata', 'projectdocument', 'attacheddocument']) {
    const ctx = run(river, { _id: 'a', _rev: '1-a', type });
    assert.equal(ctx.ignore, false, type);
    assert.equal(ctx._type, 'morvantadocument');
    assert.equal('_rev' in ctx.doc, false);
  }
  for (const doc of [{ type: 'conf' }, { type: 'user' }, {}, { type: 'other', _deleted: 'true' }]) {
    assert.equal(run(river, doc).ignore, true, JSON.stringify(doc));
  }
  assert.equal(run(river, { type: 'other', _deleted: true }).ignore, false);
});

test('asset river: containers and deletions pass, _rev is kept', () => {
  const river = load('assets/rivertemplate.json');
  assert.equal(river.couchdb.projectversion, '2.0');
  const ctx = run(river, { _id: 'c', _rev: '1-a', type: 'container' });
  assert.deepEqual([ctx.ignore, ctx._type, ctx.doc._rev], [false, 'container', '1-a']);
  assert.equal(run(river, { type: 'partmetadata' }).ignore, true);
  assert.equal(run(river, { _deleted: true }).ignore, false);
  assert.equal(run(river, { _deleted: 1 }).ignore, true);
});
