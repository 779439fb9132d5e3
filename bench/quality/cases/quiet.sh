# shellcheck shell=bash
# A quiet screen: a listing and a file's text, nothing failing: light terminal, 12 pt.
scene() {
    printf 'Shopping list for the week\n- apples and pears\n- bread, butter and cheese\n- coffee beans (dark roast)\n' >"$site/notes.txt"
    terminal "notes - Terminal" white black 12 "cd $site; echo '\$ cat notes.txt'; cat notes.txt
echo '\$ date'; echo 'Tue Jan  5 09:30:00 UTC 2027'"
}
