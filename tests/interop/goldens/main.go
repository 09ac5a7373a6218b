// Records what a Go net/rpc client sends and what a Go net/rpc server answers, as hex, so the
// agent's tests can hold the C++ stack to the same bytes.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"strings"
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

type Kitchen struct {
	A int
	B uint64
	C float64
	D complex128
	E bool
	F string
	G []byte
	H [3]int16
	I []string
	J map[string]int
	K struct {
		X int
		Y []float32
	}
	L         interface{}
	M         time.Time
	N         *big.Int
	O         interface{}
	P         [][]int
	Q         map[int]AgtSpecInfo
	OptInInfo string
	Z         int8
}

// A caller's record that grew fields of interface type the agent knows nothing of.
type Leaf struct{ S float64 }
type Outer struct {
	Inner interface{}
	N     int
}
type Caller struct {
	Any       interface{}
	OptInInfo string
	More      interface{}
	List      []interface{}
	Map       map[string]interface{}
}

type Handler struct{}

func (h *Handler) GetTelemetryHandler(a GetHealthReq, r *RPCResp) error {
	if a.RunID == 7 {
		return errors.New("open /x: no such file or directory")
	}
	r.HttpRespCode = 200
	r.JsonBytes = []byte("{\"a\":1}")
	return nil
}
func (h *Handler) TelemetryOptInHandler(a OptInReq, r *RPCResp) error {
	r.Err = true
	r.HttpErrorCode = "ErrOpeningTelConf"
	r.HttpErrorMessage = "Error while reading the telemetry conf file"
	r.HttpRespCode = 500
	return nil
}
func (h *Handler) UpdateAgentConfig(a AgtQorInfo, r *RPCResp) error { return nil }

type recConn struct {
	net.Conn
	mu       sync.Mutex
	out, in  bytes.Buffer
}

func (c *recConn) Write(p []byte) (int, error) { c.mu.Lock(); c.out.Write(p); c.mu.Unlock(); return c.Conn.Write(p) }
func (c *recConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	c.mu.Lock(); c.in.Write(p[:n]); c.mu.Unlock()
	return n, err
}
func (c *recConn) take() (string, string) {
	c.mu.Lock(); defer c.mu.Unlock()
	o, i := hex.EncodeToString(c.out.Bytes()), hex.EncodeToString(c.in.Bytes())
	c.out.Reset(); c.in.Reset()
	return o, i
}

func raw(addr, req string) string {
	c, err := net.Dial("tcp", addr)
	if err != nil { panic(err) }
	defer c.Close()
	io.WriteString(c, req)
	c.SetReadDeadline(time.Now().Add(500 * time.Millisecond))
	b, _ := io.ReadAll(c)
	return string(b)
}

// Each is one stream: its values in order, on one encoder.
var interfaceCallers = map[string][]Caller{
	"iface-registered": {{Any: Leaf{S: 1.5}, OptInInfo: "yes"}},
	"iface-nil":        {{OptInInfo: "yes", List: []interface{}{nil, nil}, Map: map[string]interface{}{"k": nil}}},
	"iface-nested": {{Any: Outer{Inner: Outer{Inner: Leaf{S: 2}, N: 1}, N: 3}, OptInInfo: "yes",
		More: Leaf{S: 4}, List: []interface{}{Outer{Inner: "s"}, nil, time.Unix(1700000000, 0).UTC()}}},
	"iface-basic": {{Any: "text", OptInInfo: "yes", More: []string{"a"}, Map: map[string]interface{}{"n": 7}}},
	"iface-twice": {{Any: Leaf{S: 1}, OptInInfo: "one"}, {Any: Outer{Inner: Leaf{S: 2}}, OptInInfo: "two"}},
}

