// Measures korvel-mcp from a client's side, in raw JSON lines (no client library in the
// measured path): tools/call round trips, the server's idle RSS, and the time from the tray
// writer's rename to the client's update notification.
// Usage: node bench.mjs <korvel-mcp> <mcp_write_diagnosis> [calls] [updates]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [server, writer, callsArg, updatesArg] = process.argv.slice(2);
const CALLS = Number(callsArg ?? 2000);
const UPDATES = Number(updatesArg ?? 40);
const home = mkdtempSync(join(tmpdir(), 'korvel-mcp-bench-'));

// A record of ordinary size (about 2 KB), like the service's.
const record = (n) => ({
  summary: `Save button ignores clicks (${n})`,
  what_i_see: 'A settings form; the Save button is clicked twice and nothing changes. '.repeat(4),
  what_i_hear: 'The user says the button does nothing and the page does not reload. '.repeat(4),
  diagnosis: 'The click handler is not attached to the button. '.repeat(4),
  likely_cause: 'The script that binds the handler fails to load: café. '.repeat(4),
  suggested_fix: 'Open the browser console and fix the failing script import. '.repeat(4),
  confidence: 'high',
  context_for_ai: 'Form at /settings; Save has no effect; no request is sent. '.repeat(6),
});
const write = (...records) =>
  execFileSync(writer, records.map((r) => JSON.stringify(r)), { env: { ...process.env, HOME: home } })
    .toString()
    .trim()
    .split('\n')
    .map(BigInt);

const child = spawn(server, [], { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'ignore'] });
const pending = new Map();
let onNotification = () => {};
createInterface({ input: child.stdout }).on('line', (line) => {
  const at = process.hrtime.bigint();
  const m = JSON.parse(line);
  if (m.method) onNotification(m, at);
  else pending.get(m.id)?.(m), pending.delete(m.id);
});
let nextId = 0;
const request = (method, params = {}) =>
  new Promise((resolve) => {
    const id = ++nextId;
    pending.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
const rssKb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const fmt = (x) => x.toFixed(3);

await request('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
await sleep(1000);
const rssStart = rssKb();

write(record(0));
for (let i = 0; i < 100; ++i) await request('tools/call', { name: 'get_latest_diagnosis' });
const times = [];
for (let i = 0; i < CALLS; ++i) {
  const t0 = process.hrtime.bigint();
  const answer = await request('tools/call', { name: 'get_latest_diagnosis' });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (answer.result?.isError !== false) throw new Error('tool failed: ' + JSON.stringify(answer));
}
await sleep(2000);
const rssIdle = rssKb();

await request('resources/subscribe', { uri: 'korvel://diagnosis/latest' });
const delays = [];
for (let i = 1; i <= UPDATES; ++i) {
  const arrived = new Promise((resolve) => {
    onNotification = (m, at) => m.method === 'notifications/resources/updated' && resolve(at);
  });
  const [renamed] = write(record(i));
  delays.push(Number((await arrived) - renamed) / 1e6);
  await sleep(50);
}

child.stdin.end();
await new Promise((r) => child.on('exit', r));
rmSync(home, { recursive: true, force: true });

console.log(`tools/call round trip, ${CALLS} calls: median ${fmt(quantile(times, 0.5))} ms, ` +
  `p95 ${fmt(quantile(times, 0.95))} ms, max ${fmt(Math.max(...times))} ms`);
console.log(`RSS: ${rssStart} kB after initialize, ${rssIdle} kB idle after the calls`);
console.log(`rename -> updated notification, ${UPDATES} replacements: median ` +
  `${fmt(quantile(delays, 0.5))} ms, p95 ${fmt(quantile(delays, 0.95))} ms, max ${fmt(Math.max(...delays))} ms`);
