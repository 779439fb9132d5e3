// korvel-mcp driven by the official TypeScript MCP client over stdio, each test with a home
// folder of its own. KORVEL_MCP and KORVEL_WRITE_DIAGNOSIS name the built programs (ctest
// sets them); the second is the tray's own writer of ~/.korvel/last_diagnosis.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  EmptyResultSchema,
  ErrorCode,
  McpError,
  ResourceListChangedNotificationSchema,
  ResourceUpdatedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import Ajv from 'ajv';

const SERVER = process.env.KORVEL_MCP;
const WRITER = process.env.KORVEL_WRITE_DIAGNOSIS;
assert.ok(SERVER && WRITER, 'KORVEL_MCP and KORVEL_WRITE_DIAGNOSIS must name the programs');

const URI = 'korvel://diagnosis/latest';
const NO_DIAGNOSIS = 'No diagnosis yet: press Ctrl+Shift+Space, show the problem, press again.';
const RECORD = {
  summary: 'Save button ignores clicks',
  what_i_see: 'A form; the Save button is clicked twice',
  what_i_hear: '"It does nothing"',
  diagnosis: 'Handler not bound',
  likely_cause: 'Script fails to load: café 🚀',
  suggested_fix: 'Check the console',
  confidence: 'HIGH',
  context_for_ai: 'Form at /settings.\nSave has no effect.',
  session_id: 7,
};
const MARKDOWN =
  '## Korvel — Visual Context\n\n**Summary:** Save button ignores clicks\n\n' +
  '**What I See:** A form; the Save button is clicked twice\n\n' +
  '**What I Hear:** "It does nothing"\n\n**Interpretation:** Handler not bound\n\n' +
  '**Analysis:** Script fails to load: café 🚀\n\n**Suggested Action:** Check the console\n\n' +
  '**Confidence:** High\n\n---\n\nForm at /settings.\nSave has no effect.';

