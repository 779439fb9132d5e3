# shellcheck shell=bash
# curl -i against a loopback API: a 200 first, then a 500 with its headers and JSON body: dark
# terminal, 14 pt.
scene() {
    cat >"$site/api.py" <<'PY'
import http.server, json

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orders-api/2.3"
    sys_version = ""

    def log_message(self, *a):
        pass

    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(200, {"status": "ok"})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(500, {"error": "database is locked"})

http.server.ThreadingHTTPServer(("127.0.0.1", 8765), Handler).serve_forever()
PY
    python3 "$site/api.py" &
    scene_pids+=($!)
    wait_for 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8765' 2>/dev/null
    cat >"$site/calls.sh" <<'SH'
echo '$ curl -i http://127.0.0.1:8765/api/health'
curl -si http://127.0.0.1:8765/api/health
echo
echo "$ curl -i -X POST http://127.0.0.1:8765/api/orders -d '{\"sku\": \"A-17\"}'"
curl -si -X POST http://127.0.0.1:8765/api/orders -d '{"sku": "A-17"}'
echo
SH
    terminal "api - Terminal" '#101010' '#c8f0c8' 14 "export LC_ALL=C; bash $site/calls.sh"
}
