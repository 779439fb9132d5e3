# shellcheck shell=bash
# g++ errors, pushed off by later output, then scrolled back into view: dark terminal, 11 pt.
scene() {
    cat >"$site/cart.cpp" <<'CPP'
#include <string>
#include <vector>

struct Order {
    std::string id;
    double total = 0;
};

double sum(const std::vector<Order>& orders) {
    double s = 0;
    for (const Order& o : orders)
        s += o.totl;
    return s;
}
CPP
    terminal "build - Terminal" '#1e1e1e' '#e0e0e0' 11 "cd $site; export LC_ALL=C
echo '\$ g++ -c cart.cpp'; g++ -c cart.cpp
for i in \$(seq 1 40); do echo \"[\$((i * 2))%] Building CXX object src/CMakeFiles/shop.dir/module_\$i.cpp.o\"; sleep 0.03; done"
    # xterm ignores sent events: the keys go through XTEST to the window under the pointer.
    xdotool mousemove 400 300 key shift+Prior shift+Prior
}