func main() {
	what := os.Args[1]
	switch what {
	case "encode": // a fresh encoder per value, ids from 65
		var v interface{}
		switch os.Args[2] {
		case "rpcresp-full":
			v = RPCResp{Err: true, HttpErrorCode: "ErrInternalError", HttpErrorMessage: "m", HttpRespCode: -500, JsonBytes: []byte("xyz")}
		case "rpcresp-zero":
			v = RPCResp{}
		case "agtqorinfo":
			v = AgtQorInfo{Asi: AgtSpecInfo{AgtPort: "8001"}}
		case "agtqorinfo-zero":
			v = AgtQorInfo{}
		case "gethealthreq":
			v = GetHealthReq{RunID: 1 << 40}
		case "optinreq":
			v = OptInReq{OptInInfo: "yes"}
		case "empty":
			v = struct{}{}
		case "rpcresp-big":
			v = RPCResp{HttpRespCode: 200, JsonBytes: bytes.Repeat([]byte("a"), 5000)}
		case "kitchen":
			gob.Register(AgtSpecInfo{})
			v = Kitchen{A: -3, B: 1 << 33, C: 1.5, D: complex(1, -2), E: true, F: "f", G: []byte{1, 2},
				H: [3]int16{1, 2, 3}, I: []string{"x", "y"}, J: map[string]int{"k": 1},
				K: struct {
					X int
					Y []float32
				}{X: 9, Y: []float32{0.5}},
				L: AgtSpecInfo{AgtPort: "1"}, M: time.Unix(1700000000, 5).UTC(), N: big.NewInt(77),
				P: [][]int{{1}, {}}, Q: map[int]AgtSpecInfo{1: {AgtPort: "2"}}, OptInInfo: "yes", Z: 1}
		}
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		if strings.HasPrefix(os.Args[2], "iface-") {
			gob.Register(Leaf{})
			gob.Register(Outer{})
			gob.Register(time.Time{})
			for _, c := range interfaceCallers[os.Args[2]] {
				if err := enc.Encode(c); err != nil { panic(err) }
			}
			fmt.Println(hex.EncodeToString(b.Bytes()))
			return
		}
		if err := enc.Encode(v); err != nil { panic(err) }
		fmt.Println(hex.EncodeToString(b.Bytes()))
		return
	}
	rpc.Register(new(Handler))
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil { panic(err) }
	go http.Serve(l, nil)
	addr := l.Addr().String()
	switch what {
	case "http":
		fmt.Printf("%q\n", raw(addr, "GET /_goRPC_ HTTP/1.0\r\n\r\n"))
		fmt.Printf("%q\n", raw(addr, "GET /nothing HTTP/1.0\r\n\r\n"))
		c, _ := rpc.DialHTTP("tcp", addr)
		var r RPCResp
		c.Call("Handler.UpdateAgentConfig", AgtQorInfo{}, &r)
		c.Call("Handler.UpdateAgentConfig", AgtQorInfo{}, &r)
		fmt.Printf("%q\n", raw(addr, "GET /debug/rpc HTTP/1.0\r\n\r\n"))
		fmt.Printf("%q\n", raw(addr, "garbage\n\n"))
		fmt.Printf("%q\n", raw(addr, "POST /_goRPC_ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"))
		return
	case "rpc":
		nc, err := net.Dial("tcp", addr)
		if err != nil { panic(err) }
		rc := &recConn{Conn: nc}
		io.WriteString(rc, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n\n")
		br := bufio.NewReader(rc)
		resp, err := http.ReadResponse(br, &http.Request{Method: "CONNECT"})
		if err != nil { panic(err) }
		_ = resp
		o, i := rc.take()
		fmt.Println("connect", o, i)
		cl := rpc.NewClient(struct {
			io.Reader
			io.Writer
			io.Closer
		}{br, rc, rc})
		calls := []struct {
			m string
			a interface{}
		}{
			{"Handler.GetTelemetryHandler", GetHealthReq{RunID: 5}},
			{"Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}},
			{"Handler.Nope", OptInReq{OptInInfo: "yes"}},
			{"NoDot", OptInReq{OptInInfo: "yes"}},
			{"Other.X", OptInReq{OptInInfo: "yes"}},
			{"Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "yes"}},
			{"Handler.UpdateAgentConfig", AgtQorInfo{Asi: AgtSpecInfo{AgtPort: "8001"}}},
		}
		for _, c := range calls {
			var r RPCResp
			err := cl.Call(c.m, c.a, &r)
			time.Sleep(50 * time.Millisecond)
			o, i := rc.take()
			fmt.Printf("%s err=%v resp=%+v\n  send %s\n  recv %s\n", c.m, err, r, o, i)
		}
	}
}
