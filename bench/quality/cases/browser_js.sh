# shellcheck shell=bash
# A web page whose script fails with a TypeError, shown on the page: chromium app window.
scene() {
    cat >"$site/index.html" <<'HTML'
<!doctype html>
<html><head><title>Checkout</title>
<style>body{font-family:"DejaVu Sans",sans-serif;margin:40px;font-size:20px}
pre{color:#b00020;background:#fff0f0;padding:16px;font-size:18px;font-family:"DejaVu Sans Mono",monospace}</style>
</head><body>
<h1>Checkout</h1>
<p>Order total: <span id="total">?</span></p>
<pre id="error"></pre>
<script src="cart.js"></script>
</body></html>
HTML
    cat >"$site/cart.js" <<'JS'
function total(cart) {
  let sum = 0;
  for (const item of cart.items) sum += item.price * item.qty;
  return sum + cart.shipping.price;
}
window.addEventListener("load", () => {
  let shown = "Checkout\nOrder total: ?";
  try {
    document.getElementById("total").textContent = total({ items: [{ price: 12, qty: 2 }] });
  } catch (e) {
    const text = "Uncaught " + e.stack.split("\n").slice(0, 3).join("\n");
    document.getElementById("error").textContent = text;
    shown += "\n" + text;
  }
  fetch("/shown?text=" + encodeURIComponent(shown));
});
JS
    serve
    browser "http://127.0.0.1:8765/index.html"
}
