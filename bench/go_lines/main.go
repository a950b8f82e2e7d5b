// Prints N lines (default 32,000) to standard error, one write each, as a Go
// program does; the supervised-mode benchmark times it and builds it.
package main

import (
	"fmt"
	"os"
	"strconv"
)

func main() {
	n := 32000
	if len(os.Args) > 1 {
		if v, err := strconv.Atoi(os.Args[1]); err == nil {
			n = v
		}
	}
	for i := 0; i < n; i++ {
		fmt.Fprintf(os.Stderr, "line %d of standard error output\n", i)
	}
}
