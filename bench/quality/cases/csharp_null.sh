# shellcheck shell=bash
# A real C# NullReferenceException (Debian's Mono, debug info so frames carry file:line), thrown
# two calls deep in the user's code through a LINQ frame Mono prints as "in <hash>:0": dark
# (solarized) terminal, 12 pt.
scene() {
    cat >"$site/Inventory.cs" <<'CS'
using System;
using System.Collections.Generic;
using System.Linq;

class Inventory
{
    static Dictionary<string, string> names = new Dictionary<string, string> {
        { "A-100", "desk lamp" },
    };

    static int Width(string sku)
    {
        string name = names.ContainsKey(sku) ? names[sku] : null;
        return name.Length;
    }

    static int Total(string[] skus)
    {
        return skus.Sum(Width);
    }

    static void Main()
    {
        Console.WriteLine(Total(new[] { "A-100", "B-200" }));
    }
}
CS
    (cd "$site" && mcs -debug Inventory.cs)
    terminal "inventory - Terminal" '#002b36' '#93a1a1' 12 "cd $site
echo '\$ mono --debug Inventory.exe'; mono --debug Inventory.exe"
}
