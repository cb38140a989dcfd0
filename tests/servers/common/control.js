'use strict';
/*
 * What the test servers share: their settings, the check of the configured
 * credentials, and the faults of the control API. Node's own modules only, so
 * that a server that runs without npm packages can require it as well.
 */

const crypto = require('crypto');

// Settings from the arguments (--port, --user, --password, --dir), which win, and
// from the environment variables <prefix>_PORT, _USER, _PASSWORD and _DIR. Throws
// an Error naming what is wrong; userLabel names the user in that message.
function readSettings(argv, env, prefix, userLabel) {
  const settings = {
    port: env[prefix + '_PORT'] || '0',
    user: env[prefix + '_USER'] || '',
    password: env[prefix + '_PASSWORD'] || '',
    dir: env[prefix + '_DIR'] || '',
  };
  for (let i = 0; i < argv.length; ++i) {
    const match = /^--(port|user|password|dir)(?:=(.*))?$/.exec(argv[i]);
    if (!match) throw new Error('unknown argument ' + argv[i]);
    settings[match[1]] = match[2] !== undefined ? match[2] : argv[++i];
    if (settings[match[1]] === undefined) throw new Error('missing value for ' + argv[i - 1]);
  }
  const port = Number(settings.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error('invalid port ' + settings.port);
  settings.port = port;
  if (!settings.user || !settings.password) throw new Error('the ' + userLabel + ' and password must be set');
  if (!settings.dir) throw new Error('the working folder must be set');
  return settings;
}

// A glob where "*" stands for any characters, line breaks included.
function globToRegExp(glob) {
  const escaped = String(glob).replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*');
  return new RegExp('^' + escaped + '$', 's');
}

// {user, password} of the request's HTTP Basic header, or null.
function basicCredentials(req) {
  const header = req.headers.authorization || '';
  const match = /^Basic\s+([A-Za-z0-9+/=]+)\s*$/i.exec(header);
  if (!match) return null;
  const text = Buffer.from(match[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  if (colon === -1) return null;
  return {user: text.slice(0, colon), password: text.slice(colon + 1)};
}

// Compares in a time that does not tell how much of a secret was guessed right.
function sameText(a, b) {
  const left = Buffer.from(String(a));
  const right = Buffer.from(String(b));
  return left.length === right.length && crypto.timingSafeEqual(left, right);
}

// The first fault of the list that matches (one with a host only requests whose Host
// header is exactly that); one that has used up its "times" is taken out of the list.
function findFault(faults, method, requestPath, host) {
  for (const fault of faults) {
    if (fault.method !== '*' && fault.method !== method) continue;
    if (fault.host !== undefined && fault.host !== null && fault.host !== host) continue;
    if (!fault.regexp.test(requestPath)) continue;
    if (fault.times !== null) {
      fault.times -= 1;
      if (fault.times <= 0) faults.splice(faults.indexOf(fault), 1);
    }
    return fault;
  }
  return null;
}

// A fault from the body of POST /_zqtest/faults; throws an Error naming what is
// wrong. defaultBody(status) is the answer's body when the test sets none; with
// byHost the fault keeps the "host" it may be limited to.
function makeFault(spec, id, defaultBody, byHost) {
  if (!spec || typeof spec !== 'object' || typeof spec.path !== 'string' || !spec.path) {
    throw new Error('a fault needs a "path" pattern');
  }
  const status = spec.status === undefined || spec.status === null ? null : Number(spec.status);
  if (status !== null && !(Number.isInteger(status) && status >= 100 && status <= 599)) {
    throw new Error('invalid "status"');
  }
  const times = spec.times === undefined || spec.times === null ? null : Number(spec.times);
  if (times !== null && !(Number.isInteger(times) && times > 0)) throw new Error('invalid "times"');
  const delay = spec.delay_ms === undefined ? 0 : Number(spec.delay_ms);
  if (!(Number.isFinite(delay) && delay >= 0)) throw new Error('invalid "delay_ms"');
  if (status === null && !spec.drop && delay === 0) throw new Error('a fault needs "status", "drop" or "delay_ms"');
  const fault = {id, method: spec.method ? String(spec.method).toUpperCase() : '*'};
  if (byHost) fault.host = typeof spec.host === 'string' ? spec.host : null;
  return Object.assign(fault, {
    path: spec.path,
    regexp: globToRegExp(spec.path),
    status,
    body: spec.body !== undefined ? spec.body : defaultBody(status),
    headers: spec.headers && typeof spec.headers === 'object' ? spec.headers : {},
    delay_ms: delay,
    drop: !!spec.drop,
    times,
  });
}

module.exports = {readSettings, globToRegExp, basicCredentials, sameText, findFault, makeFault};
