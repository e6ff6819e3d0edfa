// Drives `velko mcp-bridge` (the program named by VELKO_BIN) against the
// test endpoint: with the SDK's stdio client, and with raw lines. Exits with
// status 0 when every check holds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startEndpoint } from './endpoint.mjs';

const BIN = process.env.VELKO_BIN;
const KEY = 'vka_fixture_key';
const home = mkdtempSync(join(tmpdir(), 'velko-bridge-home-'));
const bridgeEnv = (key) => ({ PATH: process.env.PATH, HOME: home, VELKO_MCP_TOKEN: key });

setTimeout(() => { console.error('FAIL: the checks did not finish within 60 s'); process.exit(1); }, 60000).unref();

function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

function textOf(result) {
  return result.content.map((c) => c.text).join('');
}

// The SDK client through the bridge: initialize, tools, calls (some at
// once), progress notifications, and the DELETE when the client closes.
async function sdkClient(jsonResponse) {
  const ep = await startEndpoint({ key: KEY, jsonResponse });
  const client = new Client({ name: 'bridge-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: BIN, args: ['mcp-bridge', '--url', ep.url],
                                               env: bridgeEnv(KEY), stderr: 'inherit' });
  await within(client.connect(transport), 10000, 'initialize');
  assert.equal(client.getServerVersion().name, 'velko-test-endpoint');

  const tools = await within(client.listTools(), 10000, 'tools/list');
  assert.deepEqual(tools.tools.map((t) => t.name).sort(), ['add', 'echo', 'stall']);

  const text = 'h\u00e9llo "quoted"\nsecond line \u{1F600}';
  assert.equal(textOf(await within(client.callTool({ name: 'echo', arguments: { text } }), 10000, 'echo')), text);

  // Progress is counted as the messages arrive: the client's own progress
  // callback misses notifications that are read in one piece with the
  // answer they precede.
  let progress = 0;
  const deliver = transport.onmessage;
  transport.onmessage = (m, extra) => {
    if (m.method === 'notifications/progress') progress++;
    deliver(m, extra);
  };
  const calls = [within(client.callTool({ name: 'add', arguments: { a: 2, b: 3 } }, undefined,
                                         { onprogress: () => {} }), 10000, 'add')];
  for (let i = 0; i < 20; i++) {
    calls.push(within(client.callTool({ name: 'echo', arguments: { text: `call ${i} ` + 'x'.repeat(5000) } }),
                      10000, `echo ${i}`));
  }
  const results = await Promise.all(calls);
  assert.equal(textOf(results[0]), '5');
  for (let i = 0; i < 20; i++) assert.equal(textOf(results[i + 1]), `call ${i} ` + 'x'.repeat(5000));
  if (!jsonResponse) assert.equal(progress, 2, 'progress notifications relayed from the event stream');

  const closing = ep.nextClose();
  await client.close();
  const closedId = await within(closing, 5000, 'the DELETE that closes the session');

  const posts = ep.log.filter((e) => e.method === 'POST');
  const init = posts[0];
  assert.equal(JSON.parse(init.body).method, 'initialize');
  assert.equal(init.headers['mcp-session-id'], undefined);
  assert.equal(init.headers['mcp-protocol-version'], undefined);
  const version = JSON.parse(init.body).params.protocolVersion;
  for (const p of posts) {
    assert.equal(p.headers['user-agent'], 'velko-mcp-bridge/0.3.84');
    assert.equal(p.headers.accept, 'application/json, text/event-stream');
    assert.equal(p.headers['content-type'], 'application/json');
  }
  for (const p of posts.slice(1)) {
    assert.equal(p.headers['mcp-session-id'], closedId);
    assert.equal(p.headers['mcp-protocol-version'], version);
  }
  // The initialize exchange has ended before the next message goes, so at
  // least that one kept connection is used again.
  assert.ok(new Set(posts.map((p) => p.port)).size < posts.length, 'connections are reused');
  const deletes = ep.log.filter((e) => e.method === 'DELETE');
  assert.equal(deletes.length, 1);
  assert.equal(deletes[0].headers['mcp-session-id'], closedId);
  assert.notEqual(deletes[0].headers['user-agent'], 'velko-mcp-bridge/0.3.84');
  await ep.close();
}

// A key the endpoint refuses: initialize fails with the bridge's error
// answer, and no session is left to close.
async function refusedKey() {
  const ep = await startEndpoint({ key: KEY });
  const client = new Client({ name: 'bridge-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: BIN, args: ['mcp-bridge', '--url', ep.url],
                                               env: bridgeEnv('vka_other_key'), stderr: 'inherit' });
  await assert.rejects(within(client.connect(transport), 10000, 'initialize'),
                       (e) => e.code === -32000 && e.message.includes(
                         'Velko did not accept the admin key on this Mac. Run `velko connect` in Terminal, then restart Claude.'));
  await client.close();
  assert.deepEqual(ep.log.map((e) => e.method), ['POST']);
  await ep.close();
}

// Counts the answers (results and errors) that reach the client, by id.
function countAnswers(transport) {
  const answers = new Map();
  const deliver = transport.onmessage;
  transport.onmessage = (m, extra) => {
    if (m.id !== undefined && (m.result !== undefined || m.error !== undefined)) {
      answers.set(m.id, (answers.get(m.id) ?? 0) + 1);
    }
    deliver(m, extra);
  };
  return answers;
}

