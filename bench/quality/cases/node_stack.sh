# shellcheck shell=bash
# A Node.js TypeError (the real runtime's output), innermost frame first: dark terminal, 13 pt.
scene() {
    cat >"$site/app.js" <<'JS'
const orders = require("./orders.json");

function firstCustomer(list) {
  return list[0].customer.id;
}

console.log(firstCustomer(orders.open));
JS
    echo '{"open": [{"id": 1}]}' >"$site/orders.json"
    terminal "api - Terminal" '#101820' '#f0f0f0' 13 "cd $site; echo '\$ node app.js'; node app.js"
}
