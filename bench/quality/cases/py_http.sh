# shellcheck shell=bash
# A Python program using requests gets 503 from a local service: light terminal, 12 pt.
scene() {
    serve
    cat >"$site/orders.py" <<'PY'
import requests

API = "http://127.0.0.1:8765/api/orders"


def fetch_order(order_id):
    response = requests.get(f"{API}/{order_id}", timeout=5)
    response.raise_for_status()
    return response.json()


if __name__ == "__main__":
    print(fetch_order(4711))
PY
    terminal "orders - Terminal" white black 12 "cd $site; echo '\$ python3 orders.py'; /usr/bin/python3 orders.py"
}
