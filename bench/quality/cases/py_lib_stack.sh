# shellcheck shell=bash
# A Python traceback with the runtime's frames above the user's and the json library's below:
# dark terminal, 11 pt.
scene() {
    mkdir -p "$site/shop"
    : >"$site/shop/__init__.py"
    cat >"$site/shop/settings.py" <<'PY'
import json
from pathlib import Path


def load(path):
    text = Path(path).read_text()
    return json.loads(text)


def main():
    settings = load("settings.json")
    print(settings["currency"])


if __name__ == "__main__":
    main()
PY
    printf '{\n  "currency": "EUR",\n  "vat": ,\n  "shop": "north"\n}\n' >"$site/settings.json"
    terminal "shop - Terminal" '#0c1021' '#f8f8f8' 11 "cd $site
echo '\$ python3 -m shop.settings'; /usr/bin/python3 -m shop.settings"
}
