// The error formats people show, each as the screen reads it (some with the OCR's misread
// quotes): what the record names as the failure, where it says to start reading, and how many
// stack frames it found (never one a source line, a note or a log line made up).
#include "analyzer/pipeline/record.h"

#include <QtTest>

using namespace korvel::analyzer;

namespace {

// Distance in pixels from one line's top to the next. Boxes are 10 high, so neighbouring lines
// leave a gap of 2; node_error_place moves lines down by multiples of this value.
constexpr int LINE_HEIGHT = 12;
// Width in pixels of one byte of a line, not of one character: screen_of multiplies it by the
// UTF-8 length, so a curly quote of three bytes takes 21 pixels.
constexpr int GLYPH_WIDTH = 7;

// One frame holding the lines one below the other, as read_screen would report them.
ScreenReading screen_of(const QStringList& texts) {
    // Builds the result that compose_record takes, without any image: each text becomes one line
    // with a single reading equal to its text, so there are no rival readings to weigh. An empty
    // list gives one frame that shows no lines.
    ScreenReading s;
    // The only frame's time, the same 1.0 that the lines get as first_seen and last_seen, so the
    // lines and the frame agree on when they were on screen.
    s.frame_times = {1.0};
    // Creates the index list of that one frame; the loop writes to frame_lines[0], which would not
    // exist without it.
    s.frame_lines.emplace_back();
    for (const QString& text : texts) {
        ScreenLine l;
        l.text = text.toStdString();
        l.readings = {{l.text, 90}};
        l.first_seen = l.last_seen = 1.0;
        // A monospaced terminal: a line is as wide as its text, so only the longest reach the
        // right edge (where a line the terminal wrapped ends).
        l.box = Rect{20, LINE_HEIGHT * static_cast<int>(s.lines.size()),
                     GLYPH_WIDTH * static_cast<int>(l.text.size()), 10};
        l.confidence = 90;
        // The index is taken before the line is appended, so size() is still the position the line
        // will get: 0 for the first, 1 for the second. The box above counts on the same order for
        // its y, and l.text must be read before l is moved away.
        s.frame_lines[0].push_back(static_cast<int>(s.lines.size()));
        s.lines.push_back(std::move(l));
    }
    return s;
}

// The same, each line's bytes between « and » marked as read unsure (ScreenLine::unsure).
ScreenReading screen_marked(const QStringList& texts) {
    // Two parallel lists, one entry per input line: the text without its marks, and one flag for
    // each byte of that text.
    QStringList plain;
    std::vector<std::vector<bool>> marks;
    for (const QString& text : texts) {
        std::string out;
        std::vector<bool> unsure;
        bool inside = false;
        // Walks UTF-16 units and converts each by itself, so a marked text has to stay within the
        // Basic Multilingual Plane: half of a surrogate pair has no UTF-8 form of its own.
        for (const QChar c : text) {
            if (c == QChar(0xAB) || c == QChar(0xBB)) {
                inside = c == QChar(0xAB);
                continue;
            }
            const std::string bytes = QString(c).toStdString();
            out += bytes;
            // One flag per byte rather than per character, so the flags keep the length of the
            // text: a character of two bytes adds two equal flags.
            unsure.insert(unsure.end(), bytes.size(), inside);
        }
        plain << QString::fromStdString(out);
        marks.push_back(std::move(unsure));
    }
    // The screen is built from the stripped texts, so the marks affect neither the box widths nor
    // the readings.
    ScreenReading s = screen_of(plain);
    // Relies on screen_of keeping one line per text in the given order, which makes marks[i]
    // belong to lines[i].
    for (std::size_t i = 0; i < s.lines.size(); ++i)
        s.lines[i].unsure = marks[i];
    return s;
}

// The findings of a record: every field but the context's raw screen text, which quotes the
// OCR.
QString findings_of(const nlohmann::ordered_json& r) {
    // Joins the fields with line breaks, so that a text searched for cannot be matched across the
    // end of one field and the start of the next.
    QString findings;
    for (const char* key : {"summary", "what_i_see", "diagnosis", "likely_cause", "suggested_fix"})
        findings += QString::fromStdString(r[key].get<std::string>()) + "\n";
    const QString context = QString::fromStdString(r["context_for_ai"].get<std::string>());
    // Cuts the context at the heading that opens its raw screen text. Where the heading is absent,
    // indexOf gives -1 and left(-1) returns the whole string, so the context then counts as a
    // finding in full.
    return findings + context.left(context.indexOf("## Timeline"));
}

} // namespace