// Answers that the endpoint does not give: a server killed in the middle of
// an event stream, and an HTTP 500 with an HTML page. Each request gets one
// error answer for its id within a second.
async function failuresGetOneAnswer() {
  const endpoint = spawn(process.execPath, [new URL('./endpoint.mjs', import.meta.url).pathname, KEY],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
  const endpointExited = new Promise((resolve) => endpoint.on('exit', resolve));
  try {
    const url = await within(new Promise((resolve) => {
      let out = '';
      endpoint.stdout.on('data', (d) => {
        out += d.toString('utf8');
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
    }), 10000, 'the endpoint process to start');
    const client = new Client({ name: 'bridge-test', version: '1.0.0' });
    const transport = new StdioClientTransport({ command: BIN, args: ['mcp-bridge', '--url', url],
                                                 env: bridgeEnv(KEY), stderr: 'inherit' });
    await within(client.connect(transport), 10000, 'initialize');
    const answers = countAnswers(transport);
    let killedAt = 0;
    const call = client.callTool({ name: 'stall', arguments: {} }, undefined, {
      onprogress: () => { killedAt = Date.now(); endpoint.kill('SIGKILL'); },
    });
    const error = await within(call.then(() => null, (e) => e), 10000, 'the answer to the stalled call');
    const waited = Date.now() - killedAt;
    assert.ok(killedAt > 0, 'the endpoint was killed after its progress notification');
    assert.ok(error, 'the stalled call fails');
    assert.equal(error.code, -32000);
    assert.match(error.message, /Velko's answer broke off \(.+\)\. Try again\./);
    assert.ok(waited < 1000, `answered ${waited} ms after the endpoint died`);
    assert.deepEqual([...answers.values()], [1], 'one answer for the stalled call');
    await client.close();
  } finally {
    endpoint.kill('SIGKILL');
    await endpointExited;
  }

  const ep = await startEndpoint({ key: KEY });
  const client = new Client({ name: 'bridge-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: BIN, args: ['mcp-bridge', '--url', ep.url],
                                               env: bridgeEnv(KEY), stderr: 'inherit' });
  await within(client.connect(transport), 10000, 'initialize');
  const answers = countAnswers(transport);
  const sent = Date.now();
  const error = await within(client.callTool({ name: 'fail500', arguments: {} }).then(() => null, (e) => e),
                             10000, 'the answer to the call that met a 500');
  const waited = Date.now() - sent;
  assert.ok(error, 'the call fails');
  assert.equal(error.code, -32000);
  assert.match(error.message, /Velko answered with HTTP 500\. Try again\./);
  assert.ok(waited < 1000, `answered after ${waited} ms`);
  assert.deepEqual([...answers.values()], [1], 'one answer for the call');
  // The session still works afterwards.
  assert.equal(textOf(await within(client.callTool({ name: 'echo', arguments: { text: 'still here' } }), 10000,
                                   'echo')), 'still here');
  await client.close();
  await ep.close();
}

// Raw lines as a client might write them: blank lines, CRLF ends, a line
// that is not JSON, a notification; only the two requests are answered, and
// the end of input closes the session with exit status 0.
async function rawLines() {
  const ep = await startEndpoint({ key: KEY });
  const child = spawn(BIN, ['mcp-bridge', '--url', ep.url], { env: bridgeEnv(KEY), stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  let out = '';
  let wake = () => {};
  child.stdout.on('data', (d) => { out += d.toString('utf8'); wake(); });
  const lines = () => out.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  const waitFor = (pred, what) => within(new Promise((resolve) => {
    const check = () => { if (pred(lines())) resolve(); };
    wake = check;
    check();
  }), 10000, what);

  child.stdin.write('\n   \n');
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 'init', method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }) + '\r\n');
  await waitFor((l) => l.length >= 1, 'the initialize answer');
  child.stdin.write('this is not json\n');
  child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n');
  child.stdin.write('{"jsonrpc":"2.0","id":7,"method":"tools/list"}\n');
  await waitFor((l) => l.some((m) => m.id === 7), 'the tools/list answer');

  const closing = ep.nextClose();
  child.stdin.end();
  assert.equal(await within(exited, 5000, 'the bridge to exit'), 0);
  await within(closing, 5000, 'the DELETE');
  const got = lines();
  assert.equal(got.length, 2, `exactly two answers, got ${out}`);
  assert.equal(got[0].id, 'init');
  assert.equal(got[0].result.serverInfo.name, 'velko-test-endpoint');
  assert.equal(got[1].id, 7);
  assert.equal(got[1].result.tools.length, 3);
  const posts = ep.log.filter((e) => e.method === 'POST');
  assert.equal(posts.length, 3);  // initialize, the notification, tools/list; the non-JSON line is never sent
  assert.ok(!posts[0].body.endsWith('\r'), 'the CR of a CRLF end is not sent');
  // Later messages run at once, so they may reach the endpoint in either order.
  assert.deepEqual(posts.slice(1).map((p) => p.body).sort(),
                   ['{"jsonrpc":"2.0","id":7,"method":"tools/list"}',
                    '{"jsonrpc":"2.0","method":"notifications/initialized"}']);
  await ep.close();
}

const checks = [['event-stream answers', () => sdkClient(false)], ['JSON answers', () => sdkClient(true)],
                ['refused key', refusedKey], ['raw lines', rawLines],
                ['failed answers', failuresGetOneAnswer]];
let failed = 0;
for (const [name, run] of checks) {
  try {
    await run();
    console.log(`ok: ${name}`);
  } catch (e) {
    failed++;
    console.error(`FAIL: ${name}: ${e.stack || e}`);
  }
}
rmSync(home, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
