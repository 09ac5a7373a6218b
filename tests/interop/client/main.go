// A Go net/rpc caller of the agent, for the interop tests: each scenario prints what Go's own
// client saw, one line per observation.
package main

import (
	"bufio"
	"encoding/gob"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/rpc"
	"os"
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
type OptInReq struct{ OptInInfo string }
type AgtSpecInfo struct{ AgtPort string }
type AgtQorInfo struct{ Asi AgtSpecInfo }

// Callers' records that grew fields the agent has no place for, interface fields first among them.
type Leaf struct{ S float64 }
type Deep struct{ Inner interface{} }
type Deeper struct {
	V    string
	More interface{}
}
type GetHealthReqPlus struct {
	Any   interface{}
	RunID uint64
	List  []interface{}
	Map   map[string]interface{}
}
type Everything struct {
	C complex128
	A [2]int8
	M map[int][]string
	T time.Time
	B *big.Int
	S struct{ X, Y int }
}
type GetHealthReqAll struct {
	Rec   Everything
	RunID uint64
	Tail  interface{}
}
type OptInReqPlus struct {
	Any       interface{}
	OptInInfo string
}
type AgtSpecInfoPlus struct {
	Extra   interface{}
	AgtPort string
}
type AgtQorInfoPlus struct{ Asi AgtSpecInfoPlus }

func show(name string, err error, r *RPCResp) {
	fmt.Printf("%s err=%v Err=%v Code=%s OrigErrNil=%v Msg=%s Resp=%d Json=%s\n", name, err, r.Err,
		r.HttpErrorCode, r.HttpOrigErr == nil, r.HttpErrorMessage, r.HttpRespCode, r.JsonBytes)
}

func must(err error) {
	if err != nil {
		fmt.Println("FAIL", err)
		os.Exit(1)
	}
}

func linger(d string) {
	t, err := time.ParseDuration(d)
	must(err)
	time.Sleep(t)
}

func main() {
	addr, scenario := os.Args[1], os.Args[2]
	switch scenario {
	case "methods":
		c, err := rpc.DialHTTP("tcp", addr)
		must(err)
		var a, b, d, e RPCResp
		show("get", c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 5}, &a), &a)
		show("optin", c.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "yes"}, &b), &b)
		show("port", c.Call("Handler.UpdateAgentConfig", AgtQorInfo{Asi: AgtSpecInfo{AgtPort: "8001"}}, &d), &d)
		show("error", c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 404}, &e), &e)
	case "interfaces":
		gob.Register(Leaf{})
		gob.Register(Deep{})
		gob.Register(Deeper{})
		c, err := rpc.DialHTTP("tcp", addr)
		must(err)
		calls := []struct {
			name, method string
			arg          interface{}
		}{
			{"registered", "Handler.GetTelemetryHandler", GetHealthReqPlus{Any: Leaf{S: 1.5}, RunID: 41}},
			{"nil", "Handler.GetTelemetryHandler",
				GetHealthReqPlus{RunID: 42, List: []interface{}{nil, nil}, Map: map[string]interface{}{"k": nil}}},
			{"nested", "Handler.GetTelemetryHandler",
				GetHealthReqPlus{Any: Deep{Inner: Deeper{V: "x", More: Deep{Inner: Leaf{S: 2}}}}, RunID: 43,
					List: []interface{}{"s", Leaf{S: 3}}, Map: map[string]interface{}{"n": 7}}},
			{"every kind", "Handler.GetTelemetryHandler",
				GetHealthReqAll{Rec: Everything{C: complex(1, 2), A: [2]int8{1, 2}, M: map[int][]string{1: {"a"}},
					T: time.Unix(1700000000, 0).UTC(), B: big.NewInt(77), S: struct{ X, Y int }{1, 2}},
					RunID: 44, Tail: Leaf{S: 4}}},
			{"optin", "Handler.TelemetryOptInHandler", OptInReqPlus{Any: Deep{Inner: Leaf{}}, OptInInfo: "yes"}},
			{"port", "Handler.UpdateAgentConfig",
				AgtQorInfoPlus{Asi: AgtSpecInfoPlus{Extra: Deep{Inner: []string{"a"}}, AgtPort: "8001"}}},
		}
		for _, call := range calls {
			var r RPCResp
			show(call.name, c.Call(call.method, call.arg, &r), &r)
		}
	case "unknown":
		c, err := rpc.DialHTTP("tcp", addr)
		must(err)
		var a, b RPCResp
		show("nope", c.Call("Handler.Nope", OptInReq{OptInInfo: "x"}, &a), &a)
		show("then", c.Call("Handler.GetTelemetryHandler", GetHealthReq{}, &b), &b)
	case "overlap":
		// Two requests on one connection; the first waits until the second has been answered.
		conn, err := net.Dial("tcp", addr)
		must(err)
		io.WriteString(conn, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n\n")
		br := bufio.NewReader(conn)
		_, err = http.ReadResponse(br, &http.Request{Method: "CONNECT"})
		must(err)
		enc, dec := gob.NewEncoder(conn), gob.NewDecoder(br)
		must(enc.Encode(rpc.Request{ServiceMethod: "Handler.GetTelemetryHandler", Seq: 10}))
		must(enc.Encode(GetHealthReq{RunID: 1}))
		must(enc.Encode(rpc.Request{ServiceMethod: "Handler.GetTelemetryHandler", Seq: 11}))
		must(enc.Encode(GetHealthReq{RunID: 2}))
		var h rpc.Response
		var r RPCResp
		must(dec.Decode(&h))
		must(dec.Decode(&r))
		fmt.Printf("first seq=%d runid=%s\n", h.Seq, r.JsonBytes)
		other, err := rpc.DialHTTP("tcp", addr)
		must(err)
		var x RPCResp
		must(other.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "release"}, &x))
		h, r = rpc.Response{}, RPCResp{}
		must(dec.Decode(&h))
		must(dec.Decode(&r))
		fmt.Printf("second seq=%d runid=%s\n", h.Seq, r.JsonBytes)
	// Hostile callers: each holds what it took for the duration given, then exits.
	case "hold": // hold N D: N connections that send nothing
		n, _ := strconv.Atoi(os.Args[3])
		var conns []net.Conn
		for i := 0; i < n; i++ {
			c, err := net.Dial("tcp", addr)
			must(err)
			conns = append(conns, c)
		}
		fmt.Printf("held %d\n", len(conns))
		linger(os.Args[4])
	case "halfhead": // halfhead D: a head that never ends
		c, err := net.Dial("tcp", addr)
		must(err)
		io.WriteString(c, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n")
		fmt.Println("sent")
		linger(os.Args[3])
	case "flood": // flood N D: N calls on one connection whose replies are never read
		n, _ := strconv.Atoi(os.Args[3])
		conn, err := net.Dial("tcp", addr)
		must(err)
		io.WriteString(conn, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n\n")
		enc := gob.NewEncoder(conn)
		written := make(chan struct{})
		go func() {
			defer close(written)
			for i := 0; i < n; i++ {
				if enc.Encode(rpc.Request{ServiceMethod: "Handler.GetTelemetryHandler", Seq: uint64(i)}) != nil ||
					enc.Encode(GetHealthReq{RunID: 2}) != nil {
					return
				}
			}
		}()
		select { // all written, or the server has stopped reading for now
		case <-written:
		case <-time.After(500 * time.Millisecond):
		}
		fmt.Println("sent")
		linger(os.Args[4])
	case "spooled": // a reply sent from a spool, a quick call while it comes, and the same reply again
		c, err := rpc.DialHTTP("tcp", addr)
		must(err)
		check := func(r *RPCResp) string {
			wrong := 0
			for i, b := range r.JsonBytes {
				if b != byte('a'+(i/1000)%26) {
					wrong++
				}
			}
			return fmt.Sprintf("spooled len=%d wrong=%d", len(r.JsonBytes), wrong)
		}
		var big, quick, again RPCResp
		first := c.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 77}, &big, nil)
		must(c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 5}, &quick))
		must((<-first.Done).Error)
		fmt.Println(check(&big))
		fmt.Printf("quick Json=%s\n", quick.JsonBytes)
		must(c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 77}, &again))
		fmt.Println(check(&again))
	case "occupy": // occupy D: listens on addr (port 0 picks one) and prints the port
		l, err := net.Listen("tcp", addr)
		must(err)
		fmt.Println(l.Addr().(*net.TCPAddr).Port)
		linger(os.Args[3])
	case "call2s", "callwithin": // one valid call on a fresh connection, with a guard of 2 s (or D)
		guard := 2 * time.Second
		if scenario == "callwithin" {
			d, err := time.ParseDuration(os.Args[3])
			must(err)
			guard = d
		}
		done := make(chan string, 1)
		go func() {
			c, err := rpc.DialHTTP("tcp", addr)
			if err != nil {
				done <- err.Error()
				return
			}
			defer c.Close()
			var r RPCResp
			if err := c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 2}, &r); err != nil {
				done <- err.Error()
				return
			}
			done <- "answered"
		}()
		select {
		case s := <-done:
			fmt.Println(s)
		case <-time.After(guard):
			fmt.Println("no answer within", guard)
		}
	case "http":
		for _, u := range []string{"/_goRPC_", "/elsewhere", "/debug/rpc"} {
			resp, err := http.Get("http://" + addr + u)
			must(err)
			body, _ := io.ReadAll(resp.Body)
			resp.Body.Close()
			fmt.Printf("%s %d %q %q\n", u, resp.StatusCode, resp.Header.Get("Content-Type"), body)
		}
	case "many":
		const n = 1000
		var wg sync.WaitGroup
		var mu sync.Mutex
		ok := 0
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				c, err := rpc.DialHTTP("tcp", addr)
				if err != nil {
					fmt.Println("dial", err)
					return
				}
				defer c.Close()
				var r RPCResp
				if err := c.Call("Handler.UpdateAgentConfig", AgtQorInfo{}, &r); err == nil {
					mu.Lock()
					ok++
					mu.Unlock()
				} else {
					fmt.Println("call", err)
				}
			}()
		}
		wg.Wait()
		fmt.Printf("answered %d of %d\n", ok, n)
	}
}
