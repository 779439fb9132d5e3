# shellcheck shell=bash
# clang's error with its caret line, then a warning from later in the file: light terminal,
# 10 pt, clang's own colours.
scene() {
    cat >"$site/stock.c" <<'C'
#include <stdio.h>

struct item {
    const char *name;
    int count;
};

int total(const struct item *items, int n) {
    int sum = 0;
    for (int i = 0; i < n; i++)
        sum += items[i].cuont;
    return sum;
}

static int spare(void) {
    int unused;
    return 0;
}
C
    terminal "stock - Terminal" white black 10 "cd $site; export LC_ALL=C
echo '\$ clang -Wall -c stock.c'; clang -Wall -c stock.c"
}
