# shellcheck shell=bash
# javac with lint warnings before its one error: light grey terminal, 13 pt.
scene() {
    mkdir -p "$site/src"
    cat >"$site/src/Billing.java" <<'J'
import java.util.ArrayList;
import java.util.List;

public class Billing {
    static int total(List<Integer> amounts) {
        int sum = 0;
        for (int a : amounts)
            sum += a;
        return sum;
    }

    public static void main(String[] args) {
        List raw = new ArrayList();
        raw.add(12);
        System.out.println(totl(raw));
    }
}
J
    terminal "billing - Terminal" '#f0f0f0' '#1a1a1a' 13 "cd $site; export LC_ALL=C
echo '\$ javac -Xlint:all -d out src/Billing.java'; javac -Xlint:all -d out src/Billing.java"
}
