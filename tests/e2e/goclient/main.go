// A caller of the agent's RPC interface, as local services are: Go's net/rpc over HTTP CONNECT.
// Usage: goclient ADDR get | optin VALUE | port PORT | optin-burst N PREFIX
//                      | get-to FILE | get-then-die BYTES | get-burst N PREFIX
// Prints the reply as JSON on standard output; a call error goes to standard error, exit 2.
// get-to writes the document to FILE and prints only the record's other fields.
// get-burst makes N overlapping calls, each on a connection of its own, and writes call i's
// document to PREFIXi.
// get-then-die sends the call, reads at most BYTES of the reply and kills itself: a caller that
// goes away before it has the whole reply.
// get-then-close BYTES reads at most BYTES of the reply and closes the connection.
// get-no-read SECONDS sends the call, reads nothing, and ends after SECONDS.
// get-then-reset FILE reads the whole reply, writes the document to FILE and resets the connection.
// port-and-get PORT reports the port and, on the same connection while that call runs, makes a
// telemetry call; prints the two calls' names in the order their replies came.
// get-slow RATE reads the reply at RATE bytes a second, then prints the document's size.
// get-after SECONDS opens its connection at once and makes its telemetry call only after SECONDS.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"strconv"
	"sync"
	"syscall"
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

type printed struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErrNil   bool
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        string
}

func show(r *RPCResp) {
	out, _ := json.Marshal(printed{r.Err, string(r.HttpErrorCode), r.HttpOrigErr == nil, r.HttpErrorMessage, r.HttpRespCode, string(r.JsonBytes)})
	fmt.Println(string(out))
}

// A connection whose reader stops for good after limit bytes.
type stalling struct {
	net.Conn
	r       io.Reader
	left    int
	reached chan struct{}
	once    sync.Once
}

func (s *stalling) Read(p []byte) (int, error) {
	if s.left <= 0 {
		s.once.Do(func() { close(s.reached) })
		select {}
	}
	if len(p) > s.left {
		p = p[:s.left]
	}
	n, err := s.r.Read(p)
	s.left -= n
	return n, err
}

func getThenDie(addr string, limit int) {
	conn, br := dialRaw(addr)
	s := &stalling{Conn: conn, r: br, left: limit, reached: make(chan struct{})}
	client := rpc.NewClient(s)
	var reply RPCResp
	client.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply, nil)
	select {
	case <-s.reached:
	case <-time.After(20 * time.Second):
	}
	// Long enough for the agent to be writing a reply nobody reads.
	time.Sleep(300 * time.Millisecond)
	// Killed, not closed in order: whatever the kernel holds unread is thrown away.
	syscall.Kill(os.Getpid(), syscall.SIGKILL)
}

// A connection read at a fixed pace.
type throttled struct {
	net.Conn
	r     io.Reader
	rate  int
	start time.Time
	got   int
}

func (t *throttled) Read(p []byte) (int, error) {
	if len(p) > 8192 {
		p = p[:8192]
	}
	due := t.start.Add(time.Duration(float64(t.got) / float64(t.rate) * float64(time.Second)))
	time.Sleep(time.Until(due))
	n, err := t.r.Read(p)
	t.got += n
	return n, err
}

func getSlow(addr string, rate int) {
	conn, br := dialRaw(addr)
	client := rpc.NewClient(&throttled{Conn: conn, r: br, rate: rate, start: time.Now()})
	var reply RPCResp
	if err := client.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 9}, &reply); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	fmt.Println(len(reply.JsonBytes))
}

func getAfter(addr string, seconds int) {
	client, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	time.Sleep(time.Duration(seconds) * time.Second)
	var reply RPCResp
	if err := client.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 8}, &reply); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	show(&reply)
}

// An RPC connection opened by hand, so that the test can choose how it ends.
func dialRaw(addr string) (net.Conn, *bufio.Reader) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	io.WriteString(conn, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n\n")
	br := bufio.NewReader(conn)
	if _, err := http.ReadResponse(br, &http.Request{Method: "CONNECT"}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	return conn, br
}

func getThenClose(addr string, limit int) {
	conn, br := dialRaw(addr)
	s := &stalling{Conn: conn, r: br, left: limit, reached: make(chan struct{})}
	client := rpc.NewClient(s)
	var reply RPCResp
	client.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply, nil)
	select {
	case <-s.reached:
	case <-time.After(20 * time.Second):
	}
	conn.Close()
}

