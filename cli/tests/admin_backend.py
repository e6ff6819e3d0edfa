#!/usr/bin/python3
"""Test double of the fleet backend's admin API, on 127.0.0.1 only.

Usage: admin_backend.py DIR [CERT KEY]

Answers from DIR/routes.json, read again for every request so that a test
can change the answers between runs of the tool:
    {"GET /v1/devices": {"status": 200, "json": {...}},
     "POST /v1/admins": {"status": 502, "text": "<html>bad gateway</html>"}}
A route is matched on the method and the path without its query. Unknown
routes get 404 {"error": "no route"}. A route with "chunks" (a list of
texts) streams them as text/event-stream, one write each, and with "hold"
true then keeps the reply open until the client goes away.

Every request is appended to DIR/requests.jsonl as one JSON line: method,
raw_path (still percent-encoded, query included), authorization and
content_type and user_agent (null when absent) and body (the text, null when empty).

The chosen port is written to DIR/port once the server listens. With CERT
and KEY the server speaks TLS.
"""

import asyncio
import json
import os
import ssl
import sys

from aiohttp import web


def main():
    folder = sys.argv[1]
    routes_file = os.path.join(folder, "routes.json")
    log_file = os.path.join(folder, "requests.jsonl")

    async def handle(request):
        body = await request.text()
        record = {
            "method": request.method,
            "raw_path": request.raw_path,
            "authorization": request.headers.get("authorization"),
            "content_type": request.headers.get("content-type"),
            "user_agent": request.headers.get("user-agent"),
            "body": body if body else None,
        }
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        try:
            with open(routes_file, encoding="utf-8") as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(request.method + " " + request.path)
        if route is None:
            return web.json_response({"error": "no route"}, status=404)
        status = route.get("status", 200)
        if "chunks" in route:
            reply = web.StreamResponse(status=status, headers={"content-type": "text/event-stream"})
            await reply.prepare(request)
            for chunk in route["chunks"]:
                await reply.write(chunk.encode())
                await asyncio.sleep(0.01)
            if route.get("hold"):
                await asyncio.sleep(30)
            await reply.write_eof()
            return reply
        if "text" in route:
            return web.Response(status=status, text=route["text"], content_type="text/plain")
        return web.Response(status=status, text=json.dumps(route.get("json")), content_type="application/json")

    async def serve():
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", handle)
        runner = web.AppRunner(app)
        await runner.setup()
        context = None
        if len(sys.argv) >= 4:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(sys.argv[2], sys.argv[3])
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        tmp = os.path.join(folder, "port.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(str(port))
        os.rename(tmp, os.path.join(folder, "port"))
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