// Data-driven tests of compose_record. Each slot has a partner whose name ends in _data; Qt Test
// runs the partner first and then the slot once per row. A row's texts become a made-up screen,
// the screen becomes a record, and the slot checks the record's fields. Rows share no state, so
// they can be run alone or reordered.
class PipelineFormats : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the lines on screen from top to bottom, then what the record must say. The
    // top-to-bottom order carries meaning in many rows, because the error printed last is usually
    // the one expected to lead.
    void formats_data() {
        // Values are streamed into a row by position, so they have to follow the order of these
        // columns: lines, summary, start, frames, confidence. A string literal streamed into a
        // QString column is stored as a QString.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("summary"); // part of the summary
        QTest::addColumn<QString>("start");   // after "Start at " in the fix; empty: none
        QTest::addColumn<int>("frames");      // stack frames reported; 0: no stack
        QTest::addColumn<QString>("confidence");

        // Python prints the outermost call first, so models.py:1021 is the innermost frame. It
        // lies under site-packages, and the place to start is expected to be its caller in the
        // user's code, sync_client.py:76. Both frames count, hence 2.
        QTest::newRow("Python traceback, innermost last, in a library")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/home/ana/sync/sync_client.py\", line 76, in push",
                           "resp.raise_for_status()",
                           // The closing quote misread.
                           "File \"/home/ana/.venv/lib/python3.11/site-packages/requests/"
                           "models.py', line 1021, in raise_for_status",
                           "raise HTTPError(http_error_msg, response=self)",
                           "requests.exceptions.HTTPError: 500 Server Error: Internal Server "
                           "Error for url: http://127.0.0.1:8000/orders"}
            << "HTTPError: 500 Server Error"
            << "/home/ana/sync/sync_client.py:76 in push" << 2 << "high";
        // Java prints the innermost call first. Objects.java:233 belongs to the java.base module,
        // so the next frame, Greeter.java:14, is the one to start at, while the count still
        // includes the JDK's frame: 3 in all. The frames carry no directory, so the place is a
        // bare file name.
        QTest::newRow("Java stack, innermost first, JDK frame on top")
            << QStringList{"Exception in thread \"main\" java.lang.NullPointerException: Cannot "
                           "invoke \"String.length()\" because \"name\" is null",
                           "at java.base/java.util.Objects.requireNonNull(Objects.java:233)",
                           "at com.acme.orders.Greeter.greet(Greeter.java:14)",
                           "at com.acme.orders.Main.main(Main.java:7)"}
            << "NullPointerException"
            << "Greeter.java:14 in com.acme.orders.Greeter.greet" << 3 << "high";
        // The place on the first line is Node's header for the throw and not a frame; the four
        // "at" lines make the count. The summary names the file alone, users.js:14, while the
        // start keeps the full path and the function. The column, 23, appears in neither expected
        // text.
        QTest::newRow("JavaScript stack, innermost first")
            << QStringList{"/app/src/users.js:14",
                           "return user.profile.id;",
                           "TypeError: Cannot read properties of undefined (reading 'id')",
                           "at getUserId (/app/src/users.js:14:23)",
                           "at handle (/app/src/routes.js:31:10)",
                           "at Layer.handle [as handle_request] "
                           "(/app/node_modules/express/lib/router/layer.js:95:5)",
                           "at process.processTicksAndRejections "
                           "(node:internal/process/task_queues:95:5)"}
            << "TypeError: Cannot read properties of undefined (reading 'id') at users.js:14"
            << "/app/src/users.js:14 in getUserId" << 4 << "high";
        // JSON.parse has "<anonymous>" instead of a place and is not counted, which leaves
        // json.js:89 and orders.js:22, so 2. The first of these is under node_modules, so the
        // start is orders.js:22, and the word "async" is not taken for part of the function's
        // name.
        QTest::newRow("Node stack, library frames innermost")
            << QStringList{"SyntaxError: Unexpected token < in JSON at position 0",
                           "at JSON.parse (<anonymous>)",
                           "at parse (/srv/api/node_modules/body-parser/lib/types/json.js:89:19)",
                           "at async loadOrders (/srv/api/src/orders.js:22:18)"}
            << "SyntaxError: Unexpected token < in JSON at position 0 at orders.js:22"
            << "/srv/api/src/orders.js:22 in loadOrders" << 2 << "high";
        // As read from a recording of DejaVu Sans Mono: a gap after a dot or an underscore.
        QTest::newRow("Java stack read with a gap after the dots")
            << QStringList{"Exception in thread \"main\" java.lang.NullPointerException: Cannot "
                           "invoke \"com.shop.Customer.getName()\" because",
                           "\"customer\" is null", "at com.shop.Invoice.header(Invoice. java:42)",
                           "at com.shop.Invoice.render(Invoice. java:17)",
                           "at com.shop.Main.main(Main. java:9)"}
            << "because at Invoice.java:42"
            << "Invoice.java:42 in com.shop.Invoice.header" << 3 << "high";
        // The directory is read as "node_ stack" in the header and in both user frames. The
        // expected path has the gap closed, "/tmp/qbench/node_stack/app.js:4". The two frames
        // inside Node count as well, the one read "Module. compile" included, which makes 4.
        QTest::newRow("Node stack read with a gap after the underscores")
            << QStringList{"/tmp/qbench/node_ stack/app.js:4",
                           "return List[0].customer.id;",
                           "TypeError: Cannot read properties of undefined (reading 'id')",
                           "at firstCustomer (/tmp/qbench/node_ stack/app.js:4:27)",
                           "at Object.<anonymous> (/tmp/qbench/node_ stack/app.js:7:13)",
                           "at Module. compile (node:internal/modules/cjs/loader:1521:14)",
                           "at Module.load (node:internal/modules/cjs/loader:1266:32)"}
            << "(reading 'id') at app.js:4"
            << "/tmp/qbench/node_stack/app.js:4 in firstCustomer" << 4 << "high";
        // As read from a recording of a Node stack at 960 px: gaps after a dot and a colon,
        // and one frame's directory misread.
        QTest::newRow("Node stack read with gaps after a dot and a colon")
            << QStringList{"TypeError: Cannot read properties of undefined (reading 'id')",
                           "at firstCustomer (/tmp/qbench/node_stack/app. js:4:27)",
                           "at Object.<anonymous> (/tmp/qbench/node_stack/app.js:7:13)",
                           "at Module. compile (node: internal/modules/cjs/loader:1521:14)",
                           "at Module.load (node:internal/modules/cjs/loader: 1266:32)",
                           "at Module. load (node:interngl/modules/cjs/loader:1091:12)"}
            << "(reading 'id') at app.js:4"
            << "/tmp/qbench/node_stack/app.js:4 in firstCustomer" << 5 << "high";
        // The first line has 110 bytes and so ends at 20 + 7 * 110 = 790, the right edge of this
        // screen. That is what marks it as wrapped: "re" and "fused" are expected to join as
        // "refused", without a space. The place before the exception's name serves as the start
        // but is no stack frame, so the count is 0.
        QTest::newRow("log line: its place before the exception, the message wrapped")
            << QStringList{"2027-01-05 09:14:15,112 ERROR [payments.worker] worker.py:88 "
                           "ConnectionRefusedError: [Errno 111] Connection re",
                           "fused: 127.0.0.1:5432",
                           "2027-01-05 09:14:15,220 INFO [payments.worker] retry 1 queued"}
            << "ConnectionRefusedError: [Errno 111] Connection refused: 127.0.0.1:5432 at "
               "worker.py:88"
            << "worker.py:88" << 0 << "high";
        // As read from a scrolling log at 960 px: a gap after the place's dot, a semicolon
        // after the name.
        QTest::newRow("log line read small")
            << QStringList{"2027-01-05 09;24;15.122 ERROR [payments.worker) worker. py:88 "
                           "ConnectionRefusedError; [Errno Iik} Connection re",
                           "2027-02-05 09:24:15,220 INFO [payments.worker) retry 1 queved"}
            << "ConnectionRefusedError at worker.py:88"
            << "worker.py:88" << 0 << "high";
        QTest::newRow("C# stack, innermost first")
            << QStringList{"Unhandled exception. System.DivideByZeroException: Attempted to "
                           "divide by zero.",
                           "at Billing.Invoice.Split(Int32 parts) in /src/Billing/Invoice.cs:line "
                           "42",
                           "at Billing.Program.Main(String[] args) in "
                           "/src/Billing/Program.cs:line 9"}
            << "DivideByZeroException: Attempted to divide by zero. at Invoice.cs:42"
            << "/src/Billing/Invoice.cs:42 in Billing.Invoice.Split" << 2 << "high";
        // The runtime's frames have no place; the user's a generic method, a local function
        // and top-level statements, named as the compiler names them.
        QTest::newRow("C# stack, the runtime's frames on top, the compiler's names")
            << QStringList{"Unhandled exception. System.InvalidOperationException: Sequence "
                           "contains no elements",
                           "at System.Linq.ThrowHelper.ThrowNoElementsException()",
                           "at System.Linq.Enumerable.First[TSource](IEnumerable`1 source)",
                           "at Shop.Cart.Cheapest[TItem](IEnumerable`1 items) in "
                           "/home/ana/shop-service/src/Shop/Cart.cs:line 21",
                           "at Program.<<Main>$>g__Report|0_0(Cart cart) in "
                           "/home/ana/shop-service/src/Shop/Program.cs:line 9",
                           "at Program.<Main>$(String[] args) in "
                           "/home/ana/shop-service/src/Shop/Program.cs:line 4"}
            << "InvalidOperationException: Sequence contains no elements at Cart.cs:21"
            << "/home/ana/shop-service/src/Shop/Cart.cs:21 in Shop.Cart.Cheapest[TItem]" << 3
            << "high";
        // The frames are test_cart.py:5 and cart.py:2. The later line "cart.py:2: AttributeError"
        // names the second place again and must not raise the count to 3. The summary line near
        // the end cuts the message at "no attrib...", and the complete message from the "E" line
        // is the one expected.
        QTest::newRow("pytest failure: its frames and the exception named again")
            << QStringList{"def test_total():",
                           ">       assert total([{\"price\": 1}]) == 1",
                           "test_cart.py:5:",
                           "_ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _",
                           "cart.py:2: in total",
                           "return sum(i.price for i in items)",
                           ">   return sum(i.price for i in items)",
                           "E   AttributeError: 'dict' object has no attribute 'price'",
                           "cart.py:2: AttributeError",
                           "=========== short test summary info ===========",
                           "FAILED test_cart.py::test_total - AttributeError: 'dict' object has "
                           "no attrib...",
                           "1 failed in 0.01s"}
            << "AttributeError: 'dict' object has no attribute 'price' at cart.py:2"
            << "cart.py:2" << 2 << "high";
        // As read from a recording: the message's line read once more in two parts.
        QTest::newRow("pytest failure, the exception's line read again in part")
            << QStringList{"test_cart.py:5:",
                           "cart.py:2: in total",
                           "E   AttributeError: 'dict' object has no attribute 'price'",
                           "cart.py:2: AttributeError",
                           "FAILED test_cart.py::test_total - AttributeError: 'dict' object has "
                           "no attribute 'price'",
                           "AttributeError: 'dict' object has no attribute",
                           "'price'"}
            << "AttributeError: 'dict' object has no attribute 'price' at cart.py:2"
            << "cart.py:2" << 2 << "high";
        QTest::newRow("Mono stack, the library's frames without a file")
            << QStringList{"Unhandled Exception:",
                           "System.DivideByZeroException: Attempted to divide by zero.",
                           "at Orders.Share (System.Int32 total, System.Int32 parts) [0x00000] in "
                           "/home/ana/shop/Orders.cs:8",
                           "at Orders.<Main>m__0 (System.Int32 p) [0x00000] in "
                           "/home/ana/shop/Orders.cs:13",
                           "at System.Linq.Enumerable+SelectListIterator`2[TSource,TResult].ToList "
                           "() [0x0002d] in <d22af090bceb4be792f53595cf074724>:0",
                           "at Orders.Main () [0x0003a] in /home/ana/shop/Orders.cs:13",
                           "[ERROR] FATAL UNHANDLED EXCEPTION: System.DivideByZeroException: "
                           "Attempted to divide by zero."}
            << "DivideByZeroException: Attempted to divide by zero. at Orders.cs:8"
            << "/home/ana/shop/Orders.cs:8 in Orders.Share" << 2 << "high";
        // As read from a recording at 960 px: Mono prints the exception and its stack twice;
        // the second message and one frame of the first copy misread, so the second copy
        // starts the stack again, and it is the whole stack, not only the frame read anew.
        QTest::newRow("Mono stack printed twice, read differently")
            << QStringList{"Unhandled Exception:",
                           "System.NullReferenceException: Object reference not set to an "
                           "instance of an object",
                           "at Inventory.Width (System.String sku) [0x00023] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:14",
                           "at Inventory.Total (System.String[] skus) [0x0001f] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:19",
                           "at Inventory.Main () [0x00017] in "
                           "/tep/qbench/csharp_null/Inventory.cs:24",
                           "[ERROR] FATAL UNHANDLED EXCEPTION: System.NullReferenceException: "
                           "Object reference mot set to an instance of a",
                           "n object",
                           "at Inventory.Width (System.String sku) [0x90023] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:14",
                           "at Inventory.Total (System.String[] skus) [0x0001f] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:19",
                           "at Inventory.Main () [0x00017] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:24"}
            << "NullReferenceException: Object reference mot set to an instance of an object at "
               "Inventory.cs:14"
            << "/tmp/qbench/csharp_null/Inventory.cs:14 in Inventory.Width" << 3 << "high";
        // As read from a recording at the screen's own size: the offsets' closing brackets
        // read as parentheses, a hex digit as a letter.
        QTest::newRow("Mono stack, the IL offsets misread")
            << QStringList{"System.NullReferenceException: Object reference not set to an "
                           "instance of an object",
                           "at Inventory.Width (System.String sku) [0x00023) in "
                           "/tmp/qbench/csharp_null/Inventory.cs:14",
                           "at Inventory.Total (System.String[] skus) [0x0001T] in "
                           "/tmp/qbench/csharp_null/Inventory.cs:19",
                           "at Inventory.Main () (0x00017) in "
                           "/tmp/qbench/csharp_null/Inventory.cs:24"}
            << "NullReferenceException: Object reference not set to an instance of an object at "
               "Inventory.cs:14"
            << "/tmp/qbench/csharp_null/Inventory.cs:14 in Inventory.Width" << 3 << "high";
        // Go puts the function on one line and its place on the next, so a frame spans two lines.
        // The places are main.go:9 and main.go:14, which makes 2. The "+0x1d" after a place is an
        // offset and not part of it, and the numbers on the signal line are no place at all.
        QTest::newRow("Go panic and goroutine stack")
            << QStringList{"panic: runtime error: integer divide by zero",
                           "[signal SIGFPE: floating-point exception code=0x1 addr=0x4553d6 "
                           "pc=0x4553d6]",
                           "goroutine 1 [running]:",
                           "main.divide(...)",
                           "/home/ana/calc/main.go:9",
                           "main.main()",
                           "/home/ana/calc/main.go:14 +0x1d",
                           "exit status 2"}
            << "panic: runtime error: integer divide by zero at main.go:9"
            << "/home/ana/calc/main.go:9" << 2 << "high";
        // The innermost frame is in Go's own source tree under /usr/local/go/src, so the start
        // moves to cart.go:21. That path contains a folder named "internal", a word that also
        // marks Node's own modules, and it still has to count as the user's code.
        QTest::newRow("Go stack from the runtime, user package named internal")
            << QStringList{"panic: assignment to entry in nil map",
                           "goroutine 1 [running]:",
                           "runtime.mapassign_faststr(...)",
                           "/usr/local/go/src/runtime/map_faststr.go:205 +0x3b1",
                           "main.(*Cart).Add(...)",
                           "/home/ana/shop/internal/cart/cart.go:21 +0x65"}
            << "panic: assignment to entry in nil map at cart.go:21"
            << "/home/ana/shop/internal/cart/cart.go:21" << 2 << "high";
        // With every goroutine shown, the stack is the panicking goroutine's: the others'
        // frames (waiting in the runtime or elsewhere in the program) are not its callers.
        QTest::newRow("Go panic with every goroutine's stack")
            << QStringList{"panic: runtime error: invalid memory address or nil pointer "
                           "dereference",
                           "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 "
                           "pc=0x481a63]",
                           "goroutine 7 [running]:",
                           "main.(*Store).Price(...)",
                           "/tmp/prices/main.go:14",
                           "main.report(0x0, 0x0?)",
                           "/tmp/prices/main.go:26 +0x63",
                           "created by main.main",
                           "/tmp/prices/main.go:35 +0xca",
                           "goroutine 1 [semacquire]:",
                           "sync.runtime_Semacquire(0xc000010030?)",
                           "/usr/lib/go-1.19/src/runtime/sema.go:62 +0x25",
                           "main.main()",
                           "/tmp/prices/main.go:36 +0xd4",
                           "goroutine 6 [chan receive]:",
                           "main.listen(0x0?)",
                           "/tmp/prices/main.go:18 +0x9e",
                           "exit status 2"}
            << "nil pointer dereference at main.go:14"
            << "/tmp/prices/main.go:14" << 3 << "high";
        // The message opens with "fatal error:" instead of "panic:", and its goroutine is in "chan
        // receive" rather than "running". Its stack must be used all the same: one frame,
        // main.go:7.
        QTest::newRow("Go deadlock: the runtime's fatal error")
            << QStringList{"fatal error: all goroutines are asleep - deadlock!",
                           "goroutine 1 [chan receive]:", "main.main()",
                           "/home/ana/queue/main.go:7 +0x2d", "exit status 2"}
            << "fatal error: all goroutines are asleep - deadlock! at main.go:7"
            << "/home/ana/queue/main.go:7" << 1 << "high";
        // A cause printed below its exception has its own frames: the summary names the
        // cause at the first of those in the user's code, not at the outer exception's.
        QTest::newRow("Java exception with its cause")
            << QStringList{"Exception in thread \"main\" java.lang.IllegalStateException: cannot "
                           "load orders",
                           "at com.shop.Orders.load(Orders.java:31)",
                           "at com.shop.Main.main(Main.java:9)",
                           "Caused by: java.sql.SQLException: Access denied for user 'shop' "
                           "(using password: YES)",
                           "at java.sql/java.sql.DriverManager.getConnection(DriverManager.java:"
                           "706)",
                           "at com.shop.Db.connect(Db.java:57)",
                           "at com.shop.Orders.load(Orders.java:29)",
                           "... 1 more"}
            << "SQLException: Access denied for user 'shop' (using password: YES) at Db.java:57"
            << "Db.java:57 in com.shop.Db.connect" << 3 << "high";
        // The frames of the cause alone are counted: UnixException.java:92 and 106,
        // Files.java:3325 and Orders.java:8, so 4. The class UnixException ends like an
        // exception's name and stands below the real one; taken for a newer error, it would
        // replace NoSuchFileException in the summary. "... 1 more" adds no frame.
        QTest::newRow("Java cause under the JDK's frames, their classes named like exceptions")
            << QStringList{"Exception in thread \"main\" java.lang.IllegalStateException: cannot "
                           "load orders from orders.json",
                           "at Orders.read(Orders.java:10)",
                           "at Orders.main(Orders.java:15)",
                           "Caused by: java.nio.file.NoSuchFileException: orders.json",
                           "at java.base/sun.nio.fs.UnixException.translateToIOException("
                           "UnixException.java:92)",
                           "at java.base/sun.nio.fs.UnixException.rethrowAsIOException("
                           "UnixException.java:106)",
                           "at java.base/java.nio.file.Files.readString(Files.java:3325)",
                           "at Orders.read(Orders.java:8)",
                           "... 1 more"}
            << "java.nio.file.NoSuchFileException: orders.json at Orders.java:8"
            << "Orders.java:8 in Orders.read" << 4 << "high";
        // A frame whose parenthesis the OCR misread is no frame, and still names a class.
        QTest::newRow("Java cause, a JDK frame read with a brace")
            << QStringList{"Caused by: java.nio.file.NoSuchFileException: orders.json",
                           "at java.base/sun.nio.fs.UnixException.translateToIOException{"
                           "UnixException.java:92)",
                           "at java.base/sun.nio.fs.UnixException, rethrowAsIOException("
                           "UnixException, java:106)",
                           "at Orders.read(Orders.java:8)"}
            << "java.nio.file.NoSuchFileException: orders.json at Orders.java:8"
            << "Orders.java:8 in Orders.read" << 1 << "high";
        // Where the error was made is no place to start: the code that threw it is.
        QTest::newRow("JavaScript error constructed in a frame of the stack")
            << QStringList{"ValidationError: quantity must be positive",
                           "at new ValidationError (/app/src/errors.js:4:5)",
                           "at checkLine (/app/src/cart.js:12:11)",
                           "at Array.forEach (<anonymous>)", "at validate (/app/src/cart.js:9:9)"}
            << "ValidationError: quantity must be positive at cart.js:12"
            << "/app/src/cart.js:12 in checkLine" << 3 << "high";
        // Two tracebacks, of which the second is the one that ended the program. Its frames are
        // main.py:5 and config.py:16, so the count is 2 and not 4, and the start is config.py:16.
        // The first one's config.py:14 belongs to the KeyError that was being handled.
        QTest::newRow("Python exception raised while handling another")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/config.py\", line 14, in port",
                           "return int(os.environ[\"PORT\"])",
                           "File \"<frozen os>\", line 679, in __getitem__",
                           "KeyError: 'PORT'",
                           "During handling of the above exception, another exception occurred:",
                           "Traceback (most recent call last):",
                           "File \"/srv/app/main.py\", line 5, in <module>",
                           "serve(config.port())",
                           "File \"/srv/app/config.py\", line 16, in port",
                           "raise RuntimeError(\"PORT is not set\")",
                           "RuntimeError: PORT is not set"}
            << "RuntimeError: PORT is not set at config.py:16"
            << "/srv/app/config.py:16 in port" << 2 << "high";
        // Library frames on both sides of the user's: the runtime's above, the json
        // module's below; the source and caret lines between frames are no frames.
        QTest::newRow("Python traceback, the user's frames between library ones")
            << QStringList{"Traceback (most recent call last):",
                           "File \"<frozen runpy>\", line 198, in _run_module_as_main",
                           "File \"<frozen runpy>\", line 88, in _run_code",
                           "File \"/tmp/shop/settings.py\", line 16, in <module>",
                           "main()",
                           "File \"/tmp/shop/settings.py\", line 7, in load",
                           "return json.loads(text)",
                           "^^^^^^^^^^^^^^^^",
                           "File \"/usr/lib/python3.11/json/decoder.py\", line 355, in "
                           "raw_decode",
                           "raise JSONDecodeError(\"Expecting value\", s, err.value) from None",
                           "json.decoder.JSONDecodeError: Expecting value: line 3 column 10 "
                           "(char 32)"}
            << "JSONDecodeError: Expecting value: line 3 column 10 (char 32) at settings.py:7"
            << "/tmp/shop/settings.py:7 in load" << 5 << "high";
        // A library's directory read two ways leaves the frames their file names alone; they
        // are still the library's, and the user's frame is where to start.
        QTest::newRow("Python library frames, their directory read two ways")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/main.py\", line 4, in <module>",
                           "File \"/usr/lib/python3.11/json/__init__.py\", line 346, in loads",
                           "File \"/usr/Uib/python3.11/json/decoder.py\", line 337, in decode",
                           "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 "
                           "(char 0)"}
            << "JSONDecodeError: Expecting value: line 1 column 1 (char 0) at main.py:4"
            << "/srv/app/main.py:4 in <module>" << 3 << "high";
        // At 960 px: commas read as periods, the library's folder as "fusr/Lib/pythond.11".
        QTest::newRow("Python traceback read small")
            << QStringList{"Traceback (most recent coll last):",
                           "File \"/tmp/qbench/shop/settings py\", Line 16. in <nodule>",
                           "File \"/tep/qbench/shop/settings.py\". line 7. in load",
                           "return json. Lloads( text)",
                           "File \"/usr/lib/python3.11/json/decoder.py\". line 337. in decode",
                           "File \"fusr/Lib/pythond.11/json/decoder.py\", Line 355, in raw",
                           "ison .decoder.JSONDecodeError: Expecting walue: Line 3 column 18"}
            << "JSONDecodeError: Expecting walue: Line 3 column 18 at settings.py:7"
            << "settings.py:7 in load" << 4 << "high";
        // The interpreter's library is under /usr/local/lib here instead of /usr/lib. If those two
        // frames passed for user code, the innermost, decoder.py:355, would be the start; the
        // expected one is the outermost frame, report.py:9.
        QTest::newRow("Python traceback, the interpreter under /usr/local")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/app/report.py\", line 9, in <module>",
                           "data = json.loads(raw)",
                           "File \"/usr/local/lib/python3.12/json/__init__.py\", line 346, in "
                           "loads",
                           "File \"/usr/local/lib/python3.12/json/decoder.py\", line 355, in "
                           "raw_decode",
                           "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 "
                           "(char 0)"}
            << "JSONDecodeError: Expecting value: line 1 column 1 (char 0) at report.py:9"
            << "/app/report.py:9 in <module>" << 3 << "high";
        // The colon of the drive letter must not be taken for the one before a line number, and
        // the library is recognised by a Windows path, C:\Python311\Lib. The doubled backslashes
        // are C++ escapes; the line on screen has single ones.
        QTest::newRow("Python traceback, the interpreter on Windows")
            << QStringList{"Traceback (most recent call last):",
                           "File \"C:\\Users\\ana\\shop\\export.py\", line 21, in save",
                           "File \"C:\\Python311\\Lib\\csv.py\", line 149, in writerow",
                           "ValueError: dict contains fields not in fieldnames: 'vat'"}
            << "ValueError: dict contains fields not in fieldnames: 'vat' at export.py:21"
            << "C:\\Users\\ana\\shop\\export.py:21 in save" << 2 << "high";
        // Modules fetched by Go live below go/pkg/mod, inside the user's home, so the home
        // directory alone does not make a frame the user's. decimal.go:612 counts as a frame, and
        // the start is main.go:17. The "@v1.3.1" in the path puts more dots and digits before the
        // file's name.
        QTest::newRow("Go panic in a dependency from the module cache")
            << QStringList{"panic: runtime error: integer divide by zero",
                           "goroutine 1 [running]:",
                           "github.com/shopspring/decimal.Decimal.Div(...)",
                           "/home/ana/go/pkg/mod/github.com/shopspring/decimal@v1.3.1/"
                           "decimal.go:612 +0x2a",
                           "main.share(...)",
                           "/home/ana/split/main.go:17 +0x45"}
            << "integer divide by zero at main.go:17"
            << "/home/ana/split/main.go:17" << 2 << "high";
        // Cargo's warning has a place of its own, src/main.rs:12:4, which must not be mistaken for
        // the panic's, 5:13. The message stands on the line below the one that says "panicked at",
        // and the expected summary joins them. Without a backtrace on screen the count is 0.
        QTest::newRow("Rust panic after cargo's warning")
            << QStringList{"warning: function `unused_helper` is never used",
                           "--> src/main.rs:12:4", "12 | fn unused_helper() {}",
                           "= note: `#[warn(dead_code)]` on by default",
                           "warning: `calc` (bin \"calc\") generated 1 warning",
                           "Finished dev [unoptimized + debuginfo] target(s) in 0.41s",
                           "Running `target/debug/calc`",
                           // The opening quote misread as a curly one.
                           "thread \u2018main' panicked at src/main.rs:5:13:",
                           "attempt to divide by zero",
                           "note: run with `RUST_BACKTRACE=1` environment variable to display "
                           "a backtrace"}
            << "panic: attempt to divide by zero at main.rs:5"
            << "src/main.rs:5" << 0 << "high";
        // "src/main. rs; 14:22;" has to be read as src/main.rs:14: the gap before the extension is
        // closed, and the semicolon stands for the colon before the line number.
        QTest::newRow("Rust panic read small: a gap after the dot, semicolons")
            << QStringList{"thread 'main' panicked at src/main. rs; 14:22;",
                           "called `Option::unwrap()` on a `None` value"}
            << "panic: called `Option::unwrap()` on a `None` value at main.rs:14"
            << "src/main.rs:14" << 0 << "high";
        // In this layout the message is quoted on the same line as the place, and the expected
        // summary drops the quotes. A backtrace frame is a numbered line with its "at" line below,
        // four of them here. The first two are from Rust's own library under /rustc, so the start
        // is parser.rs:27.
        QTest::newRow("Rust panic before 1.73, with its backtrace")
            << QStringList{"thread 'main' panicked at 'called `Option::unwrap()` on a `None` "
                           "value', src/parser.rs:27:41",
                           "stack backtrace:",
                           "0: rust_begin_unwind",
                           "at /rustc/90c541806f23a127002de5b4038be731ba1458ca/library/std/src/"
                           "panicking.rs:578:5",
                           "1: core::panicking::panic",
                           "at /rustc/90c541806f23a127002de5b4038be731ba1458ca/library/core/src/"
                           "panicking.rs:67:14",
                           "2: calc::parse",
                           "at ./src/parser.rs:27:41",
                           "3: calc::main",
                           "at ./src/main.rs:8:5"}
            << "panic: called `Option::unwrap()` on a `None` value at parser.rs:27"
            << "src/parser.rs:27" << 4 << "high";
        // The note at 10:5 and make's two failures are printed after the error and only follow
        // from it. The newest line therefore cannot simply win: the error at 42:17 has to lead.
        // The start keeps the column, while the summary ends with the line number.
        QTest::newRow("g++ error, note and make")
            << QStringList{"src/order_book.cpp: In member function 'void OrderBook::add(const "
                           "Order&)':",
                           "src/order_book.cpp:42:17: error: 'prce' was not declared in this "
                           "scope; did you mean 'price'?",
                           "42 |     total_ += prce * o.qty;",
                           "|               ^~~~",
                           "src/order_book.cpp:10:5: note: 'price' declared here",
                           "make[2]: *** [CMakeFiles/book.dir/build.make:76: "
                           "CMakeFiles/book.dir/src/order_book.cpp.o] Error 1",
                           "make: *** [Makefile:91: all] Error 2"}
            << "'prce' was not declared in this scope; did you mean 'price'? at order_book.cpp:42"
            << "src/order_book.cpp:42:17" << 0 << "high";
        // The warning at 3:9 comes before the error and the note at 2:1 after it, so the choice
        // cannot rest on position alone. The expected place is the error's, main.c:9:5.
        QTest::newRow("clang: the error over an earlier warning")
            << QStringList{"main.c:3:9: warning: unused variable 'n' [-Wunused-variable]",
                           "main.c:9:5: error: use of undeclared identifier 'cout'",
                           "main.c:2:1: note: previous definition is here",
                           "1 warning and 1 error generated."}
            << "use of undeclared identifier 'cout' at main.c:9"
            << "main.c:9:5" << 0 << "high";
        // rustc gives the message on one line and the place on the next, after an arrow, so the
        // two have to be put together. The closing "could not compile" is also an error line, and
        // the newest, but it sums up the first and must not replace E0308.
        QTest::newRow("rustc error with its place")
            << QStringList{"error[E0308]: mismatched types",
                           // The arrow's dashes read as one long dash.
                           "\u2014> src/main.rs:4:18", "|", "4 |     let n: u32 = \"5\";",
                           "|            ---   ^^^ expected `u32`, found `&str`",
                           "error: could not compile `calc` (bin \"calc\") due to 1 previous "
                           "error"}
            << "E0308: mismatched types at main.rs:4"
            << "src/main.rs:4:18" << 0 << "high";
        // "error(E0308)" has to be understood as "error[E0308]". The expected summary begins with
        // the bare code, so the misread brackets do not reach it.
        QTest::newRow("rustc error, its code's brackets read as parentheses")
            << QStringList{"error(E0308): mismatched types", "--> src/main.rs:7:25",
                           "7 | let label: String = qty;", "error: aborting due to previous error"}
            << "E0308: mismatched types at main.rs:7"
            << "src/main.rs:7:25" << 0 << "high";
        // tsc writes the position as "(12,7)", expected in the record as "12:7" like other
        // compilers' places. The last line repeats the file with the line number but no column;
        // the error's own, fuller place is the one to keep.
        QTest::newRow("tsc error")
            << QStringList{"src/api.ts(12,7): error TS2345: Argument of type 'string' is not "
                           "assignable to parameter of type 'number'.",
                           "Found 1 error in src/api.ts:12"}
            << "TS2345: Argument of type 'string'"
            << "src/api.ts:12:7" << 0 << "high";
        // tsc's layout on a terminal, and the related place it points to below the error.
        QTest::newRow("tsc error as printed on a terminal")
            << QStringList{"src/cart.ts:10:39 - error TS2322: Type 'string' is not assignable "
                           "to type 'number'.",
                           "10 const items: Item[] = [{ sku: \"A-17\", price: \"12.50\" }];",
                           "~~~~~",
                           "src/cart.ts:3:3",
                           "3   price: number;",
                           "~~~~~",
                           "The expected type comes from property 'price' which is declared "
                           "here on type 'Item'",
                           "Found 1 error in src/cart.ts:10"}
            << "TS2322: Type 'string' is not assignable to type 'number'. at cart.ts:10"
            << "src/cart.ts:10:39" << 0 << "high";
        QTest::newRow("javac: the error after lint warnings")
            << QStringList{"src/Billing.java:13: warning: [rawtypes] found raw type: List",
                           "List raw = new ArrayList();",
                           "^",
                           "missing type arguments for generic class List<E>",
                           "src/Billing.java:15: error: cannot find symbol",
                           "System.out.println(totl(raw));",
                           "symbol:   method totl(List)",
                           "location: class Billing",
                           "1 error",
                           "3 warnings"}
            << "cannot find symbol at Billing.java:15"
            << "src/Billing.java:15" << 0 << "high";
        // The plain javac layout without warnings: the source line, the caret and the symbol lines
        // below the error add details, and none of them may displace the message or be counted as
        // a frame.
        QTest::newRow("javac error") << QStringList{"src/Main.java:5: error: cannot find symbol",
                                                    "System.out.println(cout);",
                                                    "^",
                                                    "symbol:   variable cout",
                                                    "location: class Main",
                                                    "1 error"}
                                     << "cannot find symbol at Main.java:5"
                                     << "src/Main.java:5" << 0 << "high";
        // The reverse order of the earlier clang row: here the warning, 16:9, is the newer
        // message. Severity goes before recency, so the error at 11:25 still leads.
        QTest::newRow("clang: the error over a later warning")
            << QStringList{"stock.c:11:25: error: no member named 'cuont' in 'struct item'",
                           "sum += items[i].cuont;",
                           "~~~~~~~~ ^",
                           "stock.c:16:9: warning: unused variable 'unused' [-Wunused-variable]",
                           "int unused;",
                           "^",
                           "1 warning and 1 error generated."}
            << "no member named 'cuont' in 'struct item' at stock.c:11"
            << "stock.c:11:25" << 0 << "high";
        QTest::newRow("curl: the failing status after a good one")
            << QStringList{"$ curl -i http://127.0.0.1:8765/api/health",
                           "HTTP/1.1 200 OK",
                           "Content-Type: application/json",
                           "{\"status\": \"ok\"}",
                           "$ curl -i -X POST http://127.0.0.1:8765/api/orders",
                           "HTTP/1.1 500 Internal Server Error",
                           "Content-Length: 31",
                           "{\"error\": \"database is locked\"}"}
            << "HTTP 500 Internal Server Error"
            << "" << 0 << "high";
        // A compiler's message about an exception type is the compiler's error, not the
        // exception raised: on the message's own line, and on the lines it quotes below.
        QTest::newRow("javac: an exception type in the error")
            << QStringList{"src/Export.java:14: error: unreported exception IOException; must be "
                           "caught or declared to be thrown",
                           "Files.writeString(path, csv);", "^", "1 error"}
            << "unreported exception IOException; must be caught or declared to be thrown at "
               "Export.java:14"
            << "src/Export.java:14" << 0 << "high";
        // ParseError stands in the quoted throw statement and again on the symbol line, both below
        // the error. Read as an exception raised later, it would take over the summary.
        QTest::newRow("javac: an exception type on the symbol line")
            << QStringList{"src/Reader.java:9: error: cannot find symbol",
                           "throw new ParseError(\"bad header\");",
                           "^",
                           "symbol:   class ParseError",
                           "location: class Reader",
                           "1 error"}
            << "cannot find symbol at Reader.java:9"
            << "src/Reader.java:9" << 0 << "high";
        // The type's name is at the very end of the message, in quotes. The summary must keep the
        // compiler's code and sentence around it and the place, with "(8,11)" turned into 8:11.
        QTest::newRow("tsc: an exception type in the error")
            << QStringList{"src/api.ts(8,11): error TS2304: Cannot find name 'ValidationError'."}
            << "TS2304: Cannot find name 'ValidationError'. at api.ts:8"
            << "src/api.ts:8:11" << 0 << "high";
        // ParseError appears in the message and in the quoted source line under the arrow. The
        // expected finding keeps the code E0412 and takes its place from the arrow's line,
        // parse.rs:3:24.
        QTest::newRow("rustc: an error type in the error")
            << QStringList{"error[E0412]: cannot find type `ParseError` in this scope",
                           "--> src/parse.rs:3:24",
                           "3 | fn header(s: &str) -> Result<u32, ParseError> {"}
            << "E0412: cannot find type `ParseError` in this scope at parse.rs:3"
            << "src/parse.rs:3:24" << 0 << "high";
        // As printStackTrace() prints it: the name alone on its line.
        QTest::newRow("Java exception without a message")
            << QStringList{"java.lang.NullPointerException", "at com.shop.Cart.total(Cart.java:12)",
                           "at com.shop.Main.main(Main.java:5)"}
            << "java.lang.NullPointerException at Cart.java:12"
            << "Cart.java:12 in com.shop.Cart.total" << 2 << "high";
        // Go's compiler does not write the word "error", so these lines are known by their place
        // and message alone, and the expected summary puts "error:" in front. Of the two errors
        // the lower one, 7:14, is expected.
        QTest::newRow("Go build errors")
            << QStringList{"$ go build .", "# example.com/shop",
                           "./main.go:6:2: total declared but not used",
                           "./main.go:7:14: undefined: totl"}
            << "error: undefined: totl at main.go:7"
            << "./main.go:7:14" << 0 << "high";
        // A test's log line names the place of its failure, and is no compiler error.
        QTest::newRow("Go test failure")
            << QStringList{"=== RUN   TestTotal", "--- FAIL: TestTotal (0.00s)",
                           "    cart_test.go:14: got 3, want 4", "FAIL",
                           "FAIL\texample.com/shop\t0.004s"}
            << "--- FAIL: TestTotal (0.00s) at cart_test.go:14"
            << "cart_test.go:14" << 0 << "high";
        // The linker's line has a file and a line number but no column and no word "error". It is
        // expected to lead over the collect2 line below, which does say "error" but only reports
        // that the link failed.
        QTest::newRow("linker: undefined reference with its source line")
            << QStringList{"/usr/bin/ld: /tmp/ccuhhaVK.o: in function `main':",
                           "/home/ana/calc/main.c:2: undefined reference to `totl'",
                           "collect2: error: ld returned 1 exit status"}
            << "undefined reference to `totl' at main.c:2"
            << "/home/ana/calc/main.c:2" << 0 << "high";
        // The same failure with a section offset, "(.text+0x10)", where a line number would be. An
        // offset cannot be turned into a place, so no start is given and the confidence is medium,
        // where the row above has high.
        QTest::newRow("linker: undefined reference in a section")
            << QStringList{"/usr/bin/ld: /tmp/main-92f914.o: in function `main':",
                           "main.c:(.text+0x10): undefined reference to `totl'",
                           "clang: error: linker command failed with exit code 1 (use -v to see "
                           "invocation)"}
            << "undefined reference to `totl'"
            << "" << 0 << "medium";
        // The newest error leads, an exception or a compiler's.
        QTest::newRow("a build error after the program's last run")
            << QStringList{"$ python3 calc.py",
                           "Traceback (most recent call last):",
                           "File \"/app/calc.py\", line 4, in <module>",
                           "ZeroDivisionError: division by zero",
                           "$ gcc -c stats.c",
                           "stats.c:9:12: error: 'totl' undeclared (first use in this function)"}
            << "'totl' undeclared (first use in this function) at stats.c:9"
            << "stats.c:9:12" << 1 << "high";
        // The previous row's order turned round: the traceback is now below the compiler's error,
        // so the exception leads and its frame, calc.py:4, is the start. In both rows the
        // traceback's one frame is counted.
        QTest::newRow("the program's exception after a failed build")
            << QStringList{"stats.c:9:12: error: 'totl' undeclared (first use in this function)",
                           "$ python3 calc.py", "Traceback (most recent call last):",
                           "File \"/app/calc.py\", line 4, in <module>",
                           "ZeroDivisionError: division by zero"}
            << "ZeroDivisionError: division by zero at calc.py:4"
            << "/app/calc.py:4 in <module>" << 1 << "high";
        // With no other error on screen, make's own failure is what there is to report.
        // "Makefile:4" names the rule that failed and not where the fault is, so it gives no
        // start, and the confidence is medium.
        QTest::newRow("make failure alone")
            << QStringList{"cc -o app main.o util.o", "make: *** [Makefile:4: app] Error 1"}
            << "make: *** [Makefile:4: app] Error 1"
            << "" << 0 << "medium";
        // The damaged bracket must not hide the failure. The summary quotes the line as it was
        // read, with the parenthesis, instead of repairing it.
        QTest::newRow("make failure, its bracket read as a parenthesis")
            << QStringList{"./run_tests.sh --suite unit", "make: *** [Makefile:2: test) Error 2"}
            << "error: make: *** [Makefile:2: test) Error 2"
            << "" << 0 << "medium";
        // The first line names the file and ends in a colon; the reason is on the second. They are
        // expected as one sentence, since neither half says what went wrong with what.
        QTest::newRow("dialog text wrapped after a colon")
            << QStringList{"Could not save /srv/reports/q4-summary.ods:",
                           "Permission denied (error 13)."}
            << "/srv/reports/q4-summary.ods: Permission denied"
            << "" << 0 << "medium";
        // The mistyped command is in the prompt line as well as in the shell's message; the
        // message is the failure. A shell's complaint has no source place, so there is no start
        // and the confidence is medium.
        QTest::newRow("shell: command not found")
            << QStringList{"ana@box:~/calc$ pyhton3 calc.py", "bash: pyhton3: command not found"}
            << "pyhton3: command not found"
            << "" << 0 << "medium";
        // A warning on the line above must give way to the error below it. The row "warning only"
        // shows the other side: there the warning is reported, because nothing worse is on screen.
        QTest::newRow("shell: permission denied after a warning")
            << QStringList{"warning: deploy key is older than 90 days",
                           "bash: ./deploy.sh: Permission denied"}
            << "./deploy.sh: Permission denied"
            << "" << 0 << "medium";
        // A crash without an exception, a message or a frame: the shell's one line is the whole
        // finding, which gives no start, no stack and medium confidence.
        QTest::newRow("segmentation fault")
            << QStringList{"$ ./book --load orders.csv", "Segmentation fault (core dumped)"}
            << "Segmentation fault (core dumped)"
            << "" << 0 << "medium";
        QTest::newRow("segmentation fault reported by a script's shell, with the command")
            << QStringList{"$ ./run.sh", "./run.sh: line 3: 4321 Segmentation fault ./book --load"}
            << "Segmentation fault ./book"
            << "" << 0 << "medium";
        // The shell's wide gaps split the line; the OCR also read a part of it on its own.
        QTest::newRow("segmentation fault whose line was also read in part")
            << QStringList{"$ ./run.sh", "./run.sh: line 3: 7448 Segmentation fault ./book --load",
                           "7448 Segmentation fault"}
            << "Segmentation fault ./book"
            << "" << 0 << "medium";
        // Two failures of make, for different rules: Makefile:2 first and Makefile:7 after another
        // command. The later one is expected.
        QTest::newRow("make error read in part, then whole")
            << QStringList{"make: *** [Makefile:2: test] Error 2", "cc -o app main.c && ./app",
                           "make: *** [Makefile:7: build] Error 1"}
            << "[Makefile:7: build] Error 1"
            << "" << 0 << "medium";
        // The code is read as "5O0" with a letter O, so it is no number. The phrase "Internal
        // Server Error" belongs to 500 and settles it, and the confidence stays high.
        QTest::newRow("HTTP client error, code misread, phrase decides")
            << QStringList{"ERROR sync: 5O0 Server Error: Internal Server Error for url: "
                           "http://127.0.0.1:8000/orders"}
            << "HTTP 500 Internal Server Error"
            << "" << 0 << "high";
        // The code and its phrase stand apart on screen, "404 Client Error: Not Found", and the
        // record is expected to put them together as "HTTP 404 Not Found". The 17 that ends the
        // address is not a line number, so no start is given.
        QTest::newRow("HTTP client error, code and phrase agree")
            << QStringList{"sync failed: 404 Client Error: Not Found for url: "
                           "http://127.0.0.1:8000/orders/17"}
            << "HTTP 404 Not Found"
            << "" << 0 << "high";
        // The 22 in parentheses is curl's own exit code; the status is the 500 at the end. The
        // phrase is filled in from the code, and the summary has to say that it was not on screen.
        // With one of the two signs absent the confidence is medium, against high in the row
        // above.
        QTest::newRow("curl --fail: the status without its phrase")
            << QStringList{"$ curl -fsS http://127.0.0.1:8765/api/orders",
                           "curl: (22) The requested URL returned error: 500"}
            << "HTTP 500 Internal Server Error (reason phrase not on screen)"
            << "" << 0 << "medium";
        // The line begins like a compiler's error, "error:", but has no place. The status in it
        // says more than the words around it, so the summary is expected to be about HTTP 503.
        // http_advice builds its screens on this same line.
        QTest::newRow("a tool's error without a place, with a status")
            << QStringList{"error: upload failed: HTTP 503 Service Unavailable"}
            << "HTTP 503 Service Unavailable"
            << "" << 0 << "high";
        // The summary may name the warning's place, main.rs:12, but suggested_fix must not say
        // "Start at" it: a warning is reported without being presented as the failure to chase.
        QTest::newRow("warning only")
            << QStringList{"warning: function `unused_helper` is never used",
                           "--> src/main.rs:12:4",
                           "Finished dev [unoptimized + debuginfo] target(s) in 0.41s"}
            << "warning: function `unused_helper` is never used at main.rs:12"
            << "" << 0 << "medium";
        // "at 10:02:11" has the shape of a frame: "at", a name, a colon and two numbers. Taken as
        // one, it would give a stack and a start; the expected record has neither.
        QTest::newRow("a time after \"at\" is no frame")
            << QStringList{"Build started at 10:02:11", "ERROR: deploy failed"}
            << "Error message on screen: ERROR: deploy failed"
            << "" << 0 << "medium";
        // The second line even contains "at" followed by a path and a line number, index.py:12,
        // but in the middle of a log message. Neither file is a frame or a start, and the error
        // without a place is all that is reported.
        QTest::newRow("a log line naming a file is no frame")
            << QStringList{"10:02:11 INFO reading src/order_book.cpp:0",
                           "10:02:12 INFO cache at /var/cache/app/index.py:12 loaded",
                           "ERROR: import failed"}
            << "Error message on screen: ERROR: import failed"
            << "" << 0 << "medium";
    }
    // Builds the screen for one row, composes the record from it and checks four of its fields.
    // QVERIFY2 leaves the slot at the first failure, so later checks of that row are not made.
    void formats() {
        QFETCH(QStringList, lines);
        QFETCH(QString, summary);
        QFETCH(QString, start);
        QFETCH(int, frames);
        QFETCH(QString, confidence);
        // Apart from the duration the input keeps its defaults, so what a row expects has to come
        // from the screen.
        RecordInput in;
        in.duration = 10;
        const nlohmann::ordered_json r = compose_record(screen_of(lines), in);
        // Reads a field as text; get<std::string>() throws if the field is not a string, which
        // fails the row.
        auto text = [&](const char* key) {
            return QString::fromStdString(r[key].get<std::string>());
        };
        // The whole record goes into each failure message, since a wrong summary is often
        // explained by the other fields.
        const QString dump = QString::fromStdString(r.dump(2));
        // A part is enough, so a row can give the telling piece: "because at Invoice.java:42"
        // checks the end of a long message and that the place follows it.
        QVERIFY2(text("summary").contains(summary), qPrintable(dump));
        // An empty start asks for the absence of the words and not for an empty place. Otherwise
        // the expected text is matched from the front: "src/main.rs:5" also fits
        // "src/main.rs:5:13", so a row that is about the column has to give it.
        if (start.isEmpty())
            QVERIFY2(!text("suggested_fix").contains("Start at"), qPrintable(dump));
        else
            QVERIFY2(text("suggested_fix").contains("Start at " + start), qPrintable(dump));
        // The count is checked with the words on both sides, so 2 cannot match 12. The wording is
        // the same for a single frame: a row with 1 looks for " with 1 stack frames".
        if (frames == 0)
            QVERIFY2(!text("what_i_see").contains("stack frames"), qPrintable(dump));
        else
            QVERIFY2(text("what_i_see").contains(QString(" with %1 stack frames").arg(frames)),
                     qPrintable(dump));
        // Compared whole and in lower case, unlike the summary, which is matched in part.
        QCOMPARE(text("confidence"), confidence);
    }

    // Where the innermost frame's place was misread, the summary names no place rather than
    // the caller's as where the error was; a frame misread further out, or one a runtime gives
    // without a line number, changes nothing.
    void innermost_frame_misread_data() {
        // Here the summary column is the complete summary. An " at file:line" too many has to
        // fail, and a partial match would let it pass.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("summary");
        // "app.js8:4:27" cannot be trusted as a place. The caller's app.js:7 is readable, but
        // naming it would say that the error arose there, so the summary ends with the message.
        QTest::newRow("Node, the innermost misread")
            << QStringList{"TypeError: Cannot read properties of undefined (reading 'price')",
                           "at total (/srv/app/app.js8:4:27)", "at main (/srv/app/app.js:7:3)"}
            << "TypeError: Cannot read properties of undefined (reading 'price')";
        // In Python the innermost frame is the last, the one with "cart.pyi9". The readable frames
        // above it, cart.py:12 and main.py:4, are callers and must not be named in its stead.
        QTest::newRow("Python, the innermost misread")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/main.py\", line 4, in <module>",
                           "File \"/srv/app/cart.py\", line 12, in total",
                           "File \"/srv/app/cart.pyi9\", line 3, in price", "ValueError: bad"}
            << "ValueError: bad";
        // The file's name is damaged, "models.pyc0", but its dist-packages folder still shows a
        // library's frame. The summary would pass over that frame in any case, so the user's
        // orders.py:8 can be named as usual.
        QTest::newRow("Python, a library's innermost frame misread")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/orders.py\", line 8, in fetch",
                           "File \"/usr/lib/python3/dist-packages/requests/models.pyc0\", line "
                           "1021, in raise_for_status",
                           "requests.exceptions.HTTPError: 503 Server Error"}
            << "requests.exceptions.HTTPError: 503 Server Error at orders.py:8";
        // The damage is in the outer frame, and the innermost, app.js:4, is intact. The summary
        // names it as if nothing had been misread.
        QTest::newRow("Node, a caller misread")
            << QStringList{"TypeError: x is not a function", "at total (/srv/app/app.js:4:27)",
                           "at main (/srv/app/app.js8:7:3)"}
            << "TypeError: x is not a function at app.js:4";
        // "<f3b1c8a2>:0" is how Mono prints a frame without line information and not a misreading,
        // so it must not block the place as a damaged file name does. The user's frame below it,
        // Inventory.cs:14, is named.
        QTest::newRow("Mono, the runtime's frame without a line number")
            << QStringList{"Unhandled Exception:",
                           "System.NullReferenceException: Object reference not set to an "
                           "instance of an object",
                           "at System.Linq.Enumerable.Sum "
                           "(System.Collections.Generic.IEnumerable`1[T]"
                           " source) [0x0000a] in <f3b1c8a2>:0",
                           "at Shop.Inventory.Total () [0x00001] in /srv/shop/Inventory.cs:14"}
            << "NullReferenceException: Object reference not set to an instance of an object "
               "at Inventory.cs:14";
        // "Orders.jave:15" ends the outer exception's stack, directly above the cause. It must not
        // be counted as the innermost frame of the cause, whose own stack begins at Orders.java:8.
        QTest::newRow("Java, the old stack's last frame misread before a cause")
            << QStringList{"Exception in thread \"main\" java.lang.IllegalStateException: x",
                           "at Orders.read(Orders.java:10)", "at Orders.main(Orders.jave:15)",
                           "Caused by: java.nio.file.NoSuchFileException: orders.json",
                           "at Orders.load(Orders.java:8)"}
            << "java.nio.file.NoSuchFileException: orders.json at Orders.java:8";
    }
    // Runs like formats() but looks at the summary alone.
    void innermost_frame_misread() {
        QFETCH(QStringList, lines);
        QFETCH(QString, summary);
        RecordInput in;
        in.duration = 10;
        const nlohmann::ordered_json r = compose_record(screen_of(lines), in);
        // Equality and not contains(): the rows without a place differ from the wrong answer just
        // by what would follow the message.
        QVERIFY2(QString::fromStdString(r["summary"].get<std::string>()) == summary,
                 r.dump(2).c_str());
    }

    // Node prints where an uncaught error was thrown above it, a caret's row and a blank row
    // before the error; that place stands where the innermost frame was misread. Lines one
    // below the other, as a log prints them, are no such layout.
    void node_error_place_data() {
        // The first line on screen, meant to be the place that Node prints above an error.
        QTest::addColumn<QString>("header");
        QTest::addColumn<int>("rows_before_error"); // rows between the source line and it
        QTest::addColumn<QString>("summary");
        // The summary without a place, which is the expected answer where the layout or the header
        // does not fit; the fitting row adds " at app.js:4".
        const QString error = "TypeError: Cannot read properties of undefined (reading 'id')";
        // The one row where everything fits: a bare JavaScript place, and the error two rows
        // further down than the line after the source would be.
        QTest::newRow("Node's layout") << "/srv/app/app.js:4" << 2 << error + " at app.js:4";
        // The same texts without the extra rows. The layout alone decides here, so this row fails
        // if the line positions are ignored.
        QTest::newRow("lines one below the other") << "/srv/app/app.js:4" << 0 << error;
        // The layout is right but the file is Python's, which does not print this header, so the
        // place may not stand in for the frame.
        QTest::newRow("another language's place") << "/srv/app/app.py:4" << 2 << error;
        // The header has a word before the path, as a sentence that mentions a file would; only a
        // line that is nothing but a place may be used.
        QTest::newRow("more than a place") << "see /srv/app/app.js:4" << 2 << error;
    }
    void node_error_place() {
        QFETCH(QString, header);
        QFETCH(int, rows_before_error);
        QFETCH(QString, summary);
        // The innermost frame is misread as "app.js8" in every row, so a place in the summary can
        // come only from the header. The caller, app.js:7, is readable and would be the wrong one
        // to name.
        ScreenReading screen =
            screen_of({header, "  return list[0].customer.id;",
                       "TypeError: Cannot read properties of undefined (reading 'id')",
                       "at firstCustomer (/srv/app/app.js8:4:27)",
                       "at Object.<anonymous> (/srv/app/app.js:7:13)"});
        // Moves the error and its frames, index 2 onward, down together. With 2 rows the error
        // goes from y = 24 to 48 and the frames from 36 and 48 to 60 and 72, while the source line
        // stays at 12. With 0 rows nothing moves.
        for (std::size_t i = 2; i < screen.lines.size(); ++i)
            screen.lines[i].box.y += rows_before_error * LINE_HEIGHT;
        RecordInput in;
        in.duration = 10;
        const nlohmann::ordered_json r = compose_record(screen, in);
        // Compared whole, so that a place added in error is noticed.
        QCOMPARE(QString::fromStdString(r["summary"].get<std::string>()), summary);
    }

    // A place the OCR misread is left out of the findings rather than cited: a file whose
    // extension has letters added, a directory that other frames read another way; a line
    // that merely reaches the edge is not joined with the next.
    void findings_cite_only_what_was_read_data() {
        // The text in the second column is what would be cited if the misread place were used; the
        // third names something that must survive, so that a record with no findings does not
        // pass.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("absent");  // in no finding
        QTest::addColumn<QString>("present"); // in the findings; empty: not checked
        // The line has lost a colon too, after "101". The place goes, while the compiler's
        // sentence about 'totl' has to stay in the findings.
        QTest::newRow("g++ place with letters after the extension")
            << QStringList{"cart.cpp: In function 'double sum(const std::vector<Order>&)':",
                           "cart.cppil2:101 error: 'const struct Order' has no member named "
                           "'totl'; did you mean 'total'?"}
            << "cppil2"
            << "has no member named 'totl'";
        // ".o" is a real extension, but of an object file, which has no source lines for a
        // compiler to point to. The message is kept without the place.
        QTest::newRow("clang place read with an object file's extension")
            << QStringList{"stook.o:11:23: error: no member named 'cuont' in 'struct item'"}
            << "stook.o:11"
            << "no member named 'cuont'";
        // One damaged frame does not spoil the stack: the frame below it, Main.java:9, is still
        // cited.
        QTest::newRow("Java frame with letters after the extension")
            << QStringList{"Exception in thread \"main\" java.lang.IllegalStateException: closed",
                           "at com.shop.Invoice.header(Invoice.javaxl:42)",
                           "at com.shop.Main.main(Main.java:9)"}
            << "javaxl"
            << "Main.java:9";
        // "jave" is one letter off and as long as the real extension, so a check for extra letters
        // alone would miss it. The damaged frame is the JDK's; the user's Orders.java:8 remains.
        QTest::newRow("Java frame with a letter of its extension misread")
            << QStringList{"Caused by: java.nio.file.NoSuchFileException: orders.json",
                           "at java.base/sun.nio.fs.UnixException.rethrowAsIOException("
                           "UnixException.jave:106)",
                           "at Orders.read(Orders.java:8)"}
            << "UnixException.jave"
            << "Orders.java:8";
        // Two letters are wrong in "jove", and this time in the outermost frame. The innermost,
        // Invoice.java:42, is unaffected.
        QTest::newRow("Java frame with its extension's round letters misread")
            << QStringList{"Exception in thread \"main\" java.lang.NullPointerException: x",
                           "at com.shop.Invoice.header(Invoice.java:42)",
                           "at com.shop.Main.main(Main.jove:9)"}
            << "Main.jove"
            << "Invoice.java:42";
        // /tmp and /tep are read once each, so there is no majority to settle it. The frame keeps
        // its file and line, orders.py:8, and loses the doubtful directory.
        QTest::newRow("Python frames, one directory read two ways")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/tmp/qbench/orders.py\", line 13, in <module>",
                           "File \"/tep/qbench/orders.py\", line 8, in fetch_order",
                           "ValueError: no order"}
            << "/tep/qbench/"
            << "orders.py:8";
        // Each spelling of the library's directory occurs once here too, and the misread one
        // differs in several places. decoder.py:355 is expected to stay, without "pythond" before
        // it.
        QTest::newRow("Python frames, one directory misread all along")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/main.py\", line 4, in <module>",
                           "File \"/usr/lib/python3.11/json/decoder.py\", line 337, in decode",
                           "File \"fusr/Lib/pythond.11/json/decoder.py\", line 355, in raw",
                           "json.decoder.JSONDecodeError: Expecting value"}
            << "pythond"
            << "decoder.py:355";
        // Two loader frames read "node:internal" and one reads "node:interngl". With two against
        // one the odd frame takes the others' directory, and its own line number, 1091, is kept.
        QTest::newRow("Node frames, one directory misread once")
            << QStringList{"TypeError: x is not a function", "at run (/srv/app/main.js:3:9)",
                           "at Module.compile (node:internal/modules/cjs/loader:1521:14)",
                           "at Module.load (node:internal/modules/cjs/loader:1266:32)",
                           "at Module.load (node:interngl/modules/cjs/loader:1091:12)"}
            << "interngl"
            << "node:internal/modules/cjs/loader:1091";
        // One period read as a comma and a period: a file that was never on screen.
        QTest::newRow("tsc place with a comma before the extension's dot")
            << QStringList{"src/cart,.ts:10:39 - error TS2322: Type 'string' is not assignable "
                           "to type 'number'.",
                           "Found 1 error in src/cart.ts:10"}
            << "cart,.ts"
            << "cart.ts:10";
        // "_init_..py" has two dots where a file name has one before its extension. The frame is
        // left out of the findings, and settings.py:7 is still cited.
        QTest::newRow("a period read twice before the extension")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/shop/settings.py\", line 7, in load",
                           "File \"/usr/lib/python3.11/json/_init_..py\", line 346, in loads",
                           "json.decoder.JSONDecodeError: Expecting value: line 3 column 10"}
            << "_init_..py"
            << "settings.py:7";
        // The gap is before the dot here. formats_data has gaps after the dot, "Invoice. java:42",
        // and expects those to be closed; with this one it is unclear where the name ends, so
        // ".py:345" must not be cited.
        QTest::newRow("a gap read before the extension's dot")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/shop/settings.py\", line 7, in load",
                           "File \"/usr/lib/python3.11/json/_init_ .py\", line 345, in loads",
                           "json.decoder.JSONDecodeError: Expecting value: line 3 column 10"}
            << ".py:345"
            << "settings.py:7";
        // One underscore in front and two behind cannot be right, as Python's special names have
        // two on both sides. __main__.py in the frame above is well formed and is cited.
        QTest::newRow("a module's special name with its underscores unequal")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/shop/__main__.py\", line 3, in <module>",
                           "File \"/usr/lib/python3.11/json/_init__.py\", line 246, in loads",
                           "json.decoder.JSONDecodeError: Expecting value: line 3 column 10"}
            << "_init__.py"
            << "__main__.py:3";
        // The underscores are balanced here, but "tnit" is not a name that Python gives a special
        // module. Checking the underscores alone would let this one through.
        QTest::newRow("a module's special name a letter off")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/shop/__main__.py\", line 3, in <module>",
                           "File \"/usr/lib/python3.11/json/__tnit__.py\", line 345, in loads",
                           "json.decoder.JSONDecodeError: Expecting value: line 3 column 10"}
            << "__tnit__.py"
            << "__main__.py:3";
        // Line numbers do not begin with 0, so a digit was misread. Turning "02" into a number
        // would give UnixException.java:2, a place that was not on screen; that is the text looked
        // for.
        QTest::newRow("a line number with a zero first")
            << QStringList{"Caused by: java.nio.file.NoSuchFileException: orders.json",
                           "at java.base/sun.nio.fs.UnixException.translateToIOException("
                           "UnixException.java:02)",
                           "at Orders.read(Orders.java:8)"}
            << "UnixException.java:2"
            << "Orders.java:8";
        // "worker. py:88" is closed up because "py" is a source file's extension. "final" is not
        // one, so "totals. final:12" must not become a file.
        QTest::newRow("a gap after a dot is no place but before a source file's extension")
            << QStringList{"ERROR [billing] totals. final:12 ValueError: bad order"}
            << "totals.final"
            << "ValueError: bad order";
        // The first line has 115 bytes and ends at 20 + 7 * 115 = 825, the right edge, just as a
        // wrapped line would. The text below begins a new sentence, so joining them would produce
        // "refusedRetrying".
        QTest::newRow("a full line and a new one below are two lines")
            << QStringList{"2027-01-05 09:14:15,112 ERROR [payments.worker] worker.py:88 "
                           "ConnectionRefusedError: [Errno 111] Connection refused",
                           "Retrying in 5 s"}
            << "refusedRetrying"
            << "worker.py:88";
    }

    // Checks a text that must be absent and, where the row gives one, a text that must be there.
    void findings_cite_only_what_was_read() {
        QFETCH(QStringList, lines);
        QFETCH(QString, absent);
        QFETCH(QString, present);
        RecordInput in;
        in.duration = 10;
        // Searches the findings and not the whole record: the raw screen text in the context
        // quotes the misread lines as they were, so the absent text would be found there.
        const QString findings = findings_of(compose_record(screen_of(lines), in));
        QVERIFY2(!findings.contains(absent), qPrintable(findings));
        // An empty text is contained in any string, so checking it would prove nothing; such a row
        // tests the absence alone.
        if (!present.isEmpty())
            QVERIFY2(findings.contains(present), qPrintable(findings));
    }

    // What the OCR read unsure (between « and ») is not cited: a place, line number, path,
    // address or error name holding it is left out or given as unreadable; the rest of the
    // finding stands.
    void unsure_reading_is_not_cited_data() {
        // Lines in these rows carry the marks that screen_marked strips, so the absent text is
        // written without them, as the OCR would have reported it.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("absent");  // in no finding
        QTest::addColumn<QString>("present"); // in the findings
        // The doubtful digits are on the second of two lines that have to be joined first, so the
        // marks must follow their bytes into the joined message. The words "Connection refused"
        // stay, and the address gives way to "(unreadable place)".
        QTest::newRow("address in a wrapped log line")
            << QStringList{"2027-01-05 09:14:15,112 ERROR [payments.worker] worker.py:88 "
                           "ConnectionRefusedError: [Errno 111] Connection re",
                           "fused: 127.«8».«6».1:5432"}
            << "127.8.6.1"
            << "Connection refused: (unreadable place)";
        // One doubtful digit makes the whole number useless: 1206 might be any of ten lines. The
        // innermost frame, main.js:3, has no marks and is still the place cited.
        QTest::newRow("line number of a JavaScript frame")
            << QStringList{"TypeError: x is not a function", "at run (/srv/app/main.js:3:9)",
                           "at Module.load (node:internal/modules/cjs/loader:12«0»6:32)"}
            << "loader:1206"
            << "/srv/app/main.js:3";
        // The text looked for leaves out the doubtful first letter, so the test fails both when
        // the name is cited whole and when it is cited with the W cut off.
        QTest::newRow("error name")
            << QStringList{"Exception in thread \"main\" com.shop.«W»rongTotalException: boom",
                           "at com.shop.Main.main(Main.java:9)"}
            << "rongTotalException"
            << "Main.java:9";
        // A slash was probably read as "f", which makes a plausible but false path. The path is on
        // the first line and the reason on the second, and the reason has to stay.
        QTest::newRow("path in a dialog")
            << QStringList{"Could not save /srv«f»reports/q4.ods:", "Permission denied (error 13).",
                           "OK"}
            << "srvfreports"
            << "Permission denied";
        // The doubt is confined to the host in the address; the file and the line were read well.
        // Dropping the whole place would lose more than needed, so "cart.js:4" stays.
        QTest::newRow("frame's directory: the file alone")
            << QStringList{"TypeError: x is not a function",
                           "at total (http://127.«6».0.1:8765/cart.js:4:30)"}
            << "127.6.0.1"
            << "at cart.js:4";
        // The second exception is the newer, so the place comes from its frame and the marks must
        // be looked up on that line, not on the first stack's. Its directory is dropped and
        // deep.js:5 stays.
        QTest::newRow("frame's directory in the stack of a newer exception")
            << QStringList{"TypeError: x is not a function", "at run (/srv/app/main.js:3:9)",
                           "RangeError: too deep", "at go (/sr«q»/app/deep.js:5:2)"}
            << "/srq/app"
            << "at deep.js:5";
        QTest::newRow("compiler's column: the place without it")
            << QStringList{"cart.cpp:12:1«6»: error: 'totl' was not declared in this scope"}
            << "cart.cpp:12:16"
            << "at cart.cpp:12";
        // As with a frame's directory, the doubtful folder goes and the file with its line stays
        // in the summary.
        QTest::newRow("compiler's directory: the file alone")
            << QStringList{"«sre»/Billing.java:15: error: cannot find symbol"} << "sre/Billing"
            << "cannot find symbol at Billing.java:15";
        // The sure "$" before the marked letters must not become part of a path or keep the folder
        // alive. The message is a warning, so the rule is tested there as well.
        QTest::newRow("compiler's directory after a $: the file alone")
            << QStringList{"$«re»/Billing.java:13: warning: [rawtypes] found raw type: List"}
            << "re/Billing"
            << "at Billing.java:13";
        // The doubt is in the file's name itself, so nothing of the place can be kept, although
        // the line and column are sure. The message stands alone.
        QTest::newRow("compiler's file")
            << QStringList{"cart.c«p»p:12:16: error: 'totl' was not declared in this scope"}
            << "cart.cpp:12"
            << "'totl' was not declared";
        // The second digit of 88 is doubtful. The number may not be shortened to 8, which would be
        // a different line; the exception after it is still reported.
        QTest::newRow("log line's place before the exception")
            << QStringList{"ERROR [worker] worker.py:8«8» ValueError: bad order"} << "worker.py:88"
            << "ValueError: bad order";
        // The place and the message are on separate lines, so losing the first must not cost the
        // second.
        QTest::newRow("panic's place")
            << QStringList{"thread 'main' panicked at src/main.rs:1«4»:22:",
                           "called `Option::unwrap()` on a `None` value"}
            << "main.rs:14"
            << "called `Option::unwrap()` on a `None` value";
        // The script's name is doubtful and left out, and the reason is kept. The same words with
        // a sure name are cited in full in formats_data.
        QTest::newRow("shell's command")
            << QStringList{"bash: line 1: ./dep«l»oy.sh: Permission denied"} << "deploy.sh"
            << "Permission denied";
        // Not a place: a word or a bare number read unsure is quoted as read.
        QTest::newRow("a status code")
            << QStringList{"requests.exceptions.HTTPError: 5«0»3 Server Error: Service "
                           "Unavailable for url: http://127.0.0.1:8765/api"}
            << "HTTPError: (unreadable"
            << "HTTPError: 503 Server Error";
    }
    // The counterpart of findings_cite_only_what_was_read with marked lines. Each row gives a text
    // that must be present, so both checks are made without a condition.
    void unsure_reading_is_not_cited() {
        QFETCH(QStringList, lines);
        QFETCH(QString, absent);
        QFETCH(QString, present);
        RecordInput in;
        in.duration = 10;
        // screen_marked sets the flags that these rows depend on; screen_of would leave the « and
        // » in the text as characters.
        const QString findings = findings_of(compose_record(screen_marked(lines), in));
        QVERIFY2(!findings.contains(absent), qPrintable(findings));
        QVERIFY2(findings.contains(present), qPrintable(findings));
    }

    // What a status line leads to: each status its own cause and fix, the rest by their class.
    void http_advice_data() {
        // The line is the status as shown; the cause and the fix are parts of likely_cause and
        // suggested_fix.
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("fix");
        // Shared by the rows for 500, 502, 503, 504 and 507: whatever the cause, a failure on the
        // server's side sends the reader to its log.
        const QString server = "Look at the server's log";
        QTest::newRow("500") << "HTTP 500 Internal Server Error"
                             << "an unhandled error" << server;
        // 502 and 504 are expected to have one cause between them, as both are reported by a
        // machine in front of the server that did the work.
        QTest::newRow("502") << "HTTP 502 Bad Gateway"
                             << "A gateway or proxy" << server;
        QTest::newRow("504") << "HTTP 504 Gateway Timeout"
                             << "A gateway or proxy" << server;
        // The same advice as for the gateway statuses but a cause of its own, so 503 cannot be
        // folded into their case.
        QTest::newRow("503") << "HTTP 503 Service Unavailable"
                             << "down, overloaded" << server;
        // 401 and 403 lead to the same first step and differ in the cause: here the request has no
        // valid credentials, below they are known but do not permit the action.
        QTest::newRow("401") << "HTTP 401 Unauthorized"
                             << "lacks valid credentials"
                             << "Sign in again";
        QTest::newRow("403") << "HTTP 403 Forbidden"
                             << "do not allow this action"
                             << "Sign in again";
        // A client error whose remedy is in the address, so the advice must not speak of signing
        // in or of the server's log.
        QTest::newRow("404") << "HTTP 404 Not Found"
                             << "does not exist on the server"
                             << "Check the URL";
        // The one status here whose advice is to try again later, which would not help with the
        // other client errors.
        QTest::newRow("429") << "HTTP 429 Too Many Requests"
                             << "a rate limit was hit"
                             << "retry with back-off";
        // 409 stands for the 4xx statuses without a row of their own and checks the general text
        // for that class.
        QTest::newRow("another client error") << "HTTP 409 Conflict"
                                              << "refused the request as sent"
                                              << "Check the request's";
        // 507 does the same for the 5xx class: a general cause, with the server advice shared with
        // the rows above.
        QTest::newRow("another server error") << "HTTP 507 Insufficient Storage"
                                              << "The server side failed." << server;
    }
    // Checks the two advice fields for one status; the summary and the confidence for such lines
    // are covered by formats().
    void http_advice() {
        QFETCH(QString, line);
        QFETCH(QString, cause);
        QFETCH(QString, fix);
        RecordInput in;
        in.duration = 10;
        // Puts the status behind a tool's message, for example "error: upload failed: HTTP 404 Not
        // Found", as the screen's single line, so the status has to be found inside a longer text.
        const nlohmann::ordered_json r =
            compose_record(screen_of({"error: upload failed: " + line}), in);
        const QString dump = QString::fromStdString(r.dump(2));
        QVERIFY2(QString::fromStdString(r["likely_cause"].get<std::string>()).contains(cause),
                 qPrintable(dump));
        QVERIFY2(QString::fromStdString(r["suggested_fix"].get<std::string>()).contains(fix),
                 qPrintable(dump));
    }
};

// Runs without a GUI application: the tests need no display, because the screens are made of text.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(PipelineFormats)
#include "test_pipeline_formats.moc"
