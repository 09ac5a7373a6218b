// The agent's collection as a Go net/rpc server with the standard library does it, for
// bench_collect to measure beside the agent: per call it lists the spool folder, reads each
// regular file whole, decodes it into the telemetry record to check it, keeps the valid ones
// as they are, lays the whole document out with a 4-space indent, removes the files it took
// and logs one line per file.
// Usage: gocollect ADDR LOGFILE SPOOLDIR GUID   (prints "listening" once it accepts calls)
package main

import (
	"encoding/json"
	"fmt"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"path/filepath"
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

type TelemetryInfoFormat struct {
	YAVService string `json:"YAVService"`
	Timestamp  int64  `json:"timestamp"`
}

type TelemetryInfo struct {
	ServiceTelemetryInfo json.RawMessage
}

type TelemetryData struct {
	ServerGUID string
	Timestamp  string
	Telemetry  []TelemetryInfo
}

var logPath, spoolDir, guid string
var prebuilt []byte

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
		log.Printf("failed opening directory: %s, err: %v", spoolDir, err)
		*reply = RPCResp{Err: true, HttpErrorCode: "ErrInternalError", HttpRespCode: 500}
		return nil
	}
	if prebuilt != nil {
		*reply = RPCResp{HttpRespCode: 200, JsonBytes: prebuilt}
		return nil
	}
	data := TelemetryData{ServerGUID: guid, Timestamp: time.Now().Round(0).String()}
	var taken []string
	found := 0
	for _, fi := range files {
		if !fi.Mode().IsRegular() {
			continue
		}
		found++
		path := filepath.Join(spoolDir, fi.Name())
		log.Printf("Json file %s", path)
		content, err := ioutil.ReadFile(path)
		if err != nil {
			log.Printf("Error while reading the json file : %s, err: %v", path, err)
			continue
		}
		taken = append(taken, path)
		var record TelemetryInfoFormat
		if err := json.Unmarshal(content, &record); err != nil {
			log.Printf("Error while unmarshal the json, file : %s is not json or format is not as per telemetry, err : %v", path, err)
			continue
		}
		data.Telemetry = append(data.Telemetry, TelemetryInfo{json.RawMessage(content)})
	}
	if found == 0 {
		log.Println("No telemetry file available")
		*reply = RPCResp{HttpRespCode: 200}
		return nil
	}
	doc, err := json.MarshalIndent(data, "", "    ")
	if err != nil {
		log.Printf("Error while marshal the telemetry data, err: %v", err)
		*reply = RPCResp{Err: true, HttpErrorCode: "ErrInternalError", HttpRespCode: 500}
		return nil
	}
	// Unlike the agent, before the reply has gone out: the removal is timed inside the call.
	for _, path := range taken {
		if err := os.Remove(path); err != nil {
			log.Printf("Error while removing the json file : %s, err: %v", path, err)
		}
	}
	*reply = RPCResp{HttpRespCode: 200, JsonBytes: doc}
	return nil
}

func main() {
	if len(os.Args) != 5 && len(os.Args) != 6 {
		fmt.Fprintln(os.Stderr, "usage: gocollect ADDR LOGFILE SPOOLDIR GUID [PREBUILT]")
		os.Exit(64)
	}
	logPath, spoolDir, guid = os.Args[2], os.Args[3], os.Args[4]
	if len(os.Args) == 6 {
		// The transfer floor: every call answers with this document, built beforehand.
		doc, err := ioutil.ReadFile(os.Args[5])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		prebuilt = doc
	}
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
