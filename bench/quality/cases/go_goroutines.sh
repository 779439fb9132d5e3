# shellcheck shell=bash
# A Go nil pointer panic in a goroutine, every goroutine's stack shown (GOTRACEBACK=all):
# light yellow terminal, 10 pt.
scene() {
    cat >"$site/main.go" <<'GO'
package main

import (
	"fmt"
	"sync"
	"time"
)

type Store struct {
	prices map[string]int
}

func (s *Store) Price(sku string) int {
	return s.prices[sku]
}

func listen(orders chan string) {
	for o := range orders {
		fmt.Println("order", o)
	}
}

func report(store *Store, wg *sync.WaitGroup) {
	defer wg.Done()
	time.Sleep(100 * time.Millisecond)
	fmt.Println("A-17 costs", store.Price("A-17"))
}

func main() {
	orders := make(chan string)
	go listen(orders)
	var wg sync.WaitGroup
	wg.Add(1)
	var store *Store
	go report(store, &wg)
	wg.Wait()
}
GO
    # Built before the terminal opens, so the screen shows the run and not the compile's wait.
    (cd "$site" && GO111MODULE=off /usr/bin/go build -o prices main.go)
    terminal "prices - Terminal" '#ffffdd' black 10 "cd $site
echo '\$ GOTRACEBACK=all ./prices'; GOTRACEBACK=all ./prices; echo \"exit status \$?\""
}
