# shellcheck shell=bash
# A service's log scrolling by, with one error among the lines: dark terminal, 10 pt.
scene() {
    terminal "payments.log - Terminal" black '#c8c8c8' 10 "
for i in \$(seq 0 59); do
    printf '2027-01-05 09:14:%02d,%03d INFO  [payments.worker] settled invoice %d in %d ms\n' \$((i / 4)) \$((i * 37 % 1000)) \$((52000 + i)) \$((8 + i % 5)); sleep 0.06
done
echo '2027-01-05 09:14:15,112 ERROR [payments.worker] worker.py:88 ConnectionRefusedError: [Errno 111] Connection refused: 127.0.0.1:5432'
for i in \$(seq 60 71); do
    printf '2027-01-05 09:14:%02d,%03d INFO  [payments.worker] retry %d of invoice %d queued\n' \$((i / 4)) \$((i * 37 % 1000)) \$((i - 59)) 52060; sleep 0.06
done"
}
