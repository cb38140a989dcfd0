// Runs the filter and map functions of the design documents the way the CouchDB
// server does: each function text is evaluated on its own, with `emit` in scope.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const resources = path.resolve(here, '../../../mavrolet/resources');
const load = (relative) => JSON.parse(readFileSync(path.join(resources, relative), 'utf8'));

const project = load('couchdb/design/global.json');
const asset = load('assets/global.json');

function compileFilter(source) {
  return new Function(`return (${source});`)();
}

// Returns a function that runs the map on one document and gives the emitted rows.
function compileMap(source) {
  let rows = null;
  const emit = (key, value) => rows.push([key, value]);
  const map = new Function('emit', `return (${source});`)(emit);
  return (doc) => {
    rows = [];
    map(doc);
    return rows;
  };
}

const kTypes = ['partmetadata', 'linkmetadata', 'projectdocument', 'attacheddocument', 'conf'];

test('project filter decides in its order: known type, design id, deleted or untyped', () => {
  const filter = compileFilter(project.filters.prj_replication_filter);
  const cases = [
    ...kTypes.map((type) => [{ _id: 'a', type }, true]),
    // A known type passes even under a design id: the type is tested first.
    [{ _id: '_design/x', type: 'conf' }, true],
    [{ _id: '_design/global' }, false],
    [{ _id: '_design/global', _deleted: true }, false],
    [{ _id: 'gone', _deleted: true }, true],
    [{ _id: 'gone', _deleted: true, type: 'user' }, true],
    [{ _id: 'untyped' }, true],
    [{ _id: 'untyped', type: '' }, true],
    [{ _id: 'org.couchdb.user:x', type: 'user' }, false],
    [{ _id: 'x', type: 'Conf' }, false],
  ];
  for (const [doc, expected] of cases) {
    assert.equal(filter(doc, {}), expected, JSON.stringify(doc));
  }
});

test('asset filter refuses only design documents, deleted ones included', () => {
  const filter = compileFilter(asset.filters.asset_replication_filter);
  const cases = [
    [{ _id: '_design/global' }, false],
    [{ _id: '_design/global', _deleted: true }, false],
    [{ _id: 'a', _deleted: true }, true],
    [{ _id: 'a', type: 'user' }, true],
    [{ _id: 'x_design/' }, true],
  ];
  for (const [doc, expected] of cases) {
    assert.equal(filter(doc, {}), expected, JSON.stringify(doc));
  }
  assert.equal(asset.views, undefined);
});

test('projectdocument and conf views emit the whole document under the empty key', () => {
  const projectdocument = compileMap(project.views.projectdocument.map);
  const conf = compileMap(project.views.conf.map);
  const pdoc = { _id: 'p', _rev: '1-a', type: 'projectdocument', subtype: 'scripts' };
  const cdoc = { _id: 'c', _rev: '1-b', type: 'conf', filter: { x: 1 } };
  assert.deepEqual(projectdocument(pdoc), [['', pdoc]]);
  assert.deepEqual(projectdocument(cdoc), []);
  assert.deepEqual(conf(cdoc), [['', cdoc]]);
  assert.deepEqual(conf(pdoc), []);
  assert.deepEqual(conf({ _id: 'u' }), []);
});

test('conflicts view emits the current revision then the conflicting ones, and nothing without conflicts', () => {
  const conflicts = compileMap(project.views.conflicts.map);
  assert.deepEqual(conflicts({ _id: 'a', _rev: '3-c', _conflicts: ['3-a', '2-b'] }),
    [['', ['3-c', '3-a', '2-b']]]);
  assert.deepEqual(conflicts({ _id: 'a', _rev: '1-a', type: 'conf' }), []);
});

test('timestamped view: ts when present (null kept), -1 only when absent', () => {
  const timestamped = compileMap(project.views.timestamped.map);
  for (const type of kTypes) {
    assert.deepEqual(timestamped({ _id: 'd', _rev: '1-a', type, ts: 42 }), [['d', ['1-a', 42]]]);
  }
  const cases = [
    [{ _id: 'd', _rev: '1-a', type: 'conf' }, [['d', ['1-a', -1]]]],
    [{ _id: 'd', _rev: '1-a', type: 'conf', ts: null }, [['d', ['1-a', null]]]],
    [{ _id: 'd', _rev: '1-a', type: 'conf', ts: 0 }, [['d', ['1-a', 0]]]],
    [{ _id: 'd', _rev: '1-a', type: 'conf', ts: '12' }, [['d', ['1-a', '12']]]],
    [{ _id: 'd', _rev: '1-a', ts: 5 }, []],
    [{ _id: 'd', _rev: '1-a', type: 'user', ts: 5 }, []],
  ];
  for (const [doc, expected] of cases) {
    assert.deepEqual(timestamped(doc), expected, JSON.stringify(doc));
  }
});

test('design documents carry their ids and versions', () => {
  assert.equal(project._id, '_design/global');
  assert.equal(project.version, '3.0');
  assert.deepEqual(Object.keys(project.filters), ['prj_replication_filter']);
  assert.deepEqual(Object.keys(project.views), ['projectdocument', 'conflicts', 'conf', 'timestamped']);
  for (const view of Object.values(project.views)) {
    assert.deepEqual(Object.keys(view), ['map']);
  }
  assert.equal(asset._id, '_design/global');
  assert.equal(asset.version, '2.0');
  assert.deepEqual(Object.keys(asset.filters), ['asset_replication_filter']);
});
