# shellcheck shell=bash
# make stops when a recipe fails (the real make): dark terminal, 12 pt.
scene() {
    printf 'test: build\n\t./run_tests.sh --suite unit\nbuild:\n\t@echo building shop\n' >"$site/Makefile"
    printf '#!/bin/sh\necho "cart_test.sh: 3 passed, 1 failed"\nexit 2\n' >"$site/run_tests.sh"
    chmod +x "$site/run_tests.sh"
    terminal "shop - Terminal" black '#e8e8e8' 12 "cd $site; echo '\$ make test'; make test"
}
