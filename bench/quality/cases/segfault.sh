# shellcheck shell=bash
# A C program that crashes under a script; the script's shell reports the signal: dark
# terminal, 12 pt.
scene() {
    printf '#include <stdio.h>\nint main(void) {\n    int *p = 0;\n    printf("%%d\\n", *p);\n}\n' >"$site/crash.c"
    gcc -O0 -o "$site/crash" "$site/crash.c"
    printf '#!/bin/bash\necho "loading orders.csv"\n./crash --load orders.csv\necho "exit status $?"\n' >"$site/run.sh"
    chmod +x "$site/run.sh"
    terminal "crash - Terminal" '#202020' '#e0e0e0' 12 "cd $site; echo '\$ ./run.sh'; ./run.sh"
}
