# A C program that crashes; the shell reports the signal: dark terminal, 12 pt.
scene() {
    printf '#include <stdio.h>\nint main(void) {\n    int *p = 0;\n    printf("%%d\\n", *p);\n}\n' >"$site/crash.c"
    gcc -O0 -o "$site/crash" "$site/crash.c"
    terminal "crash - Terminal" '#202020' '#e0e0e0' 12 "cd $site
echo '\$ ./crash'; bash -c ./crash; echo \"exit status \$?\""
}
