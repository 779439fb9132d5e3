# shellcheck shell=bash
# A Rust panic after cargo run: dark terminal, 9 pt.
scene() {
    terminal "inventory - Terminal" black '#d0d0d0' 9 "cat <<'OUT'
\$ cargo run
   Compiling inventory v0.1.0 (/home/dev/inventory)
    Finished dev [unoptimized + debuginfo] target(s) in 1.42s
     Running \`target/debug/inventory\`
thread 'main' panicked at src/main.rs:14:22:
called \`Option::unwrap()\` on a \`None\` value
note: run with \`RUST_BACKTRACE=1\` environment variable to display a backtrace
OUT"
}
