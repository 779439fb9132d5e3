# shellcheck shell=bash
# A real pytest failure: its own traceback (the test's frame, then the code's), the exception
# named again below it and in the short summary: light terminal, 13 pt.
scene() {
    cat >"$site/cart.py" <<'PY'
def total(items):
    return sum(i.price for i in items)
PY
    cat >"$site/test_cart.py" <<'PY'
from cart import total


def test_total():
    assert total([{"price": 1}]) == 1
PY
    terminal "cart - Terminal" '#fafafa' '#383a42' 13 "cd $site
echo '\$ pytest -q'; /usr/bin/python3 -m pytest -q -p no:cacheprovider"
}
