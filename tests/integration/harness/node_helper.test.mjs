// The node helper of the harness: server description, unique names, the fault proxy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { awsEnv, server, startFaultProxy, uniqueName } from '../../support/js/qvtest.mjs';

test('moto through the proxy: an injected SlowDown, then the real answer, both logged', async () => {
  const moto = server('moto');
  assert.match(moto.endpoint, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(awsEnv(moto).AWS_ENDPOINT_URL, moto.endpoint);
  const a = uniqueName('Node Test');
  assert.match(a, /^node-test-\d+-\d+-[0-9a-f]{6}$/);
  assert.notEqual(a, uniqueName('Node Test'));

  const proxy = await startFaultProxy(moto);
  try {
    const id = await proxy.addRule({ match: { method: 'GET', path: '^/$' }, nth: 1,
      action: { respond: { status: 503, code: 'SlowDown', headers: { 'Retry-After': '1' } } } });
    const first = await fetch(`${proxy.endpoint}/`);
    assert.equal(first.status, 503);
    assert.equal(first.headers.get('retry-after'), '1');
    assert.match(await first.text(), /<Code>SlowDown<\/Code>/);
    const second = await fetch(`${proxy.endpoint}/`);
    assert.equal(second.status, 200);
    await second.text();
    const log = await proxy.log();
    assert.deepEqual(log.map((e) => [e.status, e.rule]), [[503, id], [200, null]]);
    await assert.rejects(proxy.addRule({ action: { nonsense: 1 } }), /unknown actions/);
  } finally {
    await proxy.close();
  }
});
