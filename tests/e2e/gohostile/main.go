// Callers that press on the RPC service as one local user can: a flood of calls over many
// connections, and a caller that times its own calls beside it.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"fmt"
	"net"
	"net/rpc"
	"reflect"
	"os"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"time"
)

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

// conns connections, each keeping calls opt-in calls in flight, for secs seconds. Prints
// "flooding" once every connection is open, then the count of calls answered.
func optinFlood(addr string, conns, calls int, secs float64) {
	clients := make([]*rpc.Client, conns)
	var wg sync.WaitGroup
	var failed atomic.Int64
	for i := range clients {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c, err := rpc.DialHTTP("tcp", addr)
			if err != nil {
				failed.Add(1)
				return
			}
			clients[i] = c
		}(i)
	}
	wg.Wait()
	fmt.Println("flooding")
	os.Stdout.Sync()
	end := time.Now().Add(time.Duration(secs * float64(time.Second)))
	var answered atomic.Int64
	for _, c := range clients {
		if c == nil {
			continue
		}
		for k := 0; k < calls; k++ {
			wg.Add(1)
			go func(c *rpc.Client) {
				defer wg.Done()
				for time.Now().Before(end) {
					var r RPCResp
					if err := c.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "flood"}, &r); err != nil {
						failed.Add(1)
						return
					}
					answered.Add(1)
				}
			}(c)
		}
	}
	wg.Wait()
	fmt.Printf("answered %d failed %d\n", answered.Load(), failed.Load())
}

// n calls on one connection, one after another; prints the median and the largest time in
// microseconds.
func timedGet(addr string, n int) {
	c, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	defer c.Close()
	took := make([]int64, 0, n)
	for i := 0; i < n; i++ {
		var r RPCResp
		start := time.Now()
		if err := c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: uint64(i)}, &r); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		took = append(took, time.Since(start).Microseconds())
	}
	sort.Slice(took, func(a, b int) bool { return took[a] < took[b] })
	fmt.Printf("%d %d\n", took[len(took)/2], took[len(took)-1])
}

// messages splits a gob stream into its messages, each with its length prefix.
func messages(b []byte) [][]byte {
	var out [][]byte
	for len(b) > 0 {
		n, head := uint64(b[0]), 1
		if n >= 0x80 {
			k := 256 - int(n)
			n = 0
			for i := 1; i <= k; i++ {
				n = n<<8 | uint64(b[i])
			}
			head += k
		}
		out = append(out, b[:head+int(n)])
		b = b[head+int(n):]
	}
	return out
}

// Opens an RPC connection, sends defs type definitions at once and then a request header one
// byte a millisecond, for millis milliseconds.
func trickle(addr string, defs, millis int) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	defer conn.Close()
	fmt.Fprintf(conn, "CONNECT /_goRPC_ HTTP/1.0\n\n")
	if _, err := bufio.NewReader(conn).ReadString('\n'); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	fields := make([]reflect.StructField, defs)
	for i := range fields {
		t := reflect.StructOf([]reflect.StructField{{Name: fmt.Sprintf("X%d", i), Type: reflect.TypeOf(int64(0))}})
		fields[i] = reflect.StructField{Name: fmt.Sprintf("F%d", i), Type: t}
	}
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	if err := enc.Encode(reflect.New(reflect.StructOf(fields)).Elem().Interface()); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(4)
	}
	msgs := messages(buf.Bytes())
	for _, m := range msgs[:len(msgs)-1] { // the definitions, not the value
		conn.Write(m)
	}
	buf.Reset()
	method := "Handler." + string(bytes.Repeat([]byte("m"), 60000))
	if err := enc.Encode(rpc.Request{ServiceMethod: method, Seq: 1}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(4)
	}
	rest := buf.Bytes()
	end := time.Now().Add(time.Duration(millis) * time.Millisecond)
	for i := 0; i < len(rest) && time.Now().Before(end); i++ {
		conn.Write(rest[i : i+1])
		time.Sleep(time.Millisecond)
	}
	fmt.Println("trickled")
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: gohostile optin-flood ADDR CONNS CALLS SECONDS | timed-get ADDR N | trickle ADDR DEFS MILLIS")
		os.Exit(64)
	}
	switch os.Args[1] {
	case "optin-flood":
		conns, _ := strconv.Atoi(os.Args[3])
		calls, _ := strconv.Atoi(os.Args[4])
		secs, _ := strconv.ParseFloat(os.Args[5], 64)
		optinFlood(os.Args[2], conns, calls, secs)
	case "trickle":
		defs, _ := strconv.Atoi(os.Args[3])
		millis, _ := strconv.Atoi(os.Args[4])
		trickle(os.Args[2], defs, millis)
	case "timed-get":
		n, _ := strconv.Atoi(os.Args[3])
		timedGet(os.Args[2], n)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(64)
	}
}
