// The caller side of bench_rpc: Go's own net/rpc client (or, for the kernel floor, bare loopback
// TCP with messages of the same sizes) driving a server over several connections.
//
// Usage: godriver rpc   ADDR CONNS CALLS   calls Handler.GetTelemetryHandler CALLS times, spread
//                                          over CONNS connections, one call at a time on each
//        godriver raw   ADDR CONNS CALLS REQ RESP   the same with REQ bytes out and RESP bytes back
//        godriver burst ADDR CONNS HOLDMS   opens CONNS connections, one call on each, prints
//                                          "open", holds them HOLDMS ms, closes them all
//        godriver collect ADDR 1 OUT       one call, as a caller of the collection makes it: the
//                                          document written to OUT (unless "-"), and one JSON line
//                                          {"seconds":..,"doc":..} (the call, dial excluded)
//
// rpc and raw print one JSON line: {"calls":..,"seconds":..,"p50_us":..,"p99_us":..,"errors":..}
// Every connection makes one untimed call first, so type descriptions and connection set-up stay
// out of the figures.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/rpc"
	"os"
	"sort"
	"strconv"
	"sync"
	"time"
)

type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

type GetHealthReq struct{ RunID uint64 }

// One connection's call, whatever the transport.
type caller func() error

func rpcCaller(addr string) (caller, io.Closer, error) {
	c, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		return nil, nil, err
	}
	return func() error {
		var r RPCResp
		if err := c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &r); err != nil {
			return err
		}
		if r.Err || r.HttpRespCode != 200 {
			return fmt.Errorf("reply %+v", r)
		}
		return nil
	}, c, nil
}

func rawCaller(addr string, req, resp int) (caller, io.Closer, error) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, nil, err
	}
	out, in := make([]byte, req), make([]byte, resp)
	return func() error {
		if _, err := c.Write(out); err != nil {
			return err
		}
		_, err := io.ReadFull(c, in)
		return err
	}, c, nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(2)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail(err)
	}
	return n
}

func dialAll(n int, dial func() (caller, io.Closer, error)) ([]caller, []io.Closer) {
	calls, closers := make([]caller, n), make([]io.Closer, n)
	for i := range calls {
		c, cl, err := dial()
		if err != nil {
			fail(err)
		}
		if err := c(); err != nil {
			fail(err)
		}
		calls[i], closers[i] = c, cl
	}
	return calls, closers
}

func measure(calls []caller, total int) {
	var wg sync.WaitGroup
	start := make(chan struct{})
	lat := make([][]time.Duration, len(calls))
	errs := make([]int, len(calls))
	for i, c := range calls {
		n := total / len(calls)
		if i < total%len(calls) {
			n++
		}
		lat[i] = make([]time.Duration, 0, n)
		wg.Add(1)
		go func(i, n int, c caller) {
			defer wg.Done()
			<-start
			for k := 0; k < n; k++ {
				t := time.Now()
				if err := c(); err != nil {
					errs[i]++
					continue
				}
				lat[i] = append(lat[i], time.Since(t))
			}
		}(i, n, c)
	}
	t0 := time.Now()
	close(start)
	wg.Wait()
	elapsed := time.Since(t0)
	var all []time.Duration
	errors := 0
	for i := range lat {
		all = append(all, lat[i]...)
		errors += errs[i]
	}
	sort.Slice(all, func(a, b int) bool { return all[a] < all[b] })
	pct := func(p float64) float64 {
		if len(all) == 0 {
			return 0
		}
		return float64(all[int(p*float64(len(all)-1))].Nanoseconds()) / 1e3
	}
	out, _ := json.Marshal(map[string]interface{}{
		"calls": len(all), "seconds": elapsed.Seconds(), "p50_us": pct(0.50), "p99_us": pct(0.99), "errors": errors,
	})
	fmt.Println(string(out))
}

func main() {
	if len(os.Args) < 5 {
		fmt.Fprintln(os.Stderr, "usage: godriver rpc|raw|burst ADDR CONNS ...")
		os.Exit(64)
	}
	mode, addr, conns := os.Args[1], os.Args[2], atoi(os.Args[3])
	switch mode {
	case "rpc":
		calls, closers := dialAll(conns, func() (caller, io.Closer, error) { return rpcCaller(addr) })
		measure(calls, atoi(os.Args[4]))
		for _, c := range closers {
			c.Close()
		}
	case "raw":
		if len(os.Args) != 7 {
			fail(fmt.Errorf("raw needs REQ and RESP sizes"))
		}
		req, resp := atoi(os.Args[5]), atoi(os.Args[6])
		calls, closers := dialAll(conns, func() (caller, io.Closer, error) { return rawCaller(addr, req, resp) })
		measure(calls, atoi(os.Args[4]))
		for _, c := range closers {
			c.Close()
		}
	case "collect":
		c, err := rpc.DialHTTP("tcp", addr)
		if err != nil {
			fail(err)
		}
		var r RPCResp
		start := time.Now()
		err = c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &r)
		elapsed := time.Since(start)
		if err != nil {
			fail(err)
		}
		if r.Err || r.HttpRespCode != 200 {
			fail(fmt.Errorf("reply %+v", r))
		}
		if os.Args[4] != "-" {
			if err := os.WriteFile(os.Args[4], r.JsonBytes, 0o600); err != nil {
				fail(err)
			}
		}
		out, _ := json.Marshal(map[string]interface{}{"seconds": elapsed.Seconds(), "doc": len(r.JsonBytes)})
		fmt.Println(string(out))
		c.Close()
	case "burst":
		_, closers := dialAll(conns, func() (caller, io.Closer, error) { return rpcCaller(addr) })
		fmt.Println("open")
		time.Sleep(time.Duration(atoi(os.Args[4])) * time.Millisecond)
		for _, c := range closers {
			c.Close()
		}
	default:
		fail(fmt.Errorf("unknown mode %s", mode))
	}
}
