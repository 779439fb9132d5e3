# shellcheck shell=bash
# A Go panic with its goroutine stack: light terminal, 14 pt.
scene() {
    terminal "inventory - Terminal" white '#202020' 14 "cat <<'OUT'
\$ go run .
panic: runtime error: index out of range [5] with length 3

goroutine 1 [running]:
main.pick(...)
	/home/dev/inventory/main.go:12
main.main()
	/home/dev/inventory/main.go:8 +0x1d
exit status 2
OUT"
}
