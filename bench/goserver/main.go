// The agent's telemetry call as a Go net/rpc server with the standard library does it, for
// bench_rpc to measure beside the agent: per call it re-opens the log file in append mode, lists
// the spool folder, writes one log line and replies with the success record.
// Usage: goserver ADDR LOGFILE SPOOLDIR   (prints "listening" once it accepts calls)
package main

import (
	"fmt"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"net/rpc"
	"os"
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

var logPath, spoolDir string

type Handler struct{}

func (h *Handler) GetTelemetryHandler(req GetHealthReq, reply *RPCResp) error {
	f, err := os.OpenFile(logPath, os.O_RDWR|os.O_CREATE|os.O_APPEND, 0666)
	if err != nil {
		fmt.Fprintf(os.Stderr, "Failed to open log file. %v\n", err)
	} else {
		defer f.Close()
		log.SetOutput(f)
	}
	files, err := ioutil.ReadDir(spoolDir)
	if err != nil {
		log.Printf("%s", "Error in reading the direcotry or no json file found")
		return err
	}
	n := 0
	for _, f := range files {
		if !f.IsDir() { // subfolders are never telemetry, as the agent skips them
			n++
		}
	}
	if n == 0 {
		log.Println("No telemetry file available")
		*reply = RPCResp{HttpRespCode: 200}
		return nil
	}
	*reply = RPCResp{Err: true, HttpErrorCode: "ErrInternalError", HttpRespCode: 500,
		HttpErrorMessage: "the benchmark's spool folder must stay empty"}
	return nil
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: goserver ADDR LOGFILE SPOOLDIR")
		os.Exit(64)
	}
	logPath, spoolDir = os.Args[2], os.Args[3]
	if err := rpc.Register(new(Handler)); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("listening")
	http.Serve(l, nil)
}
