#!/usr/bin/python3
"""A stand-in fleet backend for whole-daemon tests.

One aiohttp server on 127.0.0.1 (TLS when given a certificate) that speaks
the agent's protocol: POST /v1/enroll and /v1/unenroll over HTTPS, and the
WebSocket session at /v1/agent. It answers every heartbeat with a
heartbeat_ack and every alert with an alert_ack, and records what arrives,
one JSON object per line, in the record file:

  {"event": "enroll", "authorization": ..., "user_agent": ..., "body": {...}}
  {"event": "upgrade", "authorization": ..., "user_agent": ...}
  {"event": "frame", "msg": {...}}
  {"event": "unenroll", "authorization": ...}

Test controls (plain JSON over the same server):
  POST /_test/send   body: a JSON message, sent to every open session
  POST /_test/close  body: {"code": N}, closes every open session with N

Usage: fleet_backend.py --record FILE --port-file FILE [--cert PEM --key PEM]
                        [--join-token TOKEN]
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

from aiohttp import WSMsgType, web

DEVICE = {"device_id": "dev-e2e", "org_id": "org-e2e", "agent_token": "agent-tok-e2e"}
# Largest request body the double reads.
MAX_BODY = 1 << 20


class Backend:
    def __init__(self, record_path, join_token):
        self.record_path = record_path
        self.join_token = join_token
        self.sessions = set()

    def record(self, entry):
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    async def enroll(self, request):
        body_text = await request.text()
        try:
            body = json.loads(body_text)
        except ValueError:
            body = body_text
        auth = request.headers.get("Authorization")
        self.record({"event": "enroll", "authorization": auth,
                     "user_agent": request.headers.get("User-Agent"), "body": body})
        if self.join_token is not None and auth != "Bearer " + self.join_token:
            return web.Response(status=403)
        return web.json_response(DEVICE)

    async def unenroll(self, request):
        self.record({"event": "unenroll", "authorization": request.headers.get("Authorization")})
        return web.Response(status=200)

    async def agent(self, request):
        auth = request.headers.get("Authorization")
        self.record({"event": "upgrade", "authorization": auth,
                     "user_agent": request.headers.get("User-Agent")})
        if auth != "Bearer " + DEVICE["agent_token"]:
            return web.Response(status=401)
        ws = web.WebSocketResponse(autoping=True, max_msg_size=MAX_BODY)
        await ws.prepare(request)
        self.sessions.add(ws)
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    data = json.loads(msg.data)
                except ValueError:
                    self.record({"event": "bad_frame", "text": msg.data})
                    continue
                self.record({"event": "frame", "msg": data})
                kind = data.get("type")
                if kind == "heartbeat":
                    await ws.send_json({"type": "heartbeat_ack", "ts": 0})
                elif kind == "alert":
                    await ws.send_json({"type": "alert_ack", "id": data["alert"]["id"]})
        finally:
            self.sessions.discard(ws)
        return ws

    async def test_send(self, request):
        msg = await request.json()
        for ws in list(self.sessions):
            await ws.send_json(msg)
        return web.json_response({"sessions": len(self.sessions)})

    async def test_close(self, request):
        code = (await request.json()).get("code", 1000)
        for ws in list(self.sessions):
            # The close frame goes out directly: `ws.close()` from another
            # task than the one receiving would have aiohttp's receiver send
            # its own close with code 1000 first.
            await ws._writer.close(code, b"")
        return web.json_response({"closed": True})


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--join-token")
    args = p.parse_args()

    backend = Backend(args.record, args.join_token)
    app = web.Application(client_max_size=MAX_BODY)
    app.router.add_post("/v1/enroll", backend.enroll)
    app.router.add_post("/v1/unenroll", backend.unenroll)
    app.router.add_get("/v1/agent", backend.agent)
    app.router.add_post("/_test/send", backend.test_send)
    app.router.add_post("/_test/close", backend.test_close)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
