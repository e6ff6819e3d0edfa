// A stand-in for the hosted MCP endpoint: the MCP SDK's streamable HTTP
// server on 127.0.0.1 with two tools, one session per initialize, bearer
// key checked on every request. Every request is logged for the tests.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

function makeServer() {
  const server = new McpServer({ name: 'velko-test-endpoint', version: '1.0.0' });
  server.registerTool('echo', { description: 'Returns its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('add', { description: 'Adds two numbers, reporting progress',
                               inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }, extra) => {
      const token = extra._meta?.progressToken;
      if (token !== undefined) {
        for (let i = 1; i <= 2; i++) {
          await extra.sendNotification({ method: 'notifications/progress',
                                         params: { progressToken: token, progress: i, total: 2 } });
        }
      }
      return { content: [{ type: 'text', text: String(a + b) }] };
    });
  // Reports progress once, then never answers: the test kills the
  // endpoint in the middle of this answer.
  server.registerTool('stall', { description: 'Reports progress and never ends', inputSchema: {} },
    async (_args, extra) => {
      const token = extra._meta?.progressToken;
      if (token !== undefined) {
        await extra.sendNotification({ method: 'notifications/progress',
                                       params: { progressToken: token, progress: 1, total: 2 } });
      }
      return new Promise(() => {});
    });
  return server;
}

// A call of this tool is answered by the HTTP server itself, before the MCP
// server sees it, with a 500 and an HTML page (a proxy in front of the
// endpoint failing).
const kFail500Tool = 'fail500';

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Starts an endpoint that accepts `key`; `jsonResponse` makes it answer
// requests with JSON bodies instead of event streams.
export async function startEndpoint({ key, jsonResponse = false }) {
  const sessions = new Map();
  const log = [];
  const closed = [];
  let onClosed = () => {};
  const httpServer = http.createServer(async (req, res) => {
    const entry = { method: req.method, headers: { ...req.headers }, port: req.socket.remotePort };
    log.push(entry);
    try {
      if (req.headers.authorization !== `Bearer ${key}`) {
        res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
        return;
      }
      let body;
      if (req.method === 'POST') {
        entry.body = await readBody(req);
        body = JSON.parse(entry.body);
        if (body?.method === 'tools/call' && body.params?.name === kFail500Tool) {
          res.writeHead(500, { 'content-type': 'text/html' })
            .end('<html><body><h1>500 Internal Server Error</h1></body></html>');
          return;
        }
      }
      const sid = req.headers['mcp-session-id'];
      let transport = sid ? sessions.get(sid) : undefined;
      if (!transport && !sid && req.method === 'POST' && isInitializeRequest(body)) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: jsonResponse,
          onsessioninitialized: (id) => sessions.set(id, transport),
          onsessionclosed: (id) => {
            sessions.delete(id);
            closed.push(id);
            onClosed(id);
          },
        });
        await makeServer().connect(transport);
      }
      if (!transport) {
        res.writeHead(sid ? 404 : 400, { 'content-type': 'application/json' })
          .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32000, message: 'no such session' } }));
        return;
      }
      await transport.handleRequest(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const { port } = httpServer.address();
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    log,
    closed,
    // Resolves with the id of the next session that a DELETE closes.
    nextClose: () => new Promise((resolve) => { onClosed = resolve; }),
    close: () => new Promise((resolve) => { httpServer.closeAllConnections(); httpServer.close(resolve); }),
  };
}

// Run as a program ("node endpoint.mjs KEY"): serves until killed and
// prints its URL as the first line of standard output.
if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const ep = await startEndpoint({ key: process.argv[2] });
  process.stdout.write(`${ep.url}\n`);
}
