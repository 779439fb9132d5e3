# shellcheck shell=bash
# tsc's own layout on a terminal ("file:line:col - error TSnnnn:"), with the related place it
# points to: light terminal, 12 pt.
scene() {
    mkdir -p "$site/src"
    cat >"$site/src/cart.ts" <<'TS'
interface Item {
  sku: string;
  price: number;
}

export function total(items: Item[]): number {
  return items.reduce((sum, item) => sum + item.price, 0);
}

const items: Item[] = [{ sku: "A-17", price: "12.50" }];
console.log(total(items));
TS
    terminal "cart - Terminal" white '#202020' 12 "cd $site
echo '\$ tsc --noEmit src/cart.ts'; tsc --noEmit src/cart.ts"
}
