# shellcheck shell=bash
# rustc's type error with its " --> file:line:col" place and a help block: dark terminal,
# 12 pt, rustc's own colours.
scene() {
    mkdir -p "$site/src"
    cat >"$site/src/main.rs" <<'RS'
fn parse_qty(text: &str) -> u32 {
    text.trim().parse().unwrap_or(0)
}

fn main() {
    let qty: u32 = parse_qty("7");
    let label: String = qty;
    println!("{label}");
}
RS
    terminal "orders - Terminal" '#2b2b2b' '#dcdcdc' 12 "cd $site
echo '\$ rustc --edition 2021 src/main.rs'; /usr/bin/rustc --edition 2021 src/main.rs"
}
