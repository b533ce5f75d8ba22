// Test support for node-driven tests: this run's S3 servers and the fault proxy.
// See tests/support/README.md. Node 18+ (global fetch), no packages.
//
//   import { server, uniqueName, startFaultProxy } from '<repo>/tests/support/js/qvtest.mjs';
//   const moto = server('moto');             // { endpoint, region, access_key, secret_key, ... }
//   const proxy = await startFaultProxy(moto);
//   await proxy.addRule({ match: { method: 'GET' }, nth: 1,
//                         action: { respond: { status: 503, code: 'SlowDown' } } });
//   ... (await proxy.log()) ...; await proxy.close();

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const supportPy = process.env.QV_TESTS_SUPPORT_PY ||
  join(dirname(fileURLToPath(import.meta.url)), '..', 'py');
let counter = 0;

// The description of this run's `kind` server ("moto" or "rgw"); throws when the test was
// registered without SERVERS <kind>.
export function server(kind) {
  const dir = process.env.QV_TEST_SERVERS_DIR;
  if (!dir) throw new Error('QV_TEST_SERVERS_DIR is not set: register the test with SERVERS');
  const path = join(dir, `${kind}.json`);
  if (!existsSync(path)) throw new Error(`${path} is missing: the ${kind} fixture did not start`);
  return JSON.parse(readFileSync(path, 'utf8'));
}

// AWS_* variables pointing a child process at `s`.
export function awsEnv(s) {
  return {
    AWS_ENDPOINT_URL: s.endpoint, AWS_ENDPOINT_URL_S3: s.endpoint,
    AWS_ENDPOINT_URL_STS: s.sts_endpoint || s.endpoint,
    AWS_ACCESS_KEY_ID: s.access_key, AWS_SECRET_ACCESS_KEY: s.secret_key,
    AWS_REGION: s.region, AWS_DEFAULT_REGION: s.region,
  };
}

// A bucket-safe name unique across the run (servers are shared by every test).
export function uniqueName(prefix = 't') {
  const p = prefix.toLowerCase().replace(/[^a-z0-9]/g, '-').replace(/^-+|-+$/g, '')
    .slice(0, 30) || 't';
  counter += 1;
  return `${p}-${process.pid}-${counter}-${randomBytes(3).toString('hex')}`;
}

// Spawns the fault proxy in front of `upstream` (a server description or an http:// endpoint).
export async function startFaultProxy(upstream, { rules = [], lifetime } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qvproxy-'));
  const ready = join(dir, 'ready.json');
  const endpoint = typeof upstream === 'string' ? upstream : upstream.endpoint;
  const args = ['-m', 'qvtest.proxy', '--upstream', endpoint, '--ready-file', ready,
    '--parent-pid', String(process.pid)];
  if (typeof upstream !== 'string') {
    args.push('--access-key', upstream.access_key, '--secret-key', upstream.secret_key,
      '--region', upstream.region);
  }
  if (lifetime) args.push('--lifetime', String(lifetime));
  if (rules.length) {
    writeFileSync(join(dir, 'rules.json'), JSON.stringify(rules));
    args.push('--rules', join(dir, 'rules.json'));
  }
  const child = spawn(process.env.QV_PYTHON || 'python3', args, {
    env: { ...process.env, PYTHONPATH: supportPy, PYTHONDONTWRITEBYTECODE: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const deadline = Date.now() + 60000;  // generous: a loaded machine starts Python slowly
  while (!existsSync(ready)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
      throw new Error('the fault proxy did not start');
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  const info = JSON.parse(readFileSync(ready, 'utf8'));
  const call = async (method, path, body) => {
    const r = await fetch(info.control + path, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: { 'content-type': 'application/json' },
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(`fault proxy ${method} ${path}: ${JSON.stringify(answer)}`);
    return answer;
  };
  return {
    endpoint: info.endpoint,
    control: info.control,
    server: () => (typeof upstream === 'string' ? { endpoint: info.endpoint }
      : { ...upstream, endpoint: info.endpoint, sts_endpoint: info.endpoint }),
    addRule: async (rule) => (await call('POST', '/rules', rule)).id,
    removeRule: (id) => call('DELETE', `/rules/${id}`),
    clearRules: () => call('DELETE', '/rules'),
    rules: () => call('GET', '/rules'),
    log: () => call('GET', '/log'),
    clearLog: () => call('DELETE', '/log'),
    close: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