func getNoRead(addr string, seconds int) {
	conn, _ := dialRaw(addr)
	client := rpc.NewClient(&stalling{Conn: conn, r: conn, left: 0, reached: make(chan struct{})})
	var reply RPCResp
	client.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply, nil)
	time.Sleep(time.Duration(seconds) * time.Second)
	os.Exit(0)
}

func getThenReset(addr, file string) {
	conn, br := dialRaw(addr)
	client := rpc.NewClient(struct {
		io.Reader
		io.Writer
		io.Closer
	}{br, conn, conn})
	var reply RPCResp
	if err := client.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	os.WriteFile(file, reply.JsonBytes, 0o600)
	conn.(*net.TCPConn).SetLinger(0)
	conn.Close()
}

func portAndGet(addr, port string) {
	client, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	var portReply, getReply RPCResp
	done := make(chan string, 2)
	portCall := client.Go("Handler.UpdateAgentConfig", AgtQorInfo{Asi: AgtSpecInfo{AgtPort: port}}, &portReply, nil)
	go func() { <-portCall.Done; done <- "port" }()
	time.Sleep(500 * time.Millisecond) // the port call is under way
	getCall := client.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &getReply, nil)
	go func() { <-getCall.Done; done <- "get" }()
	first, second := <-done, <-done
	fmt.Println(first + " " + second)
}

func main() {
	if len(os.Args) == 4 {
		n, _ := strconv.Atoi(os.Args[3])
		switch os.Args[2] {
		case "get-slow":
			getSlow(os.Args[1], n)
			return
		case "get-after":
			getAfter(os.Args[1], n)
			return
		case "get-then-die":
			getThenDie(os.Args[1], n)
			return
		case "get-then-close":
			getThenClose(os.Args[1], n)
			return
		case "get-no-read":
			getNoRead(os.Args[1], n)
			return
		case "get-then-reset":
			getThenReset(os.Args[1], os.Args[3])
			return
		case "port-and-get":
			portAndGet(os.Args[1], os.Args[3])
			return
		}
	}
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: goclient ADDR get | optin VALUE | port PORT | optin-burst N PREFIX")
		os.Exit(64)
	}
	client, err := rpc.DialHTTP("tcp", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(3)
	}
	defer client.Close()
	var reply RPCResp
	switch os.Args[2] {
	case "get":
		err = client.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply)
	case "get-to":
		err = client.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 7}, &reply)
		if err == nil {
			if werr := os.WriteFile(os.Args[3], reply.JsonBytes, 0o600); werr != nil {
				fmt.Fprintln(os.Stderr, werr)
				os.Exit(4)
			}
			reply.JsonBytes = nil
		}
	case "optin":
		err = client.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: os.Args[3]}, &reply)
	case "port":
		err = client.Call("Handler.UpdateAgentConfig", AgtQorInfo{Asi: AgtSpecInfo{AgtPort: os.Args[3]}}, &reply)
	case "get-burst":
		n, _ := strconv.Atoi(os.Args[3])
		var wg sync.WaitGroup
		failures := 0
		var mu sync.Mutex
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				var r RPCResp
				c, e := rpc.DialHTTP("tcp", os.Args[1])
				if e == nil {
					e = c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: uint64(i)}, &r)
					c.Close()
				}
				if e == nil {
					e = os.WriteFile(fmt.Sprintf("%s%d", os.Args[4], i), r.JsonBytes, 0o600)
				}
				if e != nil || r.Err {
					mu.Lock()
					failures++
					mu.Unlock()
				}
			}(i)
		}
		wg.Wait()
		fmt.Printf("{\"failures\":%d}\n", failures)
		return
	case "optin-burst":
		// Overlapping opt-in calls on one connection; every reply must be a success.
		n, _ := strconv.Atoi(os.Args[3])
		var wg sync.WaitGroup
		failures := 0
		var mu sync.Mutex
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				var r RPCResp
				e := client.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: fmt.Sprintf("%s%d", os.Args[4], i)}, &r)
				if e != nil || r.Err || r.HttpRespCode != 200 {
					mu.Lock()
					failures++
					mu.Unlock()
				}
			}(i)
		}
		wg.Wait()
		fmt.Printf("{\"failures\":%d}\n", failures)
		return
	default:
		fmt.Fprintln(os.Stderr, "unknown call", os.Args[2])
		os.Exit(64)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	show(&reply)
}
