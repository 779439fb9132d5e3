# shellcheck shell=bash
# A Java stack trace, innermost frame first: light terminal, 11 pt.
scene() {
    terminal "shop - Terminal" '#fdf6e3' '#333333' 11 "cat <<'OUT'
\$ java -jar shop.jar invoice 2024-117
Exception in thread \"main\" java.lang.NullPointerException: Cannot invoke \"com.shop.Customer.getName()\" because \"customer\" is null
	at com.shop.Invoice.header(Invoice.java:42)
	at com.shop.Invoice.render(Invoice.java:17)
	at com.shop.Main.main(Main.java:9)
OUT"
}