function newHome(t) {
  const home = mkdtempSync(join(tmpdir(), 'korvel-mcp-sdk-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

function writeWithTray(home, ...records) {
  execFileSync(WRITER, records.map((r) => JSON.stringify(r)), {
    env: { ...process.env, HOME: home },
  });
}

// A stdio transport that asks for `version` instead of the client's own latest, and records
// which version the client settled on.
class AskingTransport extends StdioClientTransport {
  constructor(params, version) {
    super(params);
    this.version = version;
    this.negotiated = undefined;
  }
  async send(message, options) {
    if (this.version && message.method === 'initialize')
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    return super.send(message, options);
  }
  setProtocolVersion(version) {
    this.negotiated = version;
    super.setProtocolVersion?.(version);
  }
}

async function connect(t, home, version) {
  const transport = new AskingTransport(
    { command: SERVER, args: [], env: { ...process.env, HOME: home }, stderr: 'inherit' },
    version,
  );
  const client = new Client({ name: 'korvel-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport };
}

test('initialize: the server says who it is and speaks the version the client asked for', async (t) => {
  for (const [asked, given] of [
    [undefined, '2025-11-25'],
    ['2025-06-18', '2025-06-18'],
    ['2025-03-26', '2025-03-26'],
    ['2024-11-05', '2024-11-05'],
  ]) {
    const { client, transport } = await connect(t, newHome(t), asked);
    assert.equal(transport.negotiated, given, `asked ${asked}`);
    const info = client.getServerVersion();
    assert.equal(info.name, 'korvel-mcp');
    assert.ok(info.version && info.title);
    assert.match(client.getInstructions(), /get_latest_diagnosis/);
    assert.deepEqual(client.getServerCapabilities().resources, { subscribe: true, listChanged: true });
  }
});

test('ping and an unknown method', async (t) => {
  const { client } = await connect(t, newHome(t));
  assert.deepEqual(await client.ping(), {});
  await assert.rejects(
    client.request({ method: 'server/discover', params: {} }, EmptyResultSchema),
    (e) => e instanceof McpError && e.code === ErrorCode.MethodNotFound,
  );
});

test('tools/list: one read-only tool whose schemas compile and whose output matches', async (t) => {
  const home = newHome(t);
  const { client } = await connect(t, home);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  const [tool] = tools;
  assert.equal(tool.name, 'get_latest_diagnosis');
  assert.ok(tool.title);
  assert.match(tool.description, /recorded their screen to show a problem/);
  assert.deepEqual(tool.inputSchema.properties, {});
  assert.equal(tool.annotations.readOnlyHint, true);
  assert.equal(tool.annotations.openWorldHint, false);

  const ajv = new Ajv({ strict: true });
  const validInput = ajv.compile(tool.inputSchema);
  assert.ok(validInput({}));
  const validOutput = ajv.compile(tool.outputSchema);

  writeWithTray(home, RECORD);
  // The client itself checks structuredContent against the listed outputSchema.
  const result = await client.callTool({ name: 'get_latest_diagnosis', arguments: {} });
  assert.equal(result.isError, false);
  assert.ok(validOutput(result.structuredContent), JSON.stringify(validOutput.errors));
  assert.deepEqual(result.structuredContent, RECORD);
  assert.deepEqual(Object.keys(result.structuredContent), Object.keys(RECORD));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.ok(result.content[0].text.startsWith(MARKDOWN + '\n\nCreated at: '), result.content[0].text);
  assert.match(result.content[0].text, /less than a minute ago/);
});

test('tools/call without a diagnosis: an error result a person can act on', async (t) => {
  const { client } = await connect(t, newHome(t));
  await client.listTools();
  const result = await client.callTool({ name: 'get_latest_diagnosis', arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: NO_DIAGNOSIS }]);
});

test('resources: listed once the file exists, read as the file text', async (t) => {
  const home = newHome(t);
  const { client } = await connect(t, home);
  assert.deepEqual((await client.listResources()).resources, []);
  await assert.rejects(client.readResource({ uri: URI }), (e) => e.code === -32002);
  await assert.rejects(
    client.readResource({ uri: 'korvel://diagnosis/other' }),
    (e) => e.code === -32002 && e.data?.uri === 'korvel://diagnosis/other',
  );

  const listChanged = new Promise((resolve) =>
    client.setNotificationHandler(ResourceListChangedNotificationSchema, resolve),
  );
  writeWithTray(home, RECORD);
  await listChanged;
  const { resources } = await client.listResources();
  assert.equal(resources.length, 1);
  assert.equal(resources[0].uri, URI);
  assert.equal(resources[0].mimeType, 'application/json');
  assert.ok(resources[0].name && resources[0].title);
  const { contents } = await client.readResource({ uri: URI });
  assert.equal(contents[0].uri, URI);
  assert.equal(contents[0].mimeType, 'application/json');
  assert.equal(contents[0].text, readFileSync(join(home, '.korvel', 'last_diagnosis.json'), 'utf8'));
});

test('subscribe: the tray replaces the file and the update arrives', async (t) => {
  const home = newHome(t);
  writeWithTray(home, { summary: 'older' });
  const { client } = await connect(t, home);
  let updates = [];
  let wake;
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
    updates.push(n.params.uri);
    wake?.();
  });
  await client.subscribeResource({ uri: URI });
  const arrived = new Promise((resolve) => (wake = resolve));
  writeWithTray(home, RECORD);
  await arrived;
  assert.deepEqual(updates, [URI]);
  const result = await client.callTool({ name: 'get_latest_diagnosis', arguments: {} });
  assert.deepEqual(result.structuredContent, RECORD);

  // Unsubscribed: the next replacement sends no update (a ping after the list change proves
  // the server has seen the change).
  await client.unsubscribeResource({ uri: URI });
  const listChanged = new Promise((resolve) =>
    client.setNotificationHandler(ResourceListChangedNotificationSchema, resolve),
  );
  rmSync(join(home, '.korvel', 'last_diagnosis.json'));
  await listChanged;
  await client.ping();
  assert.deepEqual(updates, [URI]);
});

test('prompts: the prompt carries the Markdown and asks for the cause and a fix', async (t) => {
  const home = newHome(t);
  const { client } = await connect(t, home);
  const { prompts } = await client.listPrompts();
  assert.deepEqual(
    prompts.map((p) => p.name),
    ['debug_with_latest_diagnosis'],
  );
  let got = await client.getPrompt({ name: 'debug_with_latest_diagnosis' });
  assert.equal(got.messages[0].content.text, NO_DIAGNOSIS);

  writeWithTray(home, RECORD);
  got = await client.getPrompt({ name: 'debug_with_latest_diagnosis' });
  assert.equal(got.messages.length, 1);
  assert.equal(got.messages[0].role, 'user');
  const text = got.messages[0].content.text;
  assert.match(text, /find the cause/i);
  assert.match(text, /propose a fix/);
  assert.ok(text.includes(MARKDOWN));
});
