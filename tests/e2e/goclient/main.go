// A caller of the agent's RPC interface, as local services are: Go's net/rpc over HTTP CONNECT.
// Usage: goclient ADDR get | optin VALUE | port PORT | optin-burst N PREFIX
// Prints the reply as JSON on standard output; a call error goes to standard error, exit 2.
package main

import (
	"encoding/json"
	"fmt"
	"net/rpc"
	"os"
	"strconv"
	"sync"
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

func main() {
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
	case "optin":
		err = client.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: os.Args[3]}, &reply)
	case "port":
		err = client.Call("Handler.UpdateAgentConfig", AgtQorInfo{Asi: AgtSpecInfo{AgtPort: os.Args[3]}}, &reply)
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
