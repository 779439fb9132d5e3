# shellcheck shell=bash
# A real Java exception wrapping its cause ("Caused by:", with the JDK's frames and "... 1
# more"): dark terminal, 9 pt.
scene() {
    cat >"$site/Orders.java" <<'J'
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

public class Orders {
    static String read(String path) {
        try {
            return Files.readString(Path.of(path));
        } catch (IOException e) {
            throw new IllegalStateException("cannot load orders from " + path, e);
        }
    }

    public static void main(String[] args) {
        System.out.println(read("orders.json").length());
    }
}
J
    (cd "$site" && javac -d out Orders.java)
    terminal "orders - Terminal" '#1d1f21' '#c5c8c6' 9 "cd $site
echo '\$ java -cp out Orders'; java -cp out Orders"
}
