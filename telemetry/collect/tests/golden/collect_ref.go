// Reference collection with the standard library: builds the telemetry document from a spool
// directory the way the agent's description states, without removing anything.
// Usage: collect_ref SPOOL_DIR GUID; prints the document, or NOFILES when nothing was listed.
//        collect_ref -same DOCUMENT FILE...; prints "same" when the document is valid UTF-8 and
//        its elements decode to the values the files decode to, in order.
package main

import (
	"encoding/json"
	"fmt"
	"io/ioutil"
	"os"
	"reflect"
	"time"
	"unicode/utf8"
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

func same(docPath string, files []string) string {
	doc, err := ioutil.ReadFile(docPath)
	if err != nil {
		return err.Error()
	}
	if !utf8.Valid(doc) {
		return "document is not valid UTF-8"
	}
	var data TelemetryData
	if err := json.Unmarshal(doc, &data); err != nil {
		return "document: " + err.Error()
	}
	if len(data.TelemetryService) != len(files) {
		return fmt.Sprintf("%d elements for %d files", len(data.TelemetryService), len(files))
	}
	for i, f := range files {
		raw, err := ioutil.ReadFile(f)
		if err != nil {
			return err.Error()
		}
		var want, got interface{}
		if err := json.Unmarshal(raw, &want); err != nil {
			return f + ": " + err.Error()
		}
		if err := json.Unmarshal(data.TelemetryService[i].ServiceTelemetryInfo, &got); err != nil {
			return fmt.Sprintf("element %d: %v", i, err)
		}
		if !reflect.DeepEqual(want, got) {
			return fmt.Sprintf("element %d: %#v, file %s: %#v", i, got, f, want)
		}
	}
	return "same"
}

func main() {
	if os.Args[1] == "-same" {
		fmt.Println(same(os.Args[2], os.Args[3:]))
		return
	}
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
