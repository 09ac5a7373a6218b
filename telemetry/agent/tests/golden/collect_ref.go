// Reference collection with the standard library: builds the telemetry document from a spool
// directory the way the agent's description states, without removing anything.
// Usage: collect_ref SPOOL_DIR GUID; prints the document, or NOFILES when nothing was listed.
package main

import (
	"encoding/json"
	"fmt"
	"io/ioutil"
	"os"
	"time"
)

type TelemetryInfoFormat struct {
	ServiceName string `json:"YAVService"`
	Timestamp   int64  `json:"timestamp"`
}

type TelemetryInfo struct {
	ServiceTelemetryInfo json.RawMessage `json:"ServiceTelemetryInfo"`
}

type TelemetryData struct {
	GUID             string          `json:"ServerGUID"`
	Timestamp        string          `json:"Timestamp"`
	TelemetryService []TelemetryInfo `json:"Telemetry"`
}

func readDir(dir string, paths *[]string) error {
	f, err := os.Open(dir)
	if err != nil {
		return err
	}
	defer f.Close()
	entries, _ := f.Readdir(-1)
	for _, e := range entries {
		if !e.IsDir() {
			*paths = append(*paths, dir+e.Name())
		}
	}
	return nil
}

func main() {
	dir, guid := os.Args[1], os.Args[2]
	var paths []string
	if err := readDir(dir, &paths); err != nil {
		fmt.Print("ERROR ", err.Error())
		return
	}
	if len(paths) == 0 {
		fmt.Print("NOFILES")
		return
	}
	data := TelemetryData{}
	for _, p := range paths {
		content, _ := ioutil.ReadFile(p)
		var info TelemetryInfoFormat
		if err := json.Unmarshal(content, &info); err != nil {
			fmt.Fprintf(os.Stderr, "%s\t%s\n", p, err.Error())
			continue
		}
		data.TelemetryService = append(data.TelemetryService, TelemetryInfo{content})
	}
	data.GUID = guid
	data.Timestamp = time.Now().String()
	out, err := json.MarshalIndent(data, "", "    ")
	if err != nil {
		fmt.Print("MARSHAL ", err.Error())
		return
	}
	os.Stdout.Write(out)
}
